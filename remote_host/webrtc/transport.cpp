// The facade, start and stop, frames and texts.
#include <libyuv.h>

#include <corvel/json.h>

#include "network_startup.h"
#include "transport_impl.h"
#include "video_codec_factories.h"

namespace corvel::remote {

using engine::PeerConnectionInterface;

LibWebRtcTransport::LibWebRtcTransport() : impl_(std::make_unique<Impl>()) {}
LibWebRtcTransport::~LibWebRtcTransport() = default;
bool LibWebRtcTransport::Start(const TransportConfig& config, SignalCallback signalCallback) {
  return impl_->Start(config, std::move(signalCallback));
}
bool LibWebRtcTransport::ApplyRemoteSignal(const std::string& kind, const std::string& payload) {
  return impl_->ApplyRemoteSignal(kind, payload);
}
bool LibWebRtcTransport::PushFrame(const std::uint8_t* pixels, std::size_t length, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t stride, std::int64_t captureTimeUs) {
  return impl_->PushFrame(pixels, length, width, height, stride, captureTimeUs);
}
bool LibWebRtcTransport::Send(const std::string& text) { return impl_->Send(text); }
void LibWebRtcTransport::SetMessageCallback(MessageCallback callback) { impl_->SetMessageCallback(std::move(callback)); }
void LibWebRtcTransport::SetFrameCallback(FrameCallback callback) { impl_->SetFrameCallback(std::move(callback)); }
void LibWebRtcTransport::Stop() { impl_->Stop(); }
TransportState LibWebRtcTransport::State() const { return impl_->State(); }
TransportConnectionType LibWebRtcTransport::ConnectionType() const { return impl_->ConnectionType(); }
TransportProtocolType LibWebRtcTransport::TransportProtocol() const { return impl_->TransportProtocol(); }

LibWebRtcTransport::Impl::~Impl() = default;

void LibWebRtcTransport::Impl::SetMessageCallback(MessageCallback callback) {
  MessageCallback old;
  std::lock_guard<std::mutex> lock(callbackMutex);
  old = std::move(messageCallback);
  messageCallback = std::move(callback);
}

void LibWebRtcTransport::Impl::SetFrameCallback(FrameCallback callback) {
  FrameCallback old;
  std::lock_guard<std::mutex> lock(callbackMutex);
  old = std::move(frameCallback);
  frameCallback = std::move(callback);
}

bool LibWebRtcTransport::Impl::Start(const TransportConfig& config, SignalCallback callback) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(inflightMutex);
    stopping = false;
  }
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    signalCallback = std::move(callback);
  }
  currentState = TransportState::CONNECTING;
  currentConnectionType = TransportConnectionType::UNKNOWN;
  currentTransportProtocol = TransportProtocolType::UNKNOWN;
  auto fail = [this] {
    currentState = TransportState::FAILED;
    return false;
  };

  if (!NetworkStartup::Acquire()) return fail();
  networkStarted = true;

  signalingThread = engine::Thread::CreateWithSocketServer();
  if (!signalingThread || !signalingThread->Start()) return fail();

  engine::PeerConnectionFactoryDependencies deps;
  deps.signaling_thread = signalingThread.get();
  deps.env = std::make_unique<engine::Environment>(engine::CreateEnvironment());
  deps.video_encoder_factory = std::make_unique<HostVideoEncoderFactory>();
  deps.video_decoder_factory = std::make_unique<HostVideoDecoderFactory>();
  engine::EnableMedia(deps);
  factory = engine::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory) return fail();

  PeerConnectionInterface::RTCConfiguration rtcConfig;
  rtcConfig.sdp_semantics = PeerConnectionInterface::SdpSemantics::kUnifiedPlan;
  for (const auto& server : config.iceServers) {
    PeerConnectionInterface::IceServer ice;
    ice.urls = server.urls;
    ice.username = server.username;
    ice.password = server.credential;
    rtcConfig.servers.push_back(std::move(ice));
  }
  auto created = factory->CreatePeerConnectionOrError(rtcConfig, engine::PeerConnectionDependencies(this));
  if (!created.ok()) return fail();
  peerConnection = created.MoveValue();

  if (config.sendScreen) {
    trackSource = ScreenTrackSource::Create();
    auto track = factory->CreateVideoTrack(trackSource, "corvel-desktop");
    track->set_content_hint(engine::VideoTrackInterface::ContentHint::kText);
    auto sender = peerConnection->AddTrack(track, {"corvel-screen"});
    if (!sender.ok()) return fail();
    auto rtpSender = sender.MoveValue();
    geometryTransformer = FrameGeometryTransformer::Create();
    rtpSender->SetFrameTransformer(geometryTransformer);
    auto parameters = rtpSender->GetParameters();
    parameters.degradation_preference = engine::DegradationPreference::MAINTAIN_RESOLUTION;
    for (auto& encoding : parameters.encodings) {
      encoding.bitrate_priority = 4.0;
      encoding.max_bitrate_bps = 12000000;
      encoding.min_bitrate_bps = 800000;
      encoding.max_framerate = 15.0;
      encoding.scale_resolution_down_by = 1.0;
    }
    if (!rtpSender->SetParameters(parameters).ok()) return fail();
    PeerConnectionInterface::BitrateSettings bitrate;
    bitrate.min_bitrate_bps = 500000;
    bitrate.start_bitrate_bps = 4000000;
    bitrate.max_bitrate_bps = 12000000;
    if (!peerConnection->SetBitrate(bitrate).ok()) return fail();
  }

  if (config.createControlChannel) {
    engine::DataChannelInit init;
    auto channel = peerConnection->CreateDataChannelOrError(kControlChannelLabel, &init);
    if (!channel.ok()) return fail();
    auto created_channel = channel.MoveValue();
    created_channel->RegisterObserver(this);
    engine::scoped_refptr<engine::DataChannelInterface> previous;
    {
      std::lock_guard<std::mutex> lock(channelMutex);
      previous = std::move(controlChannel);
      controlChannel = created_channel;
    }
    // The host's own channel carries FRAME_GEOMETRY too; without it every
    // frame with geometry would be discarded.
    if (geometryTransformer) geometryTransformer->SetDataChannel(created_channel);
    CreateOffer(!config.sendScreen);
  }
  return true;
}

