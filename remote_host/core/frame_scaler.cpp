#include "core/frame_scaler.h"

#include <algorithm>
#include <vector>

#if CORVEL_HAVE_LIBYUV
#include <libyuv/scale_argb.h>
#endif

namespace corvel::remote {
#if !CORVEL_HAVE_LIBYUV
namespace {

// Source position (16.16 fixed point) of destination index i, sampling at
// pixel centres, clamped to the source.
struct Tap {
  std::int32_t index;
  std::uint32_t weight;  // of index + 1, 0..65536
};

std::vector<Tap> Taps(std::int32_t srcSize, std::int32_t dstSize) {
  std::vector<Tap> taps(static_cast<std::size_t>(dstSize));
  for (std::int32_t i = 0; i < dstSize; ++i) {
    const std::int64_t pos =
        ((2 * static_cast<std::int64_t>(i) + 1) * srcSize * 65536) / (2 * dstSize) - 32768;
    const std::int64_t clamped = std::clamp<std::int64_t>(pos, 0, (srcSize - 1) * 65536LL);
    Tap t{static_cast<std::int32_t>(clamped >> 16), static_cast<std::uint32_t>(clamped & 0xFFFF)};
    if (t.index >= srcSize - 1) {
      t.index = srcSize - 1;
      t.weight = 0;
    }
    taps[static_cast<std::size_t>(i)] = t;
  }
  return taps;
}

}  // namespace
#endif

bool ScaleBgraBilinear(const std::uint8_t* src, std::int32_t srcStride, std::int32_t srcWidth,
                       std::int32_t srcHeight, std::uint8_t* dst, std::int32_t dstStride,
                       std::int32_t dstWidth, std::int32_t dstHeight) {
  if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 ||
      static_cast<std::int64_t>(srcStride) < 4LL * srcWidth ||
      static_cast<std::int64_t>(dstStride) < 4LL * dstWidth) {
    return false;
  }
#if CORVEL_HAVE_LIBYUV
  // libyuv's "ARGB" is B, G, R, A in memory: the desktop's byte order.
  return libyuv::ARGBScale(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight,
                           libyuv::kFilterBilinear) == 0;
#else
  const std::vector<Tap> xs = Taps(srcWidth, dstWidth);
  const std::vector<Tap> ys = Taps(srcHeight, dstHeight);
  for (std::int32_t y = 0; y < dstHeight; ++y) {
    const Tap ty = ys[static_cast<std::size_t>(y)];
    const std::uint8_t* row0 = src + static_cast<std::ptrdiff_t>(ty.index) * srcStride;
    const std::uint8_t* row1 = ty.weight ? row0 + srcStride : row0;
    std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
    for (std::int32_t x = 0; x < dstWidth; ++x) {
      const Tap tx = xs[static_cast<std::size_t>(x)];
      const std::ptrdiff_t a = static_cast<std::ptrdiff_t>(tx.index) * 4;
      const std::ptrdiff_t b = tx.weight ? a + 4 : a;
      for (int c = 0; c < 4; ++c) {
        const std::uint64_t top = row0[a + c] * (65536ULL - tx.weight) + row0[b + c] * tx.weight;
        const std::uint64_t bottom = row1[a + c] * (65536ULL - tx.weight) + row1[b + c] * tx.weight;
        const std::uint64_t v = top * (65536ULL - ty.weight) + bottom * ty.weight;
        out[x * 4 + c] = static_cast<std::uint8_t>((v + (1ULL << 31)) >> 32);
      }
    }
  }
  return true;
#endif
}

}  // namespace corvel::remote
