// Sends each desktop frame's FRAME_GEOMETRY message on the control channel,
// with the RTP timestamp the frame goes out with, before the frame itself.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "engine/data_channel.h"
#include "engine/frame_transformer.h"

namespace corvel::remote {

class FrameGeometryTransformer : public engine::FrameTransformerInterface {
 public:
  static constexpr std::size_t kMaxPendingGeometry = 128;

  static engine::scoped_refptr<FrameGeometryTransformer> Create() {
    return engine::make_ref_counted<FrameGeometryTransformer>();
  }
  static std::string FrameGeometryMessage(std::int64_t revision, std::uint32_t rtp);
  // 90 × capture milliseconds (rounded, halves up), low 32 bits.
  static std::uint32_t CaptureKey(std::int64_t captureUs);

  void Transform(std::unique_ptr<engine::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(engine::scoped_refptr<engine::TransformedFrameCallback>) override {}
  void RegisterTransformedFrameSinkCallback(engine::scoped_refptr<engine::TransformedFrameCallback> callback,
                                            std::uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override {}
  void UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) override;

  void SetDataChannel(engine::scoped_refptr<engine::DataChannelInterface> channel);
  void QueueGeometry(std::uint32_t rtp, std::int64_t revision);

 protected:
  FrameGeometryTransformer() = default;
  ~FrameGeometryTransformer() override;

 private:
  struct PendingGeometry {
    std::uint32_t rtp;
    std::int64_t revision;
  };
  std::mutex mutex;
  std::map<std::uint32_t, engine::scoped_refptr<engine::TransformedFrameCallback>> sinkCallbacks;
  std::deque<PendingGeometry> pendingGeometry;
  engine::scoped_refptr<engine::DataChannelInterface> dataChannel;
};

}  // namespace corvel::remote
