#include "core/rtcp_report.h"

namespace corvel::remote {

namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::size_t kBlockBytes = 24;
constexpr std::size_t kSenderInfoBytes = 20;
// A round trip longer than this is a clock step, not a path.
constexpr double kMaxRoundTripMs = 60'000;

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<ReportBlock> FindReportBlock(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc) {
  std::optional<ReportBlock> found;
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::uint8_t* header = data + at;
    if ((header[0] >> 6) != 2) return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(Be32(header) & 0xFFFF) + 1) * 4;
    if (length > size - at) return std::nullopt;
    const unsigned count = header[0] & 0x1F;
    const std::uint8_t type = header[1];
    if (type == kSenderReport || type == kReceiverReport) {
      std::size_t blocks = 8 + (type == kSenderReport ? kSenderInfoBytes : 0);
      if (blocks + count * kBlockBytes > length) return std::nullopt;
      for (unsigned i = 0; i < count; ++i, blocks += kBlockBytes) {
        const std::uint8_t* b = header + blocks;
        if (Be32(b) != ssrc) continue;
        ReportBlock block;
        block.ssrc = ssrc;
        block.fractionLost = b[4];
        const std::uint32_t lost = Be32(b + 4) & 0xFFFFFF;
        block.cumulativeLost = static_cast<std::int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
        block.highestSequence = Be32(b + 8);
        block.jitter = Be32(b + 12);
        block.lastSenderReport = Be32(b + 16);
        block.delaySinceLastSenderReport = Be32(b + 20);
        found = block;
      }
    }
    at += length;
  }
  if (at != size) return std::nullopt;
  return found;
}

std::uint32_t NtpMiddle32(std::uint64_t ntpNs) {
  const std::uint64_t seconds = ntpNs / 1'000'000'000u;
  const std::uint64_t fraction = ((ntpNs % 1'000'000'000u) << 32) / 1'000'000'000u;
  return static_cast<std::uint32_t>(((seconds << 32) | fraction) >> 16);
}

std::optional<double> RoundTripMs(const ReportBlock& block, std::uint64_t arrivalNtpNs) {
  if (block.lastSenderReport == 0) return std::nullopt;
  const std::uint32_t units = NtpMiddle32(arrivalNtpNs) - block.lastSenderReport - block.delaySinceLastSenderReport;
  const double ms = static_cast<double>(units) * 1000.0 / 65536.0;
  if (ms > kMaxRoundTripMs) return std::nullopt;  // negative wraps to a huge value too
  return ms;
}

}  // namespace corvel::remote
