// The sending half: appsrc ! encoder ! payloader ! capsfilter into
// webrtcbin, with the encoded frames passing the frame transformer.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/send_rate_controller.h"
#include "engine/gst_common.h"
#include "engine/peer_connection.h"

namespace corvel::remote::engine {

class GstVideoSender;

// Hands encoded frames back to the probe that is waiting for them.
class ForwardingCallback : public TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override;
};

class EncodedFrame : public TransformableFrameInterface {
 public:
  EncodedFrame(std::uint32_t ssrc, std::optional<std::int64_t> capture, std::optional<std::uint32_t> rtp, bool key,
               bool* forwarded)
      : ssrc_(ssrc), capture_(capture), rtp_(rtp), key_(key), forwarded_(forwarded) {}
  std::uint32_t GetSsrc() const override { return ssrc_; }
  std::optional<std::int64_t> CaptureTimeUs() const override { return capture_; }
  std::optional<std::uint32_t> GetRtpTimestamp() const override { return rtp_; }
  bool IsKeyFrame() const override { return key_; }
  void MarkForwarded() {
    if (forwarded_) *forwarded_ = true;
  }

 private:
  std::uint32_t ssrc_;
  std::optional<std::int64_t> capture_;
  std::optional<std::uint32_t> rtp_;
  bool key_;
  bool* forwarded_;
};

inline void ForwardingCallback::OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) {
  // Only frames of this engine come back here; a synchronous transform marks
  // the waiting probe's flag.
  if (auto* encoded = dynamic_cast<EncodedFrame*>(frame.get())) encoded->MarkForwarded();
}

class GstVideoSender : public RtpSenderInterface, public VideoSinkInterface<VideoFrame> {
 public:
  GstVideoSender(GstElement* pipeline, std::int64_t epochNtpMs, scoped_refptr<VideoTrackInterface> track,
                 std::uint32_t ssrc, std::string streamId)
      : pipeline_(pipeline), epochNtpMs_(epochNtpMs), track_(std::move(track)), ssrc_(ssrc),
        streamId_(std::move(streamId)) {
    parameters_.encodings.resize(1);
    forward_ = make_ref_counted<ForwardingCallback>();
  }

