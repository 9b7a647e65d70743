#include "video_codec_factories.h"

#include <algorithm>

namespace corvel::remote {

using engine::ScalabilityMode;
using engine::SdpVideoFormat;

namespace {

bool HasExactMatch(const std::vector<SdpVideoFormat>& supported, const SdpVideoFormat& requested) {
  return std::any_of(supported.begin(), supported.end(),
                     [&](const SdpVideoFormat& f) { return ExactFormatMatch(f, requested); });
}

}  // namespace

bool ExactFormatMatch(const SdpVideoFormat& supported, const SdpVideoFormat& requested) {
  return supported.name == requested.name && supported.parameters == requested.parameters;
}

std::vector<SdpVideoFormat> HostVideoEncoderFactory::GetSupportedFormats() const {
  return {SdpVideoFormat("VP8", {}, {ScalabilityMode::kL1T1, ScalabilityMode::kL1T2, ScalabilityMode::kL1T3})};
}

engine::CodecSupport HostVideoEncoderFactory::QueryCodecSupport(const SdpVideoFormat& format,
                                                                std::optional<std::string> scalability_mode,
                                                                const std::optional<std::string>&) const {
  engine::CodecSupport answer;
  if (!HasExactMatch(GetSupportedFormats(), format)) return answer;
  if (!scalability_mode) {
    answer.is_supported = true;
    return answer;
  }
  const auto mode = engine::ScalabilityModeFromString(*scalability_mode);
  answer.is_supported = mode && (*mode == ScalabilityMode::kL1T1 || *mode == ScalabilityMode::kL1T2 ||
                                 *mode == ScalabilityMode::kL1T3);
  return answer;
}

std::unique_ptr<engine::VideoEncoder> HostVideoEncoderFactory::Create(const engine::Environment& env,
                                                                      const SdpVideoFormat& format) {
  const auto matched = engine::FuzzyMatchSdpVideoFormat(GetSupportedFormats(), format);
  const SdpVideoFormat& chosen = matched ? *matched : format;
  if (!HasExactMatch(GetSupportedFormats(), chosen)) return nullptr;
  return engine::CreateVp8Encoder(env, engine::Vp8EncoderSettings{});
}

std::vector<SdpVideoFormat> HostVideoDecoderFactory::GetSupportedFormats() const { return {SdpVideoFormat("VP8")}; }

std::unique_ptr<engine::VideoDecoder> HostVideoDecoderFactory::Create(const engine::Environment& env,
                                                                      const SdpVideoFormat& format) {
  if (!HasExactMatch(GetSupportedFormats(), format)) return nullptr;
  return engine::CreateVp8Decoder(env);
}

}  // namespace corvel::remote
