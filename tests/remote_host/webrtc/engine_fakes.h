// Stand-ins for the engine's objects where a test needs to see what the
// transport does to them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <memory>

#include "engine/data_channel.h"
#include "engine/frame_transformer.h"
#include "engine/peer_connection.h"

namespace corvel::remote::testing {

// Replaces a data channel, an encoded frame, the transformed-frame callback and a peer connection
// with objects that record what is done to them. The channel and the frame answer from values the
// test supplies, and the callback keeps the ids of the frames it gets, so it works with FakeFrame
// alone. The connection collects observers, which lets a test answer them at a moment of its
// choosing. None of the recording members has a lock, so a test must not read them while another
// thread may still write.
class FakeChannel : public engine::DataChannelInterface {
 public:
  explicit FakeChannel(std::string label, DataState state = kOpen) : label_(std::move(label)), state_(state) {}
  std::string label() const override { return label_; }
  DataState state() const override { return state_; }
  void RegisterObserver(engine::DataChannelObserver* o) override { observer = o; }
  // Counting the call lets a test tell a channel that was let go from one that never had an
  // observer.
  void UnregisterObserver() override {
    observer = nullptr;
    ++unregistered;
  }
  // The text is recorded before the result is chosen, so sent also holds texts refused through
  // acceptSends.
  bool Send(const engine::DataBuffer& buffer) override {
    sent.push_back(buffer.data);
    return acceptSends;
  }
  void Close() override { closed = true; }

  // Changes what state() returns without telling the observer; Close does not change the state
  // either.
  void SetState(DataState s) { state_ = s; }
  engine::DataChannelObserver* observer = nullptr;
  int unregistered = 0;
  bool closed = false;
  bool acceptSends = true;
  std::vector<std::string> sent;

 private:
  std::string label_;
  DataState state_;
};

class FakeFrame : public engine::TransformableFrameInterface {
 public:
  FakeFrame(std::uint32_t ssrc, std::optional<std::int64_t> capture, std::optional<std::uint32_t> rtp, int id = 0)
      : ssrc_(ssrc), capture_(capture), rtp_(rtp), id(id) {}
  std::uint32_t GetSsrc() const override { return ssrc_; }
  std::optional<std::int64_t> CaptureTimeUs() const override { return capture_; }
  std::optional<std::uint32_t> GetRtpTimestamp() const override { return rtp_; }
  bool IsKeyFrame() const override { return false; }

 private:
  std::uint32_t ssrc_;
  std::optional<std::int64_t> capture_;
  std::optional<std::uint32_t> rtp_;

 public:
  int id;
};

class RecordingCallback : public engine::TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<engine::TransformableFrameInterface> frame) override {
    // The cast is unchecked, so each frame handed in must be a FakeFrame. The frame dies with the
    // parameter on return and just its id is kept.
    passed.push_back(static_cast<FakeFrame*>(frame.get())->id);
  }
  std::vector<int> passed;
};

// A connection that keeps the observers it is given and does nothing else;
// onClose runs inside Close.
class FakeConnection : public engine::PeerConnectionInterface {
 public:
  const engine::SessionDescriptionInterface* remote_description() const override { return nullptr; }
  void SetRemoteDescription(engine::SetSessionDescriptionObserver*, engine::SessionDescriptionInterface* desc) override {
    // The description arrives as an owning raw pointer and would leak if not deleted here. The
    // observer gets no answer.
    delete desc;
  }
  void SetLocalDescription(engine::SetSessionDescriptionObserver*, engine::SessionDescriptionInterface* desc) override {
    delete desc;
    ++localDescriptions;
  }
  void CreateOffer(engine::CreateSessionDescriptionObserver* o, const RTCOfferAnswerOptions&) override {
    created.emplace_back(o);
  }
  void CreateAnswer(engine::CreateSessionDescriptionObserver* o, const RTCOfferAnswerOptions&) override {
    created.emplace_back(o);
  }
  bool AddIceCandidate(const engine::IceCandidateInterface*) override { return false; }
  engine::RTCErrorOr<engine::scoped_refptr<engine::RtpSenderInterface>> AddTrack(
      engine::scoped_refptr<engine::VideoTrackInterface>, const std::vector<std::string>&) override {
    return engine::RTCError::Error("fake");
  }
  engine::RTCError SetBitrate(const BitrateSettings&) override { return engine::RTCError::OK(); }
  engine::RTCErrorOr<engine::scoped_refptr<engine::DataChannelInterface>> CreateDataChannelOrError(
      const std::string&, const engine::DataChannelInit*) override {
    return engine::RTCError::Error("fake");
  }
  void Close() override {
    if (onClose) onClose();
  }

  // Counted references keep each observer alive until the test answers it, even if the caller has
  // dropped its own.
  std::vector<engine::scoped_refptr<engine::CreateSessionDescriptionObserver>> created;
  int localDescriptions = 0;
  std::function<void()> onClose;
};

}  // namespace corvel::remote::testing
