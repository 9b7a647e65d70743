#include "frame_geometry_transformer.h"

namespace corvel::remote {

FrameGeometryTransformer::~FrameGeometryTransformer() {
  dataChannel = nullptr;
  pendingGeometry.clear();
  sinkCallbacks.clear();
}

std::string FrameGeometryTransformer::FrameGeometryMessage(std::int64_t revision, std::uint32_t rtp) {
  return "{\"type\":\"FRAME_GEOMETRY\",\"revision\":" + std::to_string(revision) + ",\"rtp\":" + std::to_string(rtp) +
         "}";
}

std::uint32_t FrameGeometryTransformer::CaptureKey(std::int64_t captureUs) {
  // Floor division so that halves round upward for negative times too.
  std::int64_t shifted = captureUs + 500;
  std::int64_t ms = shifted / 1000;
  if (shifted % 1000 < 0) --ms;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) * 90u);
}

void FrameGeometryTransformer::RegisterTransformedFrameSinkCallback(
    engine::scoped_refptr<engine::TransformedFrameCallback> callback, std::uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex);
  sinkCallbacks[ssrc] = std::move(callback);
}

void FrameGeometryTransformer::UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex);
  sinkCallbacks.erase(ssrc);
}

void FrameGeometryTransformer::SetDataChannel(engine::scoped_refptr<engine::DataChannelInterface> channel) {
  std::lock_guard<std::mutex> lock(mutex);
  dataChannel = std::move(channel);
}

void FrameGeometryTransformer::QueueGeometry(std::uint32_t rtp, std::int64_t revision) {
  std::lock_guard<std::mutex> lock(mutex);
  pendingGeometry.push_back({rtp, revision});
  while (pendingGeometry.size() > kMaxPendingGeometry) pendingGeometry.pop_front();
}

void FrameGeometryTransformer::Transform(std::unique_ptr<engine::TransformableFrameInterface> frame) {
  engine::scoped_refptr<engine::TransformedFrameCallback> callback;
  engine::scoped_refptr<engine::DataChannelInterface> channel;
  std::optional<std::int64_t> capture;
  std::int64_t revision = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sinkCallbacks.find(frame->GetSsrc());
    if (it != sinkCallbacks.end()) callback = it->second;
    channel = dataChannel;
    capture = frame->CaptureTimeUs();
    if (capture) {
      const std::uint32_t key = CaptureKey(*capture);
      for (const auto& entry : pendingGeometry) {
        if (entry.rtp == key) {
          revision = entry.revision;
          break;
        }
      }
    }
  }
  if (!callback) return;  // discarded
  if (!capture || revision == 0) {
    callback->OnTransformedFrame(std::move(frame));
    return;
  }
  const auto rtp = frame->GetRtpTimestamp();
  if (!rtp || !channel || channel->state() != engine::DataChannelInterface::kOpen) return;
  if (!channel->Send(engine::DataBuffer(FrameGeometryMessage(revision, *rtp), false))) return;
  callback->OnTransformedFrame(std::move(frame));
}

}  // namespace corvel::remote
