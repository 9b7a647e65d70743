/*
 * Turns the viewer's RTCP reports into feedback for the sink and holds retransmissions to a
 * budget. OnElementAdded hooks the session's incoming RTCP and the retransmission sender's output;
 * the object must already be owned by a shared_ptr by then. A report about the media SSRC yields
 * loss figures and, when it can be computed, a round trip, which decides how long sent packets are
 * kept and reaches the budget on the other thread through an atomic. Until SetMediaSsrc has given
 * a nonzero SSRC, reports are ignored.
 */
#include "engine/gst_rtcp_feedback.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "core/rtcp_report.h"

GST_DEBUG_CATEGORY_STATIC(corvel_rtcp_debug);
#define GST_CAT_DEFAULT corvel_rtcp_debug

namespace corvel::remote::engine {

namespace {

// Sender reports about four times a second (the session spreads them over
// half to one and a half of this): the round trip the rate's delay rule
// reads is that fresh, for about 3 kbit/s. The profile's default would
// leave 2.5 to 7.5 s between them.
constexpr guint64 kRtcpMinIntervalNs = 250 * GST_MSECOND;
// Bounded by time first, even at the maximum rate.
constexpr guint kHistoryPackets = 8000;
// Seconds from 1900, where NTP time starts, to 1970: 25,567 days of 86,400 s.
constexpr std::uint64_t kNtpUnixOffsetS = 2208988800ull;

using Holder = std::shared_ptr<RtcpFeedback>;
void DeleteHolder(gpointer data, GClosure*) { delete static_cast<Holder*>(data); }

}  // namespace

RtcpFeedback::RtcpFeedback(Sink sink) : sink_(std::move(sink)) {
  static const bool registered = [] {
    GST_DEBUG_CATEGORY_INIT(corvel_rtcp_debug, "corvel-rtcp", 0, "the viewer's RTCP feedback");
    return true;
  }();
  (void)registered;
  g_weak_ref_init(&rtxSender_, nullptr);
}

RtcpFeedback::~RtcpFeedback() { g_weak_ref_clear(&rtxSender_); }

void RtcpFeedback::OnElementAdded(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const gchar* name = GST_OBJECT_NAME(factory);
  if (!g_strcmp0(name, "rtpsession")) {
    g_object_set(element, "rtcp-min-interval", kRtcpMinIntervalNs, nullptr);
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (!session) return;
    // The handler owns a heap-allocated shared_ptr, which DeleteHolder frees with the closure, so
    // this object lives at least as long as the connection.
    g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(&RtcpFeedback::OnReceivingRtcp),
                          new Holder(shared_from_this()), DeleteHolder, GConnectFlags(0));
    g_object_unref(session);
  } else if (!g_strcmp0(name, "rtprtxsend")) {
    g_object_set(element, "max-size-time", guint(RetransmissionHistory::kMinMs), "max-size-packets", kHistoryPackets,
                 nullptr);
    // Weak, since the probe below makes the element's pad keep this object alive: a strong
    // reference back would be a cycle that frees neither.
    g_weak_ref_set(&rtxSender_, element);
    GstPad* src = gst_element_get_static_pad(element, "src");
    if (!src) return;
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, &RtcpFeedback::RetransmissionProbe,
                      new Holder(shared_from_this()), [](gpointer p) { delete static_cast<Holder*>(p); });
    gst_object_unref(src);
  }
}

void RtcpFeedback::OnReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  (*static_cast<Holder*>(data))->OnRtcp(buffer);
}

// The session's receiving thread, before the session reads the packet.
void RtcpFeedback::OnRtcp(GstBuffer* buffer) {
  // Both clocks are read before any parsing, so that its time does not count into the round trip.
  const std::int64_t arrivalMs = g_get_monotonic_time() / 1000;
  // The session stamps its sender reports with the wall clock as NTP time.
  const gint64 realUs = g_get_real_time();
  const std::uint32_t ssrc = mediaSsrc_.load();
  if (ssrc == 0) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const auto block = FindReportBlock(map.data, map.size, ssrc);
  gst_buffer_unmap(buffer, &map);
  if (!block) return;
  SendFeedback feedback;
  feedback.atMs = arrivalMs;
  feedback.fractionLost = block->fractionLost / 256.0;
  feedback.cumulativeLost = block->cumulativeLost;
  feedback.highestSequence = block->highestSequence;
  // Microseconds since 1970 become nanoseconds since 1900; 4,000,000,000 s is 4e18 ns, which fits
  // the 64 bits.
  const std::uint64_t ntpNs = (static_cast<std::uint64_t>(realUs) + kNtpUnixOffsetS * 1'000'000ull) * 1000ull;
  feedback.roundTripMs = RoundTripMs(*block, ntpNs);
  feedback.roundTripOf = block->lastSenderReport;
  GST_LOG("report: lost %u/256 (%d), highest %u, rtt %.1f ms on sender report %08x", block->fractionLost,
          block->cumulativeLost, block->highestSequence, feedback.roundTripMs.value_or(-1), block->lastSenderReport);
  if (feedback.roundTripMs) KeepHistoryFor(*feedback.roundTripMs);
  sink_(feedback);
}

void RtcpFeedback::KeepHistoryFor(double roundTripMs) {
  const auto history = history_.OnRoundTrip(roundTripMs);
  // Published even when the history stays as it is: the budget reads it from the retransmission
  // thread.
  roundTripUs_ = history_.RoundTripUs();
  if (!history) return;
  // A strong reference for the calls below, or null when there is no sender; then Applied is not
  // reached and the new length is not recorded as in force.
  GstElement* rtx = static_cast<GstElement*>(g_weak_ref_get(&rtxSender_));
  if (!rtx) return;
  GST_DEBUG("retransmission history %u ms", *history);
  g_object_set(rtx, "max-size-time", guint(*history), nullptr);
  history_.Applied(*history);
  gst_object_unref(rtx);
}

GstPadProbeReturn RtcpFeedback::RetransmissionProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  const std::uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  // Originals leave through the same pad under the media SSRC and pass untouched; packets with
  // another SSRC are judged.
  if (ssrc == (*static_cast<Holder*>(data))->mediaSsrc_.load()) {
    gst_rtp_buffer_unmap(&rtp);
    return GST_PAD_PROBE_OK;
  }
  auto& self = **static_cast<Holder*>(data);
  // The payload opens with the original sequence number.
  guint8 osn[2] = {0, 0};
  // The length covers CSRCs and extensions too: after a bare 12-byte header the number is in bytes
  // 12 and 13, and 0x12 0x34 gives 4660.
  const guint header = gst_rtp_buffer_get_header_len(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  if (gst_buffer_extract(buffer, header, osn, 2) != 2) return GST_PAD_PROBE_OK;
  const std::uint16_t original = static_cast<std::uint16_t>((osn[0] << 8) | osn[1]);
  return self.MayRetransmit(original, gst_buffer_get_size(buffer)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// The retransmission sender's own thread: waiting here holds back only the
// retransmissions, never the stream.
bool RtcpFeedback::MayRetransmit(std::uint16_t sequence, gsize bytes) {
  // No value means drop, 0 means send now, and a positive value is the microseconds to sleep
  // first: 3000 holds the packet for 3 ms.
  const auto wait =
      budget_.Admit(sequence, bytes, targetBps_.load(), roundTripUs_.load(), g_get_monotonic_time());
  if (!wait) {
    GST_LOG("retransmission of %u dropped", sequence);
    return false;
  }
  if (*wait > 0) g_usleep(static_cast<gulong>(*wait));
  return true;
}

}  // namespace corvel::remote::engine
