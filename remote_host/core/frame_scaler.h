// Bilinear downscaling of 32-bit BGRA frames, for whole-desktop frames that
// exceed what the encoder is given.
#pragma once

#include <cstdint>

namespace corvel::remote {

// False when a size or stride is unusable; the destination is then untouched.
bool ScaleBgraBilinear(const std::uint8_t* src, std::int32_t srcStride, std::int32_t srcWidth,
                       std::int32_t srcHeight, std::uint8_t* dst, std::int32_t dstStride,
                       std::int32_t dstWidth, std::int32_t dstHeight);

}  // namespace corvel::remote
