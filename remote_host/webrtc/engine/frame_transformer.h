// Encoded-frame transformation between the encoder and the packetiser.
// Transform is called synchronously for each encoded frame; a frame that is
// not handed back to its stream's callback during the call is not sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ref_count.h"

namespace corvel::remote::engine {

class TransformableFrameInterface {
 public:
  virtual ~TransformableFrameInterface() = default;
  virtual std::uint32_t GetSsrc() const = 0;
  // The capture time PushFrame gave the frame, in microseconds.
  virtual std::optional<std::int64_t> CaptureTimeUs() const = 0;
  // The RTP timestamp the frame will carry; empty while none is assigned.
  virtual std::optional<std::uint32_t> GetRtpTimestamp() const = 0;
  virtual bool IsKeyFrame() const = 0;
};

class TransformedFrameCallback : public RefCountInterface {
 public:
  virtual void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) = 0;

 protected:
  ~TransformedFrameCallback() override = default;
};

class FrameTransformerInterface : public RefCountInterface {
 public:
  virtual void Transform(std::unique_ptr<TransformableFrameInterface> frame) = 0;
  virtual void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback>) {}
  virtual void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback>, std::uint32_t) {}
  virtual void UnregisterTransformedFrameCallback() {}
  virtual void UnregisterTransformedFrameSinkCallback(std::uint32_t) {}

 protected:
  ~FrameTransformerInterface() override = default;
};

}  // namespace corvel::remote::engine
