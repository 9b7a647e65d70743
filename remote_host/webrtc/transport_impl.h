// Everything behind the transport facade: the peer connection, its observers,
// the desktop track and the control channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "description_observers.h"
#include "engine/peer_connection.h"
#include "frame_geometry_transformer.h"
#include "screen_track_source.h"
#include "transport.h"

namespace corvel::remote {

inline constexpr char kControlChannelLabel[] = "corvel-control";
inline constexpr std::size_t kMaxSendText = 4096;
// Frames waiting in the encoder's queue (three) and the one it encodes.
inline constexpr std::size_t kFrameBuffersKept = 4;

TransportState MapPeerConnectionState(engine::PeerConnectionInterface::PeerConnectionState state);
TransportProtocolType MapTransportProtocol(const std::string& protocol);
// The index after "sdpMLineIndex": optional '-', decimal digits, 32-bit.
std::optional<std::int32_t> ScanMLineIndex(const std::string& payload);
std::string SessionDescriptionPayload(const std::string& type, const std::string& sdp);
std::string IceCandidatePayload(const std::string& mid, std::int32_t index, const std::string& candidate);

class LibWebRtcTransport::Impl : public engine::PeerConnectionObserver,
                                 public engine::DataChannelObserver,
                                 public engine::VideoSinkInterface<engine::VideoFrame> {
 public:
  Impl() = default;
  ~Impl() override;

  bool Start(const TransportConfig& config, SignalCallback signalCallback);
  bool ApplyRemoteSignal(const std::string& kind, const std::string& payload);
  bool PushFrame(const std::uint8_t* pixels, std::size_t length, std::uint32_t width, std::uint32_t height,
                 std::uint32_t stride, std::int64_t captureTimeUs);
  bool Send(const std::string& text);
  void SetMessageCallback(MessageCallback callback);
  void SetFrameCallback(FrameCallback callback);
  void Stop();
  TransportState State() const { return currentState; }
  TransportConnectionType ConnectionType() const { return currentConnectionType; }
  TransportProtocolType TransportProtocol() const { return currentTransportProtocol; }

  // engine::PeerConnectionObserver
  void OnDataChannel(engine::scoped_refptr<engine::DataChannelInterface> channel) override;
  void OnConnectionChange(engine::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(engine::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const engine::IceCandidateInterface* candidate) override;
  void OnIceSelectedCandidatePairChanged(const engine::CandidatePairChangeEvent& event) override;
  void OnTrack(engine::scoped_refptr<engine::RtpTransceiverInterface> transceiver) override;
  // engine::DataChannelObserver
  void OnMessage(const engine::DataBuffer& buffer) override;
  bool IsOkToCallOnTheNetworkThread() override { return false; }
  // engine::VideoSinkInterface
  void OnFrame(const engine::VideoFrame& frame) override;

  // Negotiation; the signalling thread calls these through the observers.
  engine::scoped_refptr<CreateDescriptionObserver> DescriptionCreated();
  void CreateOffer(bool receiveVideo);
  void CreateAnswer();
  void SetLocalDescription(engine::SessionDescriptionInterface* desc);
  void OnRemoteDescriptionSet(bool offer, bool ok, const std::string& error);
  bool AddRemoteCandidate(const std::string& payload);
  bool DrainPendingCandidates();
  void EmitSignal(const std::string& kind, const std::string& payload);

  // In-flight protocol: false when stopping (the notification is dropped).
  bool EnterCallback();
  void LeaveCallback();

  std::unique_ptr<engine::Thread> signalingThread;
  engine::scoped_refptr<engine::PeerConnectionFactoryInterface> factory;
  engine::scoped_refptr<engine::PeerConnectionInterface> peerConnection;
  engine::scoped_refptr<engine::DataChannelInterface> controlChannel;
  engine::scoped_refptr<ScreenTrackSource> trackSource;
  engine::scoped_refptr<FrameGeometryTransformer> geometryTransformer;
  engine::scoped_refptr<engine::VideoTrackInterface> remoteVideoTrack;
  // Desktop frames' I420 buffers, reused once the encoder let go; main thread.
  engine::VideoFrameBufferPool framePool{kFrameBuffersKept};
  std::atomic<TransportState> currentState{TransportState::DISCONNECTED};
  std::atomic<TransportConnectionType> currentConnectionType{TransportConnectionType::UNKNOWN};
  std::atomic<TransportProtocolType> currentTransportProtocol{TransportProtocolType::UNKNOWN};
  std::mutex channelMutex;
  std::mutex pendingMutex;
  std::vector<std::string> pendingCandidates;
  // Set, with pendingCandidates taken, once the remote description is in
  // place: deciding to queue and draining happen under one mutex, so no
  // candidate lands in the queue after its drain.
  bool remoteDescriptionApplied = false;
  std::mutex callbackMutex;
  std::mutex inflightMutex;
  std::condition_variable inflightIdle;
  std::int32_t inflightCount = 0;
  bool stopping = true;
  SignalCallback signalCallback;
  MessageCallback messageCallback;
  FrameCallback frameCallback;
  bool networkStarted = false;
};

// Every notification runs inside the in-flight protocol, so Stop waits for
// the ones already running and the ones arriving later do nothing.
class Inflight {
 public:
  explicit Inflight(LibWebRtcTransport::Impl& impl) : impl_(impl), entered_(impl.EnterCallback()) {}
  ~Inflight() {
    if (entered_) impl_.LeaveCallback();
  }
  explicit operator bool() const { return entered_; }

 private:
  LibWebRtcTransport::Impl& impl_;
  bool entered_;
};

}  // namespace corvel::remote
