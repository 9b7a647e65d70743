// The one video codec of the system: VP8.
#pragma once

#include "engine/codecs.h"

namespace corvel::remote {

class HostVideoEncoderFactory : public engine::VideoEncoderFactory {
 public:
  std::vector<engine::SdpVideoFormat> GetSupportedFormats() const override;
  std::vector<engine::SdpVideoFormat> GetImplementations() const override { return GetSupportedFormats(); }
  engine::CodecSupport QueryCodecSupport(const engine::SdpVideoFormat& format,
                                         std::optional<std::string> scalability_mode,
                                         const std::optional<std::string>& further) const override;
  engine::CodecSupport QueryCodecSupport(const engine::SdpVideoFormat& format,
                                         std::optional<std::string> scalability_mode) const override {
    return QueryCodecSupport(format, scalability_mode, std::nullopt);
  }
  std::unique_ptr<engine::VideoEncoder> Create(const engine::Environment& env,
                                               const engine::SdpVideoFormat& format) override;
};

class HostVideoDecoderFactory : public engine::VideoDecoderFactory {
 public:
  std::vector<engine::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<engine::VideoDecoder> Create(const engine::Environment& env,
                                               const engine::SdpVideoFormat& format) override;
};

// Names equal byte for byte, parameter maps equal; modes not compared.
bool ExactFormatMatch(const engine::SdpVideoFormat& supported, const engine::SdpVideoFormat& requested);

}  // namespace corvel::remote
