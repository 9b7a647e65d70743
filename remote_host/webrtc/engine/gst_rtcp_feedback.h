// The viewer's RTCP feedback about the desktop stream, read off webrtcbin's
// RTP session as each compound packet arrives, and the retransmissions kept
// in step with the round trip it gives.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/retransmission_budget.h"
#include "core/send_rate_controller.h"

namespace corvel::remote::engine {

class RtcpFeedback : public std::enable_shared_from_this<RtcpFeedback> {
 public:
  // Called on the thread that received the packet, with the viewer's block
  // about the media stream and its arrival time; the sender's counters are
  // left for the sink to fill in.
  using Sink = std::function<void(SendFeedback)>;
  explicit RtcpFeedback(Sink sink);
  ~RtcpFeedback();
  RtcpFeedback(const RtcpFeedback&) = delete;
  RtcpFeedback& operator=(const RtcpFeedback&) = delete;

  void SetMediaSsrc(std::uint32_t ssrc) { mediaSsrc_ = ssrc; }
  // The stream's target: retransmissions get a share of it.
  void SetTargetBps(std::int64_t bps) { targetBps_ = bps; }

  // Every element added inside the pipeline: the RTP session and the
  // retransmission sender are taken in hand.
  void OnElementAdded(GstElement* element);

 private:
  static void OnReceivingRtcp(GObject* session, GstBuffer* buffer, gpointer data);
  static GstPadProbeReturn RetransmissionProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  void OnRtcp(GstBuffer* buffer);
  void KeepHistoryFor(double roundTripMs);
  bool MayRetransmit(std::uint16_t sequence, gsize bytes);

  Sink sink_;
  std::atomic<std::uint32_t> mediaSsrc_{0};
  std::atomic<std::int64_t> targetBps_{0};
  GWeakRef rtxSender_;
  RetransmissionHistory history_;  // RTCP thread only
  RetransmissionBudget budget_;    // retransmission thread only
  std::atomic<std::int64_t> roundTripUs_{0};
};

}  // namespace corvel::remote::engine
