// The transport of a build without the WebRTC engine: it never starts, so
// the session fails with the coordinator's text for a transport that cannot.
#include "transport.h"

#include <atomic>

namespace corvel::remote {

class LibWebRtcTransport::Impl {
 public:
  std::atomic<TransportState> state{TransportState::DISCONNECTED};
};

LibWebRtcTransport::LibWebRtcTransport() : impl_(std::make_unique<Impl>()) {}
LibWebRtcTransport::~LibWebRtcTransport() = default;

bool LibWebRtcTransport::Start(const TransportConfig&, SignalCallback) {
  impl_->state = TransportState::FAILED;
  return false;
}
bool LibWebRtcTransport::ApplyRemoteSignal(const std::string&, const std::string&) { return false; }
bool LibWebRtcTransport::PushFrame(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::int64_t) {
  return false;
}
bool LibWebRtcTransport::Send(const std::string&) { return false; }
void LibWebRtcTransport::SetMessageCallback(MessageCallback) {}
void LibWebRtcTransport::SetFrameCallback(FrameCallback) {}
void LibWebRtcTransport::Stop() { impl_->state = TransportState::DISCONNECTED; }
TransportState LibWebRtcTransport::State() const { return impl_->state; }
TransportConnectionType LibWebRtcTransport::ConnectionType() const {
  return TransportConnectionType::UNKNOWN;
}
TransportProtocolType LibWebRtcTransport::TransportProtocol() const {
  return TransportProtocolType::UNKNOWN;
}

}  // namespace corvel::remote
