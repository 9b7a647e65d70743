// Session descriptions and candidates as text.
#include <gst/sdp/sdp.h>

#include <cctype>
#include <sstream>

#include "engine/peer_connection.h"

namespace corvel::remote::engine {

namespace {

class TextSessionDescription : public SessionDescriptionInterface {
 public:
  TextSessionDescription(SdpType type, std::string sdp) : type_(type), sdp_(std::move(sdp)) {}
  SdpType GetType() const override { return type_; }
  bool ToString(std::string* out) const override {
    *out = sdp_;
    return true;
  }
  std::unique_ptr<SessionDescriptionInterface> Clone() const override {
    return std::make_unique<TextSessionDescription>(type_, sdp_);
  }

 private:
  SdpType type_;
  std::string sdp_;
};

// Every line "<letter>=...", the first "v=0", at least the origin line.
bool LooksLikeSdp(const std::string& sdp) {
  std::istringstream lines(sdp);
  std::string line;
  bool first = true, origin = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() < 2 || !std::islower(static_cast<unsigned char>(line[0])) || line[1] != '=') return false;
    if (first && line != "v=0") return false;
    if (line[0] == 'o') origin = true;
    first = false;
  }
  return !first && origin;
}

class ParsedIceCandidate : public IceCandidateInterface {
 public:
  ParsedIceCandidate(std::string mid, int index, std::string text)
      : mid_(std::move(mid)), index_(index), text_(std::move(text)) {}
  std::string sdp_mid() const override { return mid_; }
  int sdp_mline_index() const override { return index_; }
  bool ToString(std::string* out) const override {
    *out = text_;
    return true;
  }

 private:
  std::string mid_;
  int index_;
  std::string text_;
};

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool EqualsNoCase(const std::string& a, const char* b) { return g_ascii_strcasecmp(a.c_str(), b) == 0; }

}  // namespace

std::unique_ptr<SessionDescriptionInterface> MakeSessionDescription(SdpType type, std::string sdp) {
  return std::make_unique<TextSessionDescription>(type, std::move(sdp));
}

std::unique_ptr<IceCandidateInterface> MakeIceCandidate(std::string mid, int index, std::string text) {
  return std::make_unique<ParsedIceCandidate>(std::move(mid), index, std::move(text));
}

const char* SdpTypeToString(SdpType type) {
  switch (type) {
    case SdpType::kOffer: return "offer";
    case SdpType::kPrAnswer: return "pranswer";
    case SdpType::kAnswer: return "answer";
    case SdpType::kRollback: return "rollback";
  }
  return "";
}

std::optional<SdpType> SdpTypeFromString(const std::string& text) {
  if (text == "offer") return SdpType::kOffer;
  if (text == "pranswer") return SdpType::kPrAnswer;
  if (text == "answer") return SdpType::kAnswer;
  if (text == "rollback") return SdpType::kRollback;
  return std::nullopt;
}

std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(SdpType type, const std::string& sdp) {
  if (type == SdpType::kRollback) return MakeSessionDescription(type, sdp);
  if (!LooksLikeSdp(sdp)) return nullptr;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new(&message) != GST_SDP_OK) return nullptr;
  const bool ok = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                               static_cast<guint>(sdp.size()), message) == GST_SDP_OK;
  gst_sdp_message_free(message);
  if (!ok) return nullptr;
  return MakeSessionDescription(type, sdp);
}

// candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid, int sdp_mline_index,
                                                          const std::string& sdp) {
  std::string text = sdp;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  if (text.rfind("candidate:", 0) != 0) return nullptr;
  std::istringstream fields(text.substr(10));
  std::string foundation, component, transport, priority, address, port, typ, type;
  if (!(fields >> foundation >> component >> transport >> priority >> address >> port >> typ >> type))
    return nullptr;
  if (!AllDigits(component) || !AllDigits(priority) || !AllDigits(port)) return nullptr;
  // Five digits at most before converting: ten would overflow a 32-bit unsigned long.
  if (port.size() > 5 || std::stoul(port) > 65535) return nullptr;
  if (!EqualsNoCase(transport, "udp") && !EqualsNoCase(transport, "tcp")) return nullptr;
  if (typ != "typ") return nullptr;
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return nullptr;
  return MakeIceCandidate(sdp_mid, sdp_mline_index, text);
}

}  // namespace corvel::remote::engine
