#include "core/signal_text.h"

#include "corvel/json.h"

namespace corvel::remote {

std::optional<std::size_t> BalancedSpanEnd(std::string_view text, std::size_t start) {
    if (start >= text.size()) return std::nullopt;
    const char open = text[start];
    if (open != '[' && open != '{') return std::nullopt;
    const char close = open == '[' ? ']' : '}';
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == open) {
            ++depth;
        } else if (c == close) {
            if (depth == 1) return i + 1;
            --depth;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> SplitJsonArray(std::string_view arrayText) {
    std::vector<std::string_view> elements;
    if (arrayText.size() < 3 || arrayText.front() != '[') return elements;
    std::size_t at = 1;
    while (arrayText.size() - at > 1) {
        const std::size_t open = arrayText.find('{', at);
        if (open == std::string_view::npos) break;
        const auto end = BalancedSpanEnd(arrayText, open);
        if (!end) break;
        elements.push_back(arrayText.substr(open, *end - open));
        at = *end;
    }
    return elements;
}

namespace {

// The value of `key` when it is an array or object that closes.
std::optional<std::string_view> FindSpan(std::string_view text, std::string_view key, char open) {
    const auto pos = JsonFindValue(text, key);
    if (!pos || *pos >= text.size() || text[*pos] != open) return std::nullopt;
    const auto end = BalancedSpanEnd(text, *pos);
    if (!end) return std::nullopt;
    return text.substr(*pos, *end - *pos);
}

// Each string entry of a "urls" array, decoded as the JSON helper decodes it.
std::vector<std::string> ReadUrls(std::string_view span) {
    std::vector<std::string> urls;
    std::size_t i = 1;
    while (i < span.size()) {
        const std::size_t open = span.find('"', i);
        if (open == std::string_view::npos) break;
        std::size_t close = open + 1;
        bool escaped = false;
        for (; close < span.size(); ++close) {
            if (escaped) {
                escaped = false;
            } else if (span[close] == '\\') {
                escaped = true;
            } else if (span[close] == '"') {
                break;
            }
        }
        const std::size_t stop = close < span.size() ? close : span.size() - 1;
        std::string wrapped = "{\"value\":";
        wrapped.append(span.substr(open, stop - open + 1));
        wrapped.push_back('}');
        if (auto url = JsonFindString(wrapped, "value")) urls.push_back(std::move(*url));
        i = stop + 1;
    }
    return urls;
}

}  // namespace

std::vector<IceServerConfig> ParseIceServers(std::string_view body) {
    std::vector<IceServerConfig> servers;
    const auto array = FindSpan(body, "iceServers", '[');
    if (!array) return servers;
    for (std::string_view element : SplitJsonArray(*array)) {
        IceServerConfig server;
        if (const auto urls = FindSpan(element, "urls", '['); urls && urls->size() >= 2) {
            server.urls = ReadUrls(*urls);
        }
        server.username = JsonFindString(element, "username").value_or("");
        server.credential = JsonFindString(element, "credential").value_or("");
        if (!server.urls.empty()) servers.push_back(std::move(server));
    }
    return servers;
}

std::vector<RemoteSignal> ParseSignalBatch(std::string_view body) {
    std::vector<RemoteSignal> signals;
    const auto array = FindSpan(body, "signals", '[');
    if (!array) return signals;
    for (std::string_view element : SplitJsonArray(*array)) {
        if (signals.size() >= kMaxSignalsPerBatch) break;
        RemoteSignal signal;
        signal.id = JsonFindNumber(element, "id").value_or(0);
        signal.kind = JsonFindString(element, "kind").value_or("");
        if (const auto payload = FindSpan(element, "payload", '{')) signal.payload = std::string(*payload);
        if (signal.id > 0 && !signal.kind.empty() && !signal.payload.empty()) {
            signals.push_back(std::move(signal));
        }
    }
    return signals;
}

std::string JoinRequestBody(std::string_view deviceId) {
    return "{\"deviceId\":\"" + JsonEscape(deviceId) + "\"}";
}

std::string SignalBody(std::string_view kind, std::string_view payload) {
    std::string body = "{\"kind\":\"" + JsonEscape(kind) + "\",\"payload\":";
    body.append(payload);
    body.push_back('}');
    return body;
}

std::string ConnectionStateBody(std::string_view state, std::string_view connectionType,
                                std::string_view transportProtocol, std::string_view error) {
    return "{\"state\":\"" + JsonEscape(state) + "\",\"connectionType\":\"" + JsonEscape(connectionType) +
           "\",\"transportProtocol\":\"" + JsonEscape(transportProtocol) + "\",\"error\":\"" +
           JsonEscape(error) + "\"}";
}

bool IsAuthorizationCredential(std::wstring_view credential) {
    return credential.substr(0, 7) == L"Device " || credential.substr(0, 7) == L"Client ";
}

std::string SignalingRefusalText(std::uint32_t status, std::string_view body) {
    if (auto error = JsonFindString(body, "error")) return *error;
    if (status == 0) return "remote signaling request failed";
    return "remote signaling HTTP " + std::to_string(status);
}

std::string AfterIdText(std::int64_t afterId) { return afterId >= 1 ? std::to_string(afterId) : "0"; }

bool IsUsableSessionToken(std::string_view token) {
    if (token.empty() || token.size() > kMaxSessionTokenBytes) return false;
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

const char* TransportStateWord(TransportState state) {
    switch (state) {
        case TransportState::DISCONNECTED: return "DISCONNECTED";
        case TransportState::CONNECTING: return "CONNECTING";
        case TransportState::CONNECTED: return "CONNECTED";
        default: return "FAILED";
    }
}

const char* ConnectionTypeWord(TransportConnectionType type) {
    switch (type) {
        case TransportConnectionType::DIRECT: return "DIRECT";
        case TransportConnectionType::TURN: return "TURN";
        default: return "UNKNOWN";
    }
}

const char* TransportProtocolName(TransportProtocolType protocol) {
    switch (protocol) {
        case TransportProtocolType::UDP: return "UDP";
        case TransportProtocolType::TCP: return "TCP";
        case TransportProtocolType::TLS: return "TLS";
        default: return "UNKNOWN";
    }
}

}  // namespace corvel::remote
