// Video codec formats and factories. An encoder or decoder here names the
// GStreamer elements that do the work; the factories decide which codecs a
// session may use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::remote::engine {

enum class ScalabilityMode : unsigned char {
  kL1T1 = 0,
  kL1T2 = 1,
  kL1T3 = 2,
  kL2T1,
  kL2T1h,
  kL2T1_KEY,
  kL2T2,
  kL2T3,
  kL3T1,
  kL3T3,
  kS2T1,
  kS2T3,
  kS3T3,
};
std::optional<ScalabilityMode> ScalabilityModeFromString(std::string_view text);

struct SdpVideoFormat {
  using Parameters = std::map<std::string, std::string>;
  SdpVideoFormat() = default;
  explicit SdpVideoFormat(std::string n, Parameters p = {}, std::vector<ScalabilityMode> modes = {})
      : name(std::move(n)), parameters(std::move(p)), scalability_modes(std::move(modes)) {}
  // Same codec: names equal ignoring case (parameters that select a profile
  // do not exist for VP8).
  bool IsSameCodec(const SdpVideoFormat& other) const;

  std::string name;
  Parameters parameters;
  std::vector<ScalabilityMode> scalability_modes;
};

struct CodecSupport {
  bool is_supported = false;
  bool is_power_efficient = false;
};

// Logs "Matched SdpVideoFormat " or "Failed to match SdpVideoFormat ".
std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& supported,
                                                       const SdpVideoFormat& format);

class Environment {};
Environment CreateEnvironment();

// The encoding half of one send stream: the element that encodes and the one
// that packetises its output.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual std::string CodecName() const = 0;
  virtual std::string EncoderElement() const = 0;
  virtual std::string PayloaderElement() const = 0;
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual std::string CodecName() const = 0;
  virtual std::string DepayloaderElement() const = 0;
  virtual std::string DecoderElement() const = 0;
};

struct Vp8EncoderSettings {};
std::unique_ptr<VideoEncoder> CreateVp8Encoder(const Environment& env, Vp8EncoderSettings settings = {});
std::unique_ptr<VideoDecoder> CreateVp8Decoder(const Environment& env);

class VideoEncoderFactory {
 public:
  struct EncoderSelectorInterface {
    virtual ~EncoderSelectorInterface() = default;
  };
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual std::vector<SdpVideoFormat> GetImplementations() const { return GetSupportedFormats(); }
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format, std::optional<std::string> scalability_mode,
                                         const std::optional<std::string>& further) const = 0;
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                         std::optional<std::string> scalability_mode) const {
    return QueryCodecSupport(format, std::move(scalability_mode), std::nullopt);
  }
  virtual std::unique_ptr<VideoEncoder> Create(const Environment& env, const SdpVideoFormat& format) = 0;
  virtual std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const { return nullptr; }
};

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling,
                                         const std::optional<std::string>& further) const;
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling) const {
    return QueryCodecSupport(format, reference_scaling, std::nullopt);
  }
  virtual std::unique_ptr<VideoDecoder> Create(const Environment& env, const SdpVideoFormat& format) = 0;
};

}  // namespace corvel::remote::engine
