// The viewer's reports as a real RTP session receives them: every compound
// packet is read, the block about the media stream taken wherever it stands.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>
#include <vector>

#include "engine/gst_rtcp_feedback.h"
#include "engine/peer_connection.h"

namespace corvel::remote::engine {
namespace {

// Pushes hand-built RTCP compound packets through a GStreamer rtpsession and checks the feedback
// that RtcpFeedback draws from them. ReceiverReport makes the bytes, the test sends three packets
// over a linked pad, and the callback collects the results in a vector that is read after the
// session has stopped. The parameter varies which report blocks are present and in what order, so
// the expected values are the same for each case.
constexpr std::uint32_t kMedia = 0x0A0B0C0D, kRtx = 0x01020304, kViewer = 0x55667788;

// Writes network byte order: 0x0A0B0C0D becomes 0A 0B 0C 0D. The shift has to be signed, because
// the loop ends when it reaches -8.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A receiver report with one block per (ssrc, highest sequence), then SDES.
std::vector<std::uint8_t> ReceiverReport(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks) {
  // Version 2 with the block count in the low bits, packet type 201, then the length in 32-bit
  // words minus one. Two blocks give 0x82 and 13, which is 14 words or 56 bytes.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | blocks.size()), 201, 0,
                                static_cast<std::uint8_t>(1 + 6 * blocks.size())};
  Put32(out, kViewer);
  for (const auto& [ssrc, highest] : blocks) {
    Put32(out, ssrc);
    Put32(out, 2);  // no fraction, 2 lost
    Put32(out, highest);
    for (int i = 0; i < 3; ++i) Put32(out, 0);
  }
  // One SDES chunk for kViewer with the one-letter CNAME "v". The last zero ends the item list and
  // fills the word, giving 12 bytes and a length of 2.
  const std::uint8_t sdes[] = {0x81, 202, 0, 2, 0x55, 0x66, 0x77, 0x88, 1, 1, 'v', 0};
  out.insert(out.end(), std::begin(sdes), std::end(sdes));
  return out;
}

struct OrderCase {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
};

class ReportsOnASession : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReportsOnASession, EachReportGivesTheMediaBlock) {
  ASSERT_TRUE(InitializeEngine());
  std::vector<SendFeedback> got;
  auto rtcp = std::make_shared<RtcpFeedback>([&got](SendFeedback f) { got.push_back(f); });
  rtcp->SetMediaSsrc(kMedia);
  GstElement* session = gst_element_factory_make("rtpsession", nullptr);
  ASSERT_TRUE(session);
  // Turns the floating reference into one the test owns, matched by the unref at the end.
  gst_object_ref_sink(session);
  rtcp->OnElementAdded(session);
  // Sender reports four times a second, not the profile's every few seconds.
  guint64 interval = 0;
  g_object_get(session, "rtcp-min-interval", &interval, nullptr);
  EXPECT_EQ(interval, 250 * GST_MSECOND);

  GstPad* sink = gst_element_request_pad_simple(session, "recv_rtcp_sink");
  ASSERT_TRUE(sink);
  GstPad* src = gst_pad_new("src", GST_PAD_SRC);
  ASSERT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);
  gst_pad_set_active(src, TRUE);
  ASSERT_NE(gst_element_set_state(session, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Stream-start, caps and segment must go ahead of the first buffer, in this order.
  gst_pad_push_event(src, gst_event_new_stream_start("rtcp"));
  GstCaps* caps = gst_caps_new_empty_simple("application/x-rtcp");
  gst_pad_push_event(src, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));
  // Three reports in a row, as the viewer sends them.
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto blocks = GetParam().blocks;
    // Changes a copy of the parameter: the media block reports 5000, 5100 and 5200, the other one
    // 40, 140 and 240, so a result taken from the wrong block shows in the sequence.
    for (auto& [ssrc, highest] : blocks) highest += 100 * i;
    const auto bytes = ReceiverReport(blocks);
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    gst_pad_push(src, buffer);
  }
  gst_element_set_state(session, GST_STATE_NULL);
  gst_pad_unlink(src, sink);
  gst_element_release_request_pad(session, sink);
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(session);

  ASSERT_EQ(got.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].highestSequence, 5000 + 100 * i) << i;
    EXPECT_EQ(got[i].cumulativeLost, 2) << i;
    EXPECT_FALSE(got[i].roundTripMs) << i;  // no sender report answered yet
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, ReportsOnASession,
                         ::testing::Values(OrderCase{"media_only", {{kMedia, 5000}}},
                                           OrderCase{"media_then_rtx", {{kMedia, 5000}, {kRtx, 40}}},
                                           OrderCase{"rtx_then_media", {{kRtx, 40}, {kMedia, 5000}}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvel::remote::engine
