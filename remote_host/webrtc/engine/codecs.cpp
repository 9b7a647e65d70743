#include "engine/codecs.h"

#include <gst/gst.h>

#include <cstring>

namespace corvel::remote::engine {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class GstVp8Encoder : public VideoEncoder {
 public:
  std::string CodecName() const override { return "VP8"; }
  std::string EncoderElement() const override { return "vp8enc"; }
  std::string PayloaderElement() const override { return "rtpvp8pay"; }
};

class GstVp8Decoder : public VideoDecoder {
 public:
  std::string CodecName() const override { return "VP8"; }
  std::string DepayloaderElement() const override { return "rtpvp8depay"; }
  std::string DecoderElement() const override { return "vp8dec"; }
};

}  // namespace

std::optional<ScalabilityMode> ScalabilityModeFromString(std::string_view text) {
  static const std::pair<const char*, ScalabilityMode> kModes[] = {
      {"L1T1", ScalabilityMode::kL1T1}, {"L1T2", ScalabilityMode::kL1T2},
      {"L1T3", ScalabilityMode::kL1T3}, {"L2T1", ScalabilityMode::kL2T1},
      {"L2T1h", ScalabilityMode::kL2T1h}, {"L2T1_KEY", ScalabilityMode::kL2T1_KEY},
      {"L2T2", ScalabilityMode::kL2T2}, {"L2T3", ScalabilityMode::kL2T3},
      {"L3T1", ScalabilityMode::kL3T1}, {"L3T3", ScalabilityMode::kL3T3},
      {"S2T1", ScalabilityMode::kS2T1}, {"S2T3", ScalabilityMode::kS2T3},
      {"S3T3", ScalabilityMode::kS3T3},
  };
  for (const auto& [name, mode] : kModes)
    if (text == name) return mode;
  return std::nullopt;
}

bool SdpVideoFormat::IsSameCodec(const SdpVideoFormat& other) const { return EqualsIgnoringCase(name, other.name); }

std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& supported,
                                                       const SdpVideoFormat& format) {
  for (const auto& candidate : supported) {
    if (candidate.IsSameCodec(format)) {
      GST_INFO("Matched SdpVideoFormat %s to %s", format.name.c_str(), candidate.name.c_str());
      return candidate;
    }
  }
  GST_INFO("Failed to match SdpVideoFormat %s", format.name.c_str());
  return std::nullopt;
}

Environment CreateEnvironment() { return Environment{}; }

std::unique_ptr<VideoEncoder> CreateVp8Encoder(const Environment&, Vp8EncoderSettings) {
  return std::make_unique<GstVp8Encoder>();
}

std::unique_ptr<VideoDecoder> CreateVp8Decoder(const Environment&) { return std::make_unique<GstVp8Decoder>(); }

CodecSupport VideoDecoderFactory::QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling,
                                                    const std::optional<std::string>&) const {
  CodecSupport support;
  if (reference_scaling) return support;
  for (const auto& supported : GetSupportedFormats())
    if (supported.IsSameCodec(format)) support.is_supported = true;
  return support;
}

}  // namespace corvel::remote::engine
