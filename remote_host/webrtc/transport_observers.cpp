// What the peer connection and the control channel report.
#include <libyuv.h>

#include "transport_impl.h"

namespace corvel::remote {

using PCS = engine::PeerConnectionInterface::PeerConnectionState;

TransportState MapPeerConnectionState(PCS state) {
  switch (state) {
    case PCS::kNew:
    case PCS::kConnecting: return TransportState::CONNECTING;
    case PCS::kConnected: return TransportState::CONNECTED;
    case PCS::kFailed: return TransportState::FAILED;
    case PCS::kDisconnected:
    case PCS::kClosed: return TransportState::DISCONNECTED;
  }
  return TransportState::DISCONNECTED;
}

TransportProtocolType MapTransportProtocol(const std::string& protocol) {
  if (protocol == "udp") return TransportProtocolType::UDP;
  if (protocol == "tcp") return TransportProtocolType::TCP;
  if (protocol == "tls" || protocol == "ssltcp") return TransportProtocolType::TLS;
  return TransportProtocolType::UNKNOWN;
}

bool LibWebRtcTransport::Impl::EnterCallback() {
  std::lock_guard<std::mutex> lock(inflightMutex);
  if (stopping) return false;
  ++inflightCount;
  return true;
}

void LibWebRtcTransport::Impl::LeaveCallback() {
  std::lock_guard<std::mutex> lock(inflightMutex);
  if (inflightCount > 0) --inflightCount;
  if (inflightCount == 0) inflightIdle.notify_all();
}

void LibWebRtcTransport::Impl::OnDataChannel(engine::scoped_refptr<engine::DataChannelInterface> channel) {
  Inflight inflight(*this);
  if (!inflight || !channel) return;
  if (channel->label() != kControlChannelLabel) return;
  if (geometryTransformer) geometryTransformer->SetDataChannel(channel);
  channel->RegisterObserver(this);
  engine::scoped_refptr<engine::DataChannelInterface> previous;
  {
    std::lock_guard<std::mutex> lock(channelMutex);
    previous = std::move(controlChannel);
    controlChannel = channel;
  }
  if (previous) previous->UnregisterObserver();
}

void LibWebRtcTransport::Impl::OnConnectionChange(PCS state) {
  Inflight inflight(*this);
  if (!inflight) return;
  currentState = MapPeerConnectionState(state);
}

void LibWebRtcTransport::Impl::OnIceGatheringChange(engine::PeerConnectionInterface::IceGatheringState state) {
  Inflight inflight(*this);
  if (!inflight) return;
  if (state == engine::PeerConnectionInterface::kIceGatheringComplete) EmitSignal("ICE_COMPLETE", "{}");
}

void LibWebRtcTransport::Impl::OnIceCandidate(const engine::IceCandidateInterface* candidate) {
  Inflight inflight(*this);
  if (!inflight || !candidate) return;
  std::string text;
  candidate->ToString(&text);
  EmitSignal("ICE", IceCandidatePayload(candidate->sdp_mid(), candidate->sdp_mline_index(), text));
}

void LibWebRtcTransport::Impl::OnIceSelectedCandidatePairChanged(const engine::CandidatePairChangeEvent& event) {
  Inflight inflight(*this);
  if (!inflight) return;
  const auto& pair = event.selected_candidate_pair;
  currentConnectionType = pair.local_candidate().is_relay() || pair.remote_candidate().is_relay()
                              ? TransportConnectionType::TURN
                              : TransportConnectionType::DIRECT;
  // The host's own leg: to its TURN server when it relays (unknown when the
  // engine could not tell), else to the peer.
  const auto& local = pair.local_candidate();
  currentTransportProtocol = MapTransportProtocol(local.is_relay() ? local.relay_protocol : local.protocol);
}

void LibWebRtcTransport::Impl::OnTrack(engine::scoped_refptr<engine::RtpTransceiverInterface> transceiver) {
  Inflight inflight(*this);
  if (!inflight || !transceiver) return;
  auto receiver = transceiver->receiver();
  if (!receiver) return;
  auto track = receiver->track();
  if (!track || track->kind() != engine::MediaStreamTrackInterface::kVideoKind) return;
  if (remoteVideoTrack) remoteVideoTrack->RemoveSink(this);
  remoteVideoTrack = static_cast<engine::VideoTrackInterface*>(track.get());
  engine::VideoSinkWants wants;
  wants.rotation_applied = true;
  remoteVideoTrack->AddOrUpdateSink(this, wants);
}

void LibWebRtcTransport::Impl::OnMessage(const engine::DataBuffer& buffer) {
  if (buffer.binary) return;
  Inflight inflight(*this);
  if (!inflight) return;
  MessageCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    callback = messageCallback;
  }
  if (callback) callback(buffer.data);
}

void LibWebRtcTransport::Impl::OnFrame(const engine::VideoFrame& frame) {
  Inflight inflight(*this);
  if (!inflight) return;
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    callback = frameCallback;
  }
  if (!callback) return;
  const auto& buffer = frame.video_frame_buffer();
  if (!buffer) return;
  const int width = buffer->width(), height = buffer->height();
  if (width < 2 || width > 16383 || height < 2 || height > 16383 ||
      static_cast<std::int64_t>(width) * height > 16777216)
    return;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0);
  if (libyuv::I420ToARGB(buffer->DataY(), buffer->StrideY(), buffer->DataU(), buffer->StrideU(), buffer->DataV(),
                         buffer->StrideV(), pixels.data(), width * 4, width, height) != 0)
    return;
  callback(std::move(pixels), width, height, width * 4, frame.rtp_timestamp());
}

}  // namespace corvel::remote
