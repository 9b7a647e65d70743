// The receiving half: a remote video track fed by
// depayloader ! decoder ! appsink, each frame with its RTP timestamp.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "engine/peer_connection.h"

namespace corvel::remote::engine {

// Hands decoded video to sinks as I420 frames that carry the RTP timestamp of the packets they
// came from. NoteRtpProbe runs on incoming packets and stores pairs of PTS and RTP timestamp in
// the track; OnDecodedSample later copies the decoded picture, finds the pair by the same PTS and
// delivers the frame. Those pairs are the state both callbacks share, under a mutex. Both get the
// track as a raw pointer, so it must outlive them.
class RemoteVideoTrack : public VideoTrackInterface {
 public:
  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return "remote-video"; }
  void set_content_hint(ContentHint) override {}
  ContentHint content_hint() const override { return ContentHint::kNone; }
  VideoTrackSourceInterface* GetSource() const override { return nullptr; }
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    broadcaster_.AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override { broadcaster_.RemoveSink(sink); }
  void Deliver(const VideoFrame& frame) { broadcaster_.OnFrame(frame); }

  // RTP timestamps of received packets by their PTS, for the decoded frame.
  void NoteRtp(GstClockTime pts, std::uint32_t rtp) {
    std::lock_guard<std::mutex> lock(rtpMutex_);
    // Packets of one frame share a PTS, so three in a row at 40 ms leave one entry, with the first
    // one's timestamp.
    if (!rtpByPts_.empty() && rtpByPts_.back().first == pts) return;
    rtpByPts_.emplace_back(pts, rtp);
    while (rtpByPts_.size() > 64) rtpByPts_.pop_front();
  }
  // Gives 0 when the PTS was not noted or its entry has been pushed out by 64 newer ones; the
  // match is exact, to the nanosecond.
  std::uint32_t RtpFor(GstClockTime pts) {
    std::lock_guard<std::mutex> lock(rtpMutex_);
    for (auto it = rtpByPts_.rbegin(); it != rtpByPts_.rend(); ++it)
      if (it->first == pts) return it->second;
    return 0;
  }

 private:
  VideoBroadcaster broadcaster_;
  std::mutex rtpMutex_;
  std::deque<std::pair<GstClockTime, std::uint32_t>> rtpByPts_;
};

// What OnTrack hands over: the transceiver is its own receiver.
class RemoteVideoReceiver : public RtpTransceiverInterface, public RtpReceiverInterface {
 public:
  explicit RemoteVideoReceiver(scoped_refptr<MediaStreamTrackInterface> t) : track_(std::move(t)) {}
  scoped_refptr<RtpReceiverInterface> receiver() const override {
    return scoped_refptr<RtpReceiverInterface>(const_cast<RemoteVideoReceiver*>(this));
  }
  scoped_refptr<MediaStreamTrackInterface> track() const override { return track_; }

 private:
  scoped_refptr<MediaStreamTrackInterface> track_;
};

inline GstPadProbeReturn NoteRtpProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* track = static_cast<RemoteVideoTrack*>(data);
  auto note = [track](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      track->NoteRtp(GST_BUFFER_PTS(buffer), gst_rtp_buffer_get_timestamp(&rtp));
      gst_rtp_buffer_unmap(&rtp);
    }
  };
  // Packets may come singly or as a list in one push; both must be read, or frames that arrive in
  // lists would find no timestamp.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    note(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

inline GstFlowReturn OnDecodedSample(GstAppSink* sink, gpointer data) {
  auto* track = static_cast<RemoteVideoTrack*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && buffer) {
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
      auto i420 = I420Buffer::Create(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
      if (i420) {
        const int h = i420->height(), w = i420->width();
        // Copied row by row because the strides can differ: a 642-pixel row may take 656 bytes in
        // the source and 642 in the copy. The planes are read as 8-bit Y, U and V, so the
        // appsink's caps must be I420.
        auto copyPlane = [&](int plane, std::uint8_t* dst, int dstStride, int rows, int cols) {
          const auto* src = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
          const int srcStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
          for (int r = 0; r < rows; ++r) std::memcpy(dst + r * dstStride, src + r * srcStride, cols);
        };
        copyPlane(0, i420->MutableDataY(), i420->StrideY(), h, w);
        // Chroma rounds up, so odd sizes keep their last column and row: 1365x767 has 683x384
        // chroma.
        copyPlane(1, i420->MutableDataU(), i420->StrideU(), (h + 1) / 2, (w + 1) / 2);
        copyPlane(2, i420->MutableDataV(), i420->StrideV(), (h + 1) / 2, (w + 1) / 2);
        // The frame gets microseconds, 40,000,000 ns becoming 40,000, but the lookup needs the PTS
        // in nanoseconds, as NoteRtp stored it.
        track->Deliver(VideoFrame::Builder()
                           .set_video_frame_buffer(i420)
                           .set_timestamp_us(GST_BUFFER_PTS(buffer) / 1000)
                           .set_rtp_timestamp(track->RtpFor(GST_BUFFER_PTS(buffer)))
                           .build());
      }
      gst_video_frame_unmap(&frame);
    }
  }
  // The sample owns the buffer and caps read above, so it is released last, after the unmap.
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace corvel::remote::engine
