// The engine's reader of candidate payloads (the line index after
// "sdpMLineIndex") and the payloads the host writes for the viewer: what
// the host writes reads back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvel/json.h"
#include "fuzz_check.h"
#include "transport_impl.h"

using namespace corvel;
using namespace corvel::remote;

namespace {

// The index as the viewer's text spells it: first key, any text up to the
// next colon, blanks and tabs, an optional minus and decimal digits.
std::optional<std::int32_t> SpelledIndex(const std::string& payload) {
  auto at = payload.find("\"sdpMLineIndex\"");
  if (at == std::string::npos) return std::nullopt;
  at = payload.find(':', at + 15);
  if (at == std::string::npos) return std::nullopt;
  ++at;
  while (at < payload.size() && (payload[at] == ' ' || payload[at] == '\t')) ++at;
  std::size_t end = at;
  if (end < payload.size() && payload[end] == '-') ++end;
  const std::size_t digits = end;
  while (end < payload.size() && payload[end] >= '0' && payload[end] <= '9') ++end;
  if (end == digits) return std::nullopt;
  const std::string text = payload.substr(at, end - at);
  // Long runs of leading zeros still spell a small number.
  const std::size_t first = text.find_first_not_of("-0");
  if (first != std::string::npos && text.size() - first > 11) return std::nullopt;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    const std::string payload = input.ConsumeRemainingBytesAsString();
    FUZZ_CHECK(ScanMLineIndex(payload) == SpelledIndex(payload));
    return 0;
  }
  const std::string mid = input.ConsumeRandomLengthString(64);
  const auto index = input.ConsumeIntegral<std::int32_t>();
  const std::string type = input.ConsumeRandomLengthString(16);
  const std::string text = input.ConsumeRemainingBytesAsString();

  const std::string candidate = IceCandidatePayload(mid, index, text);
  if (fuzz::EscapeKept(mid).find("sdpMLineIndex") == std::string::npos) {
    FUZZ_CHECK(ScanMLineIndex(candidate) == index);
  }
  FUZZ_CHECK(JsonFindString(candidate, "sdpMid") == fuzz::EscapeKept(mid));
  if (!fuzz::PosesAsKey(mid, "candidate")) {
    FUZZ_CHECK(JsonFindString(candidate, "candidate") == fuzz::EscapeKept(text));
  }
  const std::string description = SessionDescriptionPayload(type, text);
  FUZZ_CHECK(JsonFindString(description, "type") == fuzz::EscapeKept(type));
  if (!fuzz::PosesAsKey(type, "sdp")) {
    FUZZ_CHECK(JsonFindString(description, "sdp") == fuzz::EscapeKept(text));
  }
  return 0;
}