void LibWebRtcTransport::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(inflightMutex);
    stopping = true;
  }
  engine::scoped_refptr<engine::DataChannelInterface> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex);
    channel = std::move(controlChannel);
    controlChannel = nullptr;
  }
  if (channel) {
    channel->UnregisterObserver();
    channel->Close();
    channel = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingCandidates.clear();
    remoteDescriptionApplied = false;
  }
  {
    std::unique_lock<std::mutex> lock(inflightMutex);
    inflightIdle.wait(lock, [this] { return inflightCount == 0; });
  }
  // OnTrack writes the track inside the in-flight protocol: read it only now.
  if (remoteVideoTrack) {
    remoteVideoTrack->RemoveSink(this);
    remoteVideoTrack = nullptr;
  }
  trackSource = nullptr;
  framePool.Release();
  if (peerConnection) peerConnection->Close();  // the pipeline goes down here, on this thread
  peerConnection = nullptr;
  if (geometryTransformer) geometryTransformer->SetDataChannel(nullptr);
  geometryTransformer = nullptr;
  factory = nullptr;
  if (signalingThread) signalingThread->Stop();
  signalingThread.reset();
  // A channel or track handed over while the connection closed is not kept.
  {
    std::lock_guard<std::mutex> lock(channelMutex);
    channel = std::move(controlChannel);
    controlChannel = nullptr;
  }
  if (channel) channel->UnregisterObserver();
  channel = nullptr;
  if (remoteVideoTrack) remoteVideoTrack->RemoveSink(this);
  remoteVideoTrack = nullptr;

  currentState = TransportState::DISCONNECTED;
  currentConnectionType = TransportConnectionType::UNKNOWN;
  currentTransportProtocol = TransportProtocolType::UNKNOWN;
  if (networkStarted) {
    NetworkStartup::Release();
    networkStarted = false;
  }
}

bool LibWebRtcTransport::Impl::PushFrame(const std::uint8_t* pixels, std::size_t length, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride, std::int64_t captureTimeUs) {
  if (static_cast<std::uint64_t>(stride) < 4ull * width || width == 0 || height == 0 || !trackSource || !pixels ||
      static_cast<std::uint64_t>(length) < static_cast<std::uint64_t>(height) * stride)
    return false;
  // libyuv takes sizes and strides as int.
  if (4ull * width > INT32_MAX || height > INT32_MAX || stride > INT32_MAX) return false;
  // With every kept buffer still queued at the encoder, this frame gets one
  // of its own.
  auto buffer = framePool.CreateI420Buffer(static_cast<int>(width), static_cast<int>(height));
  if (!buffer) buffer = engine::I420Buffer::Create(static_cast<int>(width), static_cast<int>(height));
  if (!buffer) return false;
  if (libyuv::ARGBToI420(pixels, static_cast<int>(stride), buffer->MutableDataY(), buffer->StrideY(),
                         buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(),
                         static_cast<int>(width), static_cast<int>(height)) != 0)
    return false;
  std::int64_t ntpMs = captureTimeUs / 1000;
  auto frame = engine::VideoFrame::Builder()
                   .set_video_frame_buffer(buffer)
                   .set_timestamp_us(captureTimeUs)
                   .set_ntp_time_ms(ntpMs)
                   .set_presentation_timestamp_us(captureTimeUs)
                   .set_rotation(engine::kVideoRotation_0)
                   .build();
  trackSource->broadcaster().OnFrame(frame);
  return true;
}

bool LibWebRtcTransport::Impl::Send(const std::string& text) {
  if (text.empty() || text.size() > kMaxSendText) return false;
  if (geometryTransformer && JsonFindString(text, "type") == std::optional<std::string>("FRAME_GEOMETRY")) {
    const std::int64_t revision = JsonFindNumber(text, "revision").value_or(0);
    const auto rtp = JsonFindNumber(text, "rtp");
    if (revision <= 0 || !rtp || *rtp < 0 || *rtp >= (std::int64_t{1} << 32)) return false;
    geometryTransformer->QueueGeometry(static_cast<std::uint32_t>(*rtp), revision);
    return true;
  }
  engine::scoped_refptr<engine::DataChannelInterface> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex);
    channel = controlChannel;
  }
  if (!channel || channel->state() != engine::DataChannelInterface::kOpen) return false;
  return channel->Send(engine::DataBuffer(text, false));
}

}  // namespace corvel::remote
