// The viewer's report about one of our streams, read out of an RTCP compound
// packet (RFC 3550 sender and receiver reports). Windows-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvel::remote {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fractionLost = 0;       // 1/256 units
  std::int32_t cumulativeLost = 0;     // 24-bit signed on the wire
  std::uint32_t highestSequence = 0;   // extended
  std::uint32_t jitter = 0;
  std::uint32_t lastSenderReport = 0;  // LSR: middle 32 bits of its NTP time
  std::uint32_t delaySinceLastSenderReport = 0;  // DLSR, 1/65536 s
};

// The last report block about `ssrc` in the compound packet; blocks about
// other streams (the retransmissions among them) are passed over. Nothing
// for a malformed packet.
std::optional<ReportBlock> FindReportBlock(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc);

// The middle 32 bits of an NTP time, the unit of LSR and DLSR.
std::uint32_t NtpMiddle32(std::uint64_t ntpNs);

// The round trip from a block that answers one of our sender reports,
// against the NTP time the block arrived at; nothing when it answers none
// or when the figures cannot be a round trip (a clock step between them).
std::optional<double> RoundTripMs(const ReportBlock& block, std::uint64_t arrivalNtpNs);

}  // namespace corvel::remote
