// The remote host's readers of the central service's session replies: the
// balanced scan, the signal batch, the ICE servers and the join token. Half
// the inputs are raw replies; the other half build a well-formed reply from
// the fuzzer's values, which must read back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/signal_text.h"
#include "corvel/json.h"
#include "fuzz_check.h"

using namespace corvel;
using namespace corvel::remote;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckScan(std::string_view text, std::size_t start) {
  const auto end = BalancedSpanEnd(text, start);
  if (!end) return;
  FUZZ_CHECK(start < text.size() && *end > start + 1 && *end <= text.size());
  FUZZ_CHECK(text[*end - 1] == (text[start] == '[' ? ']' : '}'));
}

void CheckSplit(std::string_view array) {
  std::size_t at = 0;
  for (std::string_view element : SplitJsonArray(array)) {
    FUZZ_CHECK(Inside(element, array));
    FUZZ_CHECK(element.size() >= 2 && element.front() == '{' && element.back() == '}');
    const auto offset = static_cast<std::size_t>(element.data() - array.data());
    FUZZ_CHECK(offset >= at);  // in order, never overlapping
    at = offset + element.size();
  }
}

void CheckRawReply(const std::string& body, std::size_t start) {
  CheckScan(body, start);
  CheckSplit(body);
  const std::vector<RemoteSignal> signals = ParseSignalBatch(body);
  FUZZ_CHECK(signals.size() <= kMaxSignalsPerBatch);
  for (const RemoteSignal& s : signals) {
    FUZZ_CHECK(s.id > 0 && !s.kind.empty());
    // The payload is a closed object cut out of the reply, not rebuilt.
    FUZZ_CHECK(s.payload.size() >= 2 && s.payload.front() == '{' && s.payload.back() == '}');
    FUZZ_CHECK(body.find(s.payload) != std::string::npos);
    FUZZ_CHECK(BalancedSpanEnd(s.payload, 0) == s.payload.size());
  }
  for (const IceServerConfig& server : ParseIceServers(body)) {
    FUZZ_CHECK(!server.urls.empty());
    for (const std::string& url : server.urls) FUZZ_CHECK(url.size() <= body.size());
    FUZZ_CHECK(server.username.size() <= body.size() && server.credential.size() <= body.size());
  }
  // A token the join keeps goes into a request header: it cannot end the line.
  const std::string token = JsonFindString(body, "sessionToken").value_or("");
  if (IsUsableSessionToken(token)) {
    FUZZ_CHECK(token.size() <= kMaxSessionTokenBytes);
    FUZZ_CHECK(token.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  const std::string refusal = SignalingRefusalText(404, body);
  FUZZ_CHECK(!refusal.empty() || JsonFindString(body, "error"));
}

// Text that cannot hold a quote: nothing in it can pose as a key.
std::string Plain(FuzzedDataProvider& input, std::size_t max) {
  std::string text = input.ConsumeRandomLengthString(max);
  for (char& c : text) {
    if (c == '"') c = '\'';
  }
  return text;
}

// A name equal to one of the server's keys is that key to the raw search
// (the first occurrence wins, by design): keep such names out.
std::string NotAServerKey(std::string text) {
  for (const char* key : {"username", "credential", "urls"}) {
    if (fuzz::PosesAsKey(text, key)) text += '_';
  }
  return text;
}

// A payload object: escaped strings and nesting that a scan must step over.
std::string PayloadObject(FuzzedDataProvider& input, int depth = 0) {
  std::string object = "{\"sdp\":\"" + JsonEscape(input.ConsumeRandomLengthString(256)) + "\"";
  while (depth < 4 && input.ConsumeBool()) {
    const std::string key = JsonEscape(input.ConsumeRandomLengthString(16));
    if (input.ConsumeBool()) {
      object += ",\"" + key + "\":" + PayloadObject(input, depth + 1);
    } else {
      object += ",\"" + key + "\":[" + std::to_string(input.ConsumeIntegral<int>()) + ",\"" +
                JsonEscape(input.ConsumeRandomLengthString(32)) + "\"," + PayloadObject(input, depth + 1) + "]";
    }
  }
  return object + "}";
}

void CheckBuiltBatch(FuzzedDataProvider& input) {
  struct Sent {
    std::int64_t id;
    std::string kind;
    std::string payload;
  };
  std::vector<Sent> sent;
  std::string body = "{\"signals\":[";
  while (sent.size() < kMaxSignalsPerBatch + 2 && input.remaining_bytes() > 0 && input.ConsumeBool()) {
    Sent s{input.ConsumeIntegralInRange<std::int64_t>(1, INT64_MAX), "", PayloadObject(input)};
    s.kind = input.PickValueInArray({"OFFER", "ANSWER", "ICE", "ICE_COMPLETE"});
    if (!sent.empty()) body += input.ConsumeBool() ? "," : " ,\r\n ";
    body += "{\"id\":" + std::to_string(s.id) + ",\"kind\":\"" + s.kind + "\",\"payload\":" + s.payload + "}";
    sent.push_back(std::move(s));
  }
  body += "],\"after\":\"" + JsonEscape(input.ConsumeRandomLengthString(64)) + "\"}";
  const std::vector<RemoteSignal> read = ParseSignalBatch(body);
  FUZZ_CHECK(read.size() == std::min(sent.size(), kMaxSignalsPerBatch));
  for (std::size_t i = 0; i < read.size(); ++i) {
    FUZZ_CHECK(read[i].id == sent[i].id && read[i].kind == sent[i].kind && read[i].payload == sent[i].payload);
  }
}

void CheckBuiltIceServers(FuzzedDataProvider& input) {
  std::vector<IceServerConfig> sent;
  std::string body = "{\"iceServers\":[";
  while (sent.size() < 8 && input.remaining_bytes() > 0 && input.ConsumeBool()) {
    IceServerConfig server;
    server.username = NotAServerKey(Plain(input, 64));
    server.credential = NotAServerKey(Plain(input, 64));
    std::string urls;
    do {
      const std::string url = input.ConsumeRandomLengthString(128);
      urls += (urls.empty() ? "\"" : ",\"") + JsonEscape(url) + "\"";
      server.urls.push_back(fuzz::EscapeKept(url));
    } while (server.urls.size() < 4 && input.ConsumeBool());
    if (!sent.empty()) body += ",";
    body += "{\"username\":\"" + JsonEscape(server.username) + "\",\"credential\":\"" +
            JsonEscape(server.credential) + "\",\"urls\":[" + urls + "]}";
    server.username = fuzz::EscapeKept(server.username);
    server.credential = fuzz::EscapeKept(server.credential);
    sent.push_back(std::move(server));
  }
  body += "],\"sessionToken\":\"t\"}";
  const std::vector<IceServerConfig> read = ParseIceServers(body);
  FUZZ_CHECK(read.size() == sent.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    FUZZ_CHECK(read[i].urls == sent[i].urls);
    FUZZ_CHECK(read[i].username == sent[i].username && read[i].credential == sent[i].credential);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      CheckBuiltBatch(input);
      break;
    case 1:
      CheckBuiltIceServers(input);
      break;
    default: {
      const auto start = input.ConsumeIntegral<std::uint16_t>();
      CheckRawReply(input.ConsumeRemainingBytesAsString(), start);
    }
  }
  return 0;
}
