// Reading the viewer's report about the media stream out of an RTCP
// compound packet, and the round trip it gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/rtcp_report.h"

namespace corvel::remote {
namespace {

constexpr std::uint32_t kMedia = 0x0A0B0C0D, kRtx = 0x01020304, kViewer = 0x55667788;

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

struct Block {
  std::uint32_t ssrc;
  std::uint32_t highest;
  std::int32_t lost = 0;
  std::uint32_t lsr = 0, dlsr = 0;
};

// SR (200) or RR (201) from the viewer with the given blocks.
std::vector<std::uint8_t> Report(std::uint8_t type, const std::vector<Block>& blocks) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | blocks.size()), type, 0, 0};
  Put32(out, kViewer);
  if (type == 200)
    for (int i = 0; i < 5; ++i) Put32(out, 0x01000000u + static_cast<std::uint32_t>(i));
  for (const auto& b : blocks) {
    Put32(out, b.ssrc);
    Put32(out, (20u << 24) | (static_cast<std::uint32_t>(b.lost) & 0xFFFFFF));
    Put32(out, b.highest);
    Put32(out, 7);
    Put32(out, b.lsr);
    Put32(out, b.dlsr);
  }
  const std::size_t words = out.size() / 4 - 1;
  out[2] = static_cast<std::uint8_t>(words >> 8);
  out[3] = static_cast<std::uint8_t>(words);
  return out;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::uint8_t> kSdes{0x81, 202, 0, 2, 0x55, 0x66, 0x77, 0x88, 1, 1, 'v', 0};
const std::vector<std::uint8_t> kNack{0x81, 205, 0, 3, 0x55, 0x66, 0x77, 0x88, 0x0A, 0x0B, 0x0C, 0x0D, 0, 9, 0, 0};

struct BlockCase {
  std::string name;
  std::vector<std::uint8_t> packet;
  std::optional<std::uint32_t> highest;  // of the media block found
};

class ReportBlockOf : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ReportBlockOf, TheMediaStreamOnly) {
  const auto& c = GetParam();
  const auto block = FindReportBlock(c.packet.data(), c.packet.size(), kMedia);
  ASSERT_EQ(block.has_value(), c.highest.has_value());
  if (block) {
    EXPECT_EQ(block->ssrc, kMedia);
    EXPECT_EQ(block->highestSequence, *c.highest);
  }
}

std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> p) {
  p.resize(p.size() - 4);
  return p;
}
std::vector<std::uint8_t> OtherVersion(std::vector<std::uint8_t> p) {
  p[0] = static_cast<std::uint8_t>((p[0] & 0x3F) | 0x40);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ReportBlockOf,
    ::testing::Values(
        BlockCase{"media_only", Report(201, {{kMedia, 1000}}) + kSdes, 1000u},
        BlockCase{"media_then_rtx", Report(201, {{kMedia, 1000}, {kRtx, 77}}) + kSdes, 1000u},
        BlockCase{"rtx_then_media", Report(201, {{kRtx, 77}, {kMedia, 1000}}) + kSdes, 1000u},
        BlockCase{"in_a_sender_report", Report(200, {{kRtx, 77}, {kMedia, 1000}}) + kSdes, 1000u},
        BlockCase{"after_a_retransmission_request", kNack + Report(201, {{kMedia, 1000}}), 1000u},
        BlockCase{"about_the_retransmissions_only", Report(201, {{kRtx, 77}}) + kSdes, std::nullopt},
        BlockCase{"no_block", Report(201, {}) + kSdes, std::nullopt},
        BlockCase{"truncated", Truncated(Report(201, {{kMedia, 1000}})), std::nullopt},
        BlockCase{"trailing_bytes", Report(201, {{kMedia, 1000}}) + std::vector<std::uint8_t>{0x80, 201},
                  std::nullopt},
        BlockCase{"another_rtp_version", OtherVersion(Report(201, {{kMedia, 1000}})), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ReportBlock, CumulativeLossIsSigned) {
  const auto packet = Report(201, {{kMedia, 1000, -3}});
  EXPECT_EQ(FindReportBlock(packet.data(), packet.size(), kMedia)->cumulativeLost, -3);
}

TEST(ReportBlock, RoundTripFromTheSenderReportItAnswers) {
  constexpr std::uint64_t kSentNs = 3'900'000'000ull * 1'000'000'000ull + 123'456'789;
  ReportBlock block;
  block.lastSenderReport = NtpMiddle32(kSentNs);
  block.delaySinceLastSenderReport = 65536 / 4;  // held 250 ms by the viewer
  const auto rtt = RoundTripMs(block, kSentNs + 330'000'000);
  ASSERT_TRUE(rtt);
  EXPECT_NEAR(*rtt, 80, 0.1);
  // Answers no sender report; arrived "before" it was sent (a clock step).
  EXPECT_FALSE(RoundTripMs(ReportBlock{}, kSentNs));
  EXPECT_FALSE(RoundTripMs(block, kSentNs + 100'000'000));
}

}  // namespace
}  // namespace corvel::remote
