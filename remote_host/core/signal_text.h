// The text of the central service's remote-session endpoints: request bodies,
// reply reading (the signal batch and the ICE servers, cut out by a balanced
// scan), refusal texts. Windows-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport.h"

namespace corvel::remote {

struct RemoteSignal {
    std::int64_t id = 0;
    std::string kind;
    std::string payload;  // the payload object byte for byte, braces included
};

// Replies larger than this are refused, and a batch gives at most this many
// signals (the rest come with the next pull, after the last applied id).
inline constexpr std::size_t kMaxSignalingReplyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxSignalsPerBatch = 256;
// Session tokens longer than this, or holding control characters, are refused.
inline constexpr std::size_t kMaxSessionTokenBytes = 4096;

// From an opening "[" or "{" at `start`: the offset one past the matching
// closing byte, or nothing when the text ends first (or `start` holds no
// opening byte).
std::optional<std::size_t> BalancedSpanEnd(std::string_view text, std::size_t start);

// The object elements of an array text; other entries are passed over, an
// unterminated element ends the list.
std::vector<std::string_view> SplitJsonArray(std::string_view arrayText);

// The ICE servers of a join reply, in order; entries without a URL dropped.
std::vector<IceServerConfig> ParseIceServers(std::string_view body);

// The signals of a batch reply in the reply's order; elements without a
// positive id, a kind or an object payload dropped.
std::vector<RemoteSignal> ParseSignalBatch(std::string_view body);

// Bodies, byte for byte.
std::string JoinRequestBody(std::string_view deviceId);
std::string SignalBody(std::string_view kind, std::string_view payload);
std::string ConnectionStateBody(std::string_view state, std::string_view connectionType,
                                std::string_view transportProtocol, std::string_view error);

// The join credential goes in "Authorization" when it is a "Device " or
// "Client " credential, else in "X-Agent-Key".
bool IsAuthorizationCredential(std::wstring_view credential);

// The refusal text of a reply outside 200..299.
std::string SignalingRefusalText(std::uint32_t status, std::string_view body);

std::string AfterIdText(std::int64_t afterId);

// A token that may stand in a request header.
bool IsUsableSessionToken(std::string_view token);

// Words of a connection-state report.
const char* TransportStateWord(TransportState state);
const char* ConnectionTypeWord(TransportConnectionType type);
const char* TransportProtocolName(TransportProtocolType protocol);

}  // namespace corvel::remote
