// Offers, answers and candidates.
#include <corvel/json.h>

#include "description_observers.h"
#include "transport_impl.h"

namespace corvel::remote {

std::string SessionDescriptionPayload(const std::string& type, const std::string& sdp) {
  return "{\"type\":\"" + JsonEscape(type) + "\",\"sdp\":\"" + JsonEscape(sdp) + "\"}";
}

std::string IceCandidatePayload(const std::string& mid, std::int32_t index, const std::string& candidate) {
  return "{\"sdpMid\":\"" + JsonEscape(mid) + "\",\"sdpMLineIndex\":" + std::to_string(index) + ",\"candidate\":\"" +
         JsonEscape(candidate) + "\"}";
}

std::optional<std::int32_t> ScanMLineIndex(const std::string& payload) {
  static const std::string kKey = "\"sdpMLineIndex\"";
  auto pos = payload.find(kKey);
  if (pos == std::string::npos) return std::nullopt;
  pos = payload.find(':', pos + kKey.size());
  if (pos == std::string::npos) return std::nullopt;
  ++pos;
  while (pos < payload.size() && (payload[pos] == ' ' || payload[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < payload.size() && payload[pos] == '-') {
    negative = true;
    ++pos;
  }
  std::int64_t value = 0;
  bool digit = false;
  for (; pos < payload.size() && payload[pos] >= '0' && payload[pos] <= '9'; ++pos) {
    digit = true;
    value = value * 10 + (payload[pos] - '0');
    if (value > (std::int64_t{1} << 31)) return std::nullopt;
  }
  if (!digit) return std::nullopt;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool LibWebRtcTransport::Impl::ApplyRemoteSignal(const std::string& kind, const std::string& payload) {
  if (!peerConnection) return false;
  if (kind == "ICE_COMPLETE") return true;
  if (kind == "ICE") {
    {
      std::lock_guard<std::mutex> lock(pendingMutex);
      if (!remoteDescriptionApplied) {
        pendingCandidates.push_back(payload);
        return true;
      }
    }
    return AddRemoteCandidate(payload);
  }
  if (kind == "OFFER" || kind == "ANSWER") {
    const auto type = JsonFindString(payload, "type");
    const auto sdp = JsonFindString(payload, "sdp");
    if (!type || !sdp) return false;
    const auto sdpType = engine::SdpTypeFromString(*type);
    if (!sdpType) return false;
    auto desc = engine::CreateSessionDescription(*sdpType, *sdp);
    if (!desc) return false;
    const bool offer = *sdpType == engine::SdpType::kOffer;
    auto observer = SetDescriptionObserver::Create(
        [this, offer](bool ok, const std::string& error) { OnRemoteDescriptionSet(offer, ok, error); });
    peerConnection->SetRemoteDescription(observer.get(), desc.release());
    return true;
  }
  return false;
}

void LibWebRtcTransport::Impl::OnRemoteDescriptionSet(bool offer, bool ok, const std::string&) {
  Inflight inflight(*this);
  if (!inflight) return;
  if (!ok) {
    currentState = TransportState::FAILED;
  } else if (!DrainPendingCandidates()) {
    currentState = TransportState::FAILED;
  } else if (offer) {
    CreateAnswer();
  }
}

bool LibWebRtcTransport::Impl::DrainPendingCandidates() {
  std::vector<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    taken.swap(pendingCandidates);
    remoteDescriptionApplied = true;
  }
  for (const auto& payload : taken)
    if (!AddRemoteCandidate(payload)) return false;
  return true;
}

bool LibWebRtcTransport::Impl::AddRemoteCandidate(const std::string& payload) {
  const auto mid = JsonFindString(payload, "sdpMid");
  const auto index = ScanMLineIndex(payload);
  const auto candidate = JsonFindString(payload, "candidate");
  // An empty candidate marks the end of the viewer's candidates, like
  // ICE_COMPLETE; refusing it would end the session.
  if (candidate && candidate->empty()) return true;
  if (!mid || !index || !candidate) return false;
  auto parsed = engine::CreateIceCandidate(*mid, *index, *candidate);
  if (!parsed) return false;
  auto pc = peerConnection;
  if (!pc || !pc->AddIceCandidate(parsed.get())) return false;
  return true;
}

// The result arrives on the signalling thread, possibly while Stop releases
// the connection: both callables run inside the in-flight protocol, so Stop
// waits for one that has begun and a later one does nothing.
engine::scoped_refptr<CreateDescriptionObserver> LibWebRtcTransport::Impl::DescriptionCreated() {
  return CreateDescriptionObserver::Create(
      [this](engine::SessionDescriptionInterface* raw) {
        std::unique_ptr<engine::SessionDescriptionInterface> desc(raw);
        Inflight inflight(*this);
        if (inflight) SetLocalDescription(desc.release());
      },
      [this](const std::string&) {
        Inflight inflight(*this);
        if (inflight) currentState = TransportState::FAILED;
      });
}

void LibWebRtcTransport::Impl::CreateOffer(bool receiveVideo) {
  if (!peerConnection) return;
  engine::PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.offer_to_receive_audio = 0;
  if (receiveVideo) options.offer_to_receive_video = 1;
  peerConnection->CreateOffer(DescriptionCreated().get(), options);
}

void LibWebRtcTransport::Impl::CreateAnswer() {
  if (!peerConnection) return;
  peerConnection->CreateAnswer(DescriptionCreated().get(), engine::PeerConnectionInterface::RTCOfferAnswerOptions());
}

void LibWebRtcTransport::Impl::SetLocalDescription(engine::SessionDescriptionInterface* raw) {
  std::unique_ptr<engine::SessionDescriptionInterface> desc(raw);
  if (!desc) return;
  if (!peerConnection) return;
  std::string sdp;
  desc->ToString(&sdp);
  const std::string payload = sdp.empty() ? std::string() : SessionDescriptionPayload(desc->type(), sdp);
  const std::string kind = desc->GetType() == engine::SdpType::kOffer ? "OFFER" : "ANSWER";
  auto observer = SetDescriptionObserver::Create([this, kind, payload](bool ok, const std::string&) {
    Inflight inflight(*this);
    if (!inflight) return;
    if (ok)
      EmitSignal(kind, payload);
    else
      currentState = TransportState::FAILED;
  });
  peerConnection->SetLocalDescription(observer.get(), desc.release());
}

void LibWebRtcTransport::Impl::EmitSignal(const std::string& kind, const std::string& payload) {
  SignalCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    callback = signalCallback;
  }
  if (callback) callback(kind, payload);
}

}  // namespace corvel::remote