  RtpParameters GetParameters() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
  }

  RTCError SetParameters(const RtpParameters& parameters) override {
    if (parameters.encodings.size() != 1) return RTCError::Error("the number of encodings cannot change");
    const auto& e = parameters.encodings[0];
    if (e.min_bitrate_bps && e.max_bitrate_bps && *e.min_bitrate_bps > *e.max_bitrate_bps)
      return RTCError::Error("minimum bitrate above maximum");
    if (e.scale_resolution_down_by && *e.scale_resolution_down_by < 1.0)
      return RTCError::Error("scale_resolution_down_by below 1");
    if (e.max_framerate && *e.max_framerate < 0) return RTCError::Error("negative frame rate");
    if (e.bitrate_priority <= 0) return RTCError::Error("bitrate priority not positive");
    GstElement* encoder = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      parameters_ = parameters;
      encoder = BitrateChangeLocked();
    }
    PushBitrate(encoder);
    return RTCError::OK();
  }

  void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) override {
    scoped_refptr<FrameTransformerInterface> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::move(transformer_);
      transformer_ = transformer;
    }
    if (old) old->UnregisterTransformedFrameSinkCallback(ssrc_);
    if (transformer) transformer->RegisterTransformedFrameSinkCallback(forward_, ssrc_);
  }

  // The connection's bitrate settings: where the adapted rate starts and
  // the range it moves in.
  void SetBitrateLimits(std::optional<int> minBps, std::optional<int> startBps, std::optional<int> maxBps) {
    GstElement* encoder = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      SendRateLimits limits = rate_.Limits();
      if (minBps) limits.minBps = *minBps;
      if (startBps) limits.startBps = *startBps;
      if (maxBps) limits.maxBps = *maxBps;
      rate_.SetLimits(limits);
      encoder = BitrateChangeLocked();
    }
    PushBitrate(encoder);
  }

  // Signalling thread: one report of the viewer, with the media packets
  // sent by the time it is read.
  void OnFeedback(SendFeedback feedback) {
    feedback.packetsSent = sentPackets_.load();
    feedback.bytesSent = sentBytes_.load();
    GstElement* encoder = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate_.OnFeedback(feedback);
      GST_LOG("feedback: lost %.3f (%" G_GINT64_FORMAT "), highest %u, rtt %.1f ms, sent %" G_GUINT64_FORMAT
              " packets %" G_GUINT64_FORMAT " bytes, received %" G_GINT64_FORMAT " bit/s: target %" G_GINT64_FORMAT,
              feedback.fractionLost, feedback.cumulativeLost, feedback.highestSequence,
              feedback.roundTripMs.value_or(-1), feedback.packetsSent, feedback.bytesSent,
              rate_.ReceivedBps().value_or(-1), rate_.TargetBps());
      encoder = BitrateChangeLocked();
    }
    PushBitrate(encoder);
  }

  // The selected candidate pair changed.
  void OnPathChanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_.OnPathChanged();
  }

  std::uint32_t ssrc() const { return ssrc_; }
  int TargetBitrate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return appliedBps_;
  }

  const scoped_refptr<VideoTrackInterface>& track() const { return track_; }
  bool linked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return linked_;
  }

  // Builds appsrc ! encoder ! payloader ! capsfilter into the pipeline and
  // links it to the webrtcbin pad of the given name.
  bool Link(GstElement* webrtc, std::unique_ptr<VideoEncoder> encoder, int pt, const std::string& padName,
            GstWebRTCRTPTransceiver** transceiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (linked_) return false;
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* enc = gst_element_factory_make(encoder->EncoderElement().c_str(), nullptr);
    GstElement* pay = gst_element_factory_make(encoder->PayloaderElement().c_str(), nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* pacer = gst_element_factory_make("queue", nullptr);
    if (!src || !enc || !pay || !filter || !pacer) {
      for (GstElement* e : {src, enc, pay, filter, pacer})
        if (e) gst_object_unref(e);
      return false;
    }
    // Packets leave at 2.5 times the target rate, not a frame at a time: a
    // page of text is a burst larger than a router's buffer. When the pacer
    // is half a second behind, the encoder waits and captured frames
    // are dropped at the source.
    g_object_set(pacer, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64(500 * GST_MSECOND),
                 nullptr);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
                 "max-buffers", guint64(3), nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    // Screen content: the fastest real-time speed, and blocks that barely
    // changed are skipped (1080p15 in about a fifth of a core).
    const guint threads = std::max(1u, std::min(2u, g_get_num_processors() / 2));
    g_object_set(enc, "deadline", gint64(1), "cpu-used", 16, "static-threshold", 1000, "threads", threads,
                 "lag-in-frames", 0, "keyframe-max-dist", 300, nullptr);
    // A real-time budget: the rate is held over half a second, not six; a
    // key frame of a page of text may take three frames' share, not two
    // seconds of the link; and the encoder drops a frame rather than let
    // its buffer (and the viewer's latency) run over.
    g_object_set(enc, "buffer-size", 500, "buffer-initial-size", 300, "buffer-optimal-size", 400,
                 "max-intra-bitrate", 300, "dropframe-threshold", 30, "undershoot", 100, "overshoot", 15,
                 "min-quantizer", 2, "max-quantizer", 63, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "token-partitions", "2");
    gst_util_set_object_arg(G_OBJECT(enc), "end-usage", "cbr");
    gst_util_set_object_arg(G_OBJECT(enc), "keyframe-mode", "auto");
    gst_util_set_object_arg(G_OBJECT(enc), "error-resilient", "default");
    // A key frame of a page of text is many times a frame's share of the
    // link: requests (the viewer's PLI and FIR, ours after a discard) are
    // served at most once a second, counted from the last key frame. One
    // that comes sooner is held by the encoder and served with the first
    // frame after that second, so a lost answer is still repaired.
    g_object_set(enc, "min-force-key-unit-interval", guint64(kMinKeyFrameInterval), nullptr);
    // RTP timestamp = 90 × capture milliseconds: the pipeline's running time
    // counts from the epoch instant, the offset adds that instant.
    tsOffset_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(epochNtpMs_) * 90) & 0xFFFFFFFFu);
    g_object_set(pay, "pt", guint(pt), "mtu", guint(1200), "ssrc", guint(ssrc_), "timestamp-offset", guint(tsOffset_),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
    GstCaps* caps = VideoRtpCaps(encoder->CodecName(), pt);
    gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, guint(ssrc_), nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);

    gst_bin_add_many(GST_BIN(pipeline_), src, enc, pay, pacer, filter, nullptr);
    if (!gst_element_link_many(src, enc, pay, pacer, filter, nullptr)) return false;
    GstPad* sinkPad = gst_element_request_pad_simple(webrtc, padName.c_str());
    GstPad* filterSrc = gst_element_get_static_pad(filter, "src");
    const bool ok = sinkPad && gst_pad_link(filterSrc, sinkPad) == GST_PAD_LINK_OK;
    if (ok && transceiver) g_object_get(sinkPad, "transceiver", transceiver, nullptr);
    // msid:<stream id> <track id>: webrtcbin writes the pad's msid, and for
    // the track its transceiver's name, which cannot change once it owns it.
    if (ok && !streamId_.empty()) g_object_set(sinkPad, "msid", streamId_.c_str(), nullptr);
    gst_object_unref(filterSrc);
    if (sinkPad) gst_object_unref(sinkPad);
    if (!ok) return false;

    GstPad* encSrc = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(encSrc, GST_PAD_PROBE_TYPE_BUFFER, &GstVideoSender::EncodedProbe, this, nullptr);
    gst_object_unref(encSrc);
    GstPad* pacerSrc = gst_element_get_static_pad(pacer, "src");
    gst_pad_add_probe(pacerSrc, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &GstVideoSender::PacingProbe, this, nullptr);
    gst_object_unref(pacerSrc);
    for (GstElement* e : {filter, pacer, pay, enc, src}) gst_element_sync_state_with_parent(e);
    appsrc_ = src;
    encoderElement_ = enc;
    encoder_ = std::move(encoder);
    linked_ = true;
    // Not yet encoding: nothing to wait for.
    PushBitrate(BitrateChangeLocked());
    return true;
  }

  void Detach() {
    scoped_refptr<FrameTransformerInterface> transformer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      linked_ = false;
      appsrc_ = nullptr;
      encoderElement_ = nullptr;
      transformer = std::move(transformer_);
    }
    if (transformer) transformer->UnregisterTransformedFrameSinkCallback(ssrc_);
    track_->RemoveSink(this);
  }

  // Main thread: one converted desktop frame.
  void OnFrame(const VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!linked_ || !frame.video_frame_buffer()) return;
    const std::int64_t captureUs = frame.timestamp_us();
    const std::int64_t ptsNs = (captureUs - epochNtpMs_ * 1000) * 1000;
    if (ptsNs < 0) return;  // captured before this connection began
    const auto& i420 = frame.video_frame_buffer();
    if (i420->width() != width_ || i420->height() != height_) {
      width_ = i420->width();
      height_ = i420->height();
      GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width_,
                                          "height", G_TYPE_INT, height_, "framerate", GST_TYPE_FRACTION, 0, 1,
                                          nullptr);
      gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
      gst_caps_unref(caps);
    }
    auto* hold = new scoped_refptr<I420Buffer>(i420);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(i420->DataY()), i420->size(), 0, i420->size(), hold,
        [](gpointer p) { delete static_cast<scoped_refptr<I420Buffer>*>(p); });
    gsize offsets[4] = {0, i420->OffsetU(), i420->OffsetV(), 0};
    gint strides[4] = {i420->StrideY(), i420->StrideU(), i420->StrideV(), 0};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, width_, height_, 3,
                                   offsets, strides);
    GST_BUFFER_PTS(buffer) = ptsNs;
    // The encoder budgets each frame by its duration: one frame interval.
    const double fps = parameters_.encodings[0].max_framerate.value_or(kDefaultFramerate);
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(GST_SECOND / std::max(1.0, fps));
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    gst_buffer_add_reference_timestamp_meta(buffer, CaptureTimeCaps(), captureUs * 1000, GST_CLOCK_TIME_NONE);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  }

 private:
  // The encoder follows the adapted rate within the encoding's maximum. Its
  // minimum is not held up against the link: below it the stream would
  // only queue. Returns the encoder (a reference) when its rate must change;
  // PushBitrate sets it without mutex_, which a running encode would hold.
  GstElement* BitrateChangeLocked() {
    if (!encoderElement_) return nullptr;
    const auto& e = parameters_.encodings[0];
    std::int64_t bps = rate_.TargetBps();
    if (e.max_bitrate_bps) bps = std::min<std::int64_t>(bps, *e.max_bitrate_bps);
    const int next = static_cast<int>(bps);
    // Small steps are not worth reconfiguring the encoder for.
    if (appliedBps_ > 0 && std::abs(next - appliedBps_) < appliedBps_ / 50) return nullptr;
    if (appliedBps_ > 0) GST_INFO("send rate %d -> %d bit/s", appliedBps_, next);
    appliedBps_ = next;
    pushedBps_ = next;
    // Until the link has limited the stream its rate is unknown: paced as
    // for the maximum rate, so a LAN keeps the latency of whole-frame sends.
    paceBps_ = static_cast<std::int64_t>(rate_.Congested() ? next : std::max<std::int64_t>(next, rate_.Limits().maxBps)) *
               5 / 2;
    return GST_ELEMENT(gst_object_ref(encoderElement_));
  }

  // The newest rate wins however the callers interleave.
  void PushBitrate(GstElement* encoder) {
    if (!encoder) return;
    {
      std::lock_guard<std::mutex> lock(pushMutex_);
      g_object_set(encoder, "target-bitrate", pushedBps_.load(), nullptr);
    }
    gst_object_unref(encoder);
  }

  // The pacer's thread: each packet waits for its slot. A list (one frame's
  // packets) is sent a packet at a time.
  static GstPadProbeReturn PacingProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<GstVideoSender*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
      self->WaitForSlot(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
      return GST_PAD_PROBE_OK;
    }
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    GstFlowReturn flow = GST_FLOW_OK;
    for (guint i = 0; list && i < gst_buffer_list_length(list) && flow == GST_FLOW_OK; ++i)
      flow = gst_pad_push(pad, gst_buffer_ref(gst_buffer_list_get(list, i)));  // each passes this probe as a buffer
    if (list) gst_buffer_list_unref(list);
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
    return GST_PAD_PROBE_HANDLED;
  }

  // nextSlotUs_ is when what was sent so far has left at the pacing rate;
  // up to kPacingBurstUs of it may be ahead (a sleep per packet would cost
  // more in timer slack than it paces).
  void WaitForSlot(gsize bytes) {
    sentPackets_.fetch_add(1);
    sentBytes_.fetch_add(bytes);
    const std::int64_t pace = paceBps_.load();
    if (pace == 0) return;
    const std::int64_t rate = std::max<std::int64_t>(pace, 1'000'000);
    const std::int64_t now = g_get_monotonic_time();
    if (nextSlotUs_ < now) nextSlotUs_ = now;
    if (nextSlotUs_ - now > kPacingBurstUs)
      g_usleep(static_cast<gulong>(std::min<std::int64_t>(nextSlotUs_ - now - kPacingBurstUs, 100'000)));
    nextSlotUs_ += static_cast<std::int64_t>(bytes) * 8 * 1'000'000 / rate;
  }

  static GstPadProbeReturn EncodedProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    return static_cast<GstVideoSender*>(data)->OnEncoded(pad, GST_PAD_PROBE_INFO_BUFFER(info));
  }

  // Streaming thread of the encoder: every encoded frame before packetising.
  GstPadProbeReturn OnEncoded(GstPad* pad, GstBuffer* buffer) {
    const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // After a discarded frame the decoder would draw on a missing reference:
    // nothing goes out until the next key frame.
    if (awaitingKeyFrame_ && !key) return GST_PAD_PROBE_DROP;
    scoped_refptr<FrameTransformerInterface> transformer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transformer = transformer_;
    }
    if (transformer) {
      std::optional<std::int64_t> capture;
      if (GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, CaptureTimeCaps()))
        capture = static_cast<std::int64_t>(meta->timestamp / 1000);
      std::optional<std::uint32_t> rtp;
      if (GST_BUFFER_PTS_IS_VALID(buffer))
        rtp = static_cast<std::uint32_t>(tsOffset_ + gst_util_uint64_scale_int(GST_BUFFER_PTS(buffer), 90000, GST_SECOND));
      bool forwarded = false;
      transformer->Transform(std::make_unique<EncodedFrame>(ssrc_, capture, rtp, key, &forwarded));
      if (!forwarded) {
        // Asked again on every discard: the key frame asked for may itself
        // be discarded.
        GST_INFO("encoded frame discarded (key %d): asking for a key frame", key);
        awaitingKeyFrame_ = true;
        gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        return GST_PAD_PROBE_DROP;
      }
    }
    if (key && awaitingKeyFrame_) GST_INFO("key frame after a discard: frames flow again");
    if (key) awaitingKeyFrame_ = false;
    return GST_PAD_PROBE_OK;
  }

  GstElement* pipeline_;
  const std::int64_t epochNtpMs_;
  scoped_refptr<VideoTrackInterface> track_;
  const std::uint32_t ssrc_;
  const std::string streamId_;
  scoped_refptr<ForwardingCallback> forward_;
  mutable std::mutex mutex_;
  RtpParameters parameters_;
  SendRateController rate_;
  int appliedBps_ = 0;
  std::mutex pushMutex_;
  std::atomic<int> pushedBps_{0};
  static constexpr double kDefaultFramerate = 15;
  scoped_refptr<FrameTransformerInterface> transformer_;
  std::unique_ptr<VideoEncoder> encoder_;
  GstElement* appsrc_ = nullptr;
  GstElement* encoderElement_ = nullptr;
  bool linked_ = false;
  int width_ = 0, height_ = 0;
  std::uint32_t tsOffset_ = 0;
  bool awaitingKeyFrame_ = false;  // encoder streaming thread only
  static constexpr GstClockTime kMinKeyFrameInterval = GST_SECOND;
  static constexpr std::int64_t kPacingBurstUs = 20000;
  std::atomic<std::int64_t> paceBps_{0};  // 0: not linked yet
  std::atomic<std::uint64_t> sentPackets_{0}, sentBytes_{0};  // media packets that left the pacer
  std::int64_t nextSlotUs_ = 0;  // pacer thread only
};

}  // namespace corvel::remote::engine
