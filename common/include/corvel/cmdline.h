// Argument map and the remote stop-event name; Windows-free.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvel {

using ArgumentMap = std::map<std::wstring, std::wstring>;

// argv[0] is skipped. A switch ("--" and at least two characters) takes the
// next argument unless that is a switch too; everything else maps to "true".
ArgumentMap ParseCommandLine(int argc, wchar_t** argv);

inline constexpr std::wstring_view kRemoteStopEventPrefix = L"Global\\Corvel.Remote.Stop.";

// The id reduced to A-Z, a-z, 0-9 and '-', at most 96 characters.
std::string SanitizeRemoteSessionId(std::string_view sessionId);

// Prefix plus the reduced id; empty when nothing of the id survives.
std::wstring RemoteStopEventName(std::string_view sessionId);

}  // namespace corvel
