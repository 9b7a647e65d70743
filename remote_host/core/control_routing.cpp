#include "core/control_routing.h"

#include "corvel/json.h"

namespace corvel::remote {

void ControlMessageQueue::Enqueue(const std::string& text) {
    if (text.empty() || text.size() > kMaxControlMessageBytes) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.size() >= kControlQueueLimit) {
        messages_.clear();
        overflowed_ = true;
    }
    messages_.push_back(text);
}

bool ControlMessageQueue::TakeAll(std::vector<std::string>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(messages_);
    messages_.clear();
    const bool overflowed = overflowed_;
    overflowed_ = false;
    return overflowed;
}

bool SequenceGate::Admit(std::optional<std::int64_t> sequence, bool release) {
    if (!sequence) return false;
    if (*sequence > last_) {
        last_ = *sequence;
        return true;
    }
    return release;
}

RoutedMessage RouteControlMessage(std::string_view text, SequenceGate& gate, bool protocol2,
                                  std::int64_t layoutRevision) {
    RoutedMessage out;
    const std::string type = JsonFindString(text, "type").value_or("");
    const bool release = IsReleaseMessage(text);
    const std::int64_t before = gate.Last();
    if (!gate.Admit(JsonFindNumber(text, "sequence"), release)) return out;
    out.refreshesWatchdog = gate.Last() != before;
    out.release = release;

    if (type == "RELEASE_ALL") {
        out.route = ControlRoute::ReleaseAll;
    } else if (type == "INPUT_HEARTBEAT") {
        out.route = ControlRoute::Nothing;
    } else if (type == "DISPLAY_HELLO") {
        out.route = JsonFindNumber(text, "protocol") == 2 ? ControlRoute::DisplayHello : ControlRoute::Nothing;
    } else if (type == "SELECT_DISPLAY" && protocol2) {
        out.route = ControlRoute::SelectDisplay;
    } else if (protocol2 && !out.release && JsonFindNumber(text, "revision").value_or(0) != layoutRevision) {
        out.route = ControlRoute::StaleRevision;
    } else {
        out.route = ControlRoute::Input;
    }
    return out;
}

std::string CaptureStatusMessage(std::string_view error) {
    return "{\"type\":\"CAPTURE_STATUS\",\"error\":\"" + JsonEscape(error) + "\"}";
}

std::string DisplayErrorMessage(std::string_view error) {
    return "{\"type\":\"DISPLAY_ERROR\",\"error\":\"" + JsonEscape(error) + "\"}";
}

}  // namespace corvel::remote
