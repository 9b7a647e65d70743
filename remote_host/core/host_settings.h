// Start-up rules of the remote host that need no Windows call: the session id
// it accepts, the join credential and the device id from the [agent] values.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvel::remote {

// 1 to 96 characters of A-Z, a-z, 0-9 and "-": the same text that names the
// stop event and stands unencoded in the request paths.
bool IsValidRemoteSessionId(std::string_view sessionId);

struct RemoteHostSettings {
    std::wstring serverUrl;
    std::wstring credential;  // "Device ..." or "Client ..." or the bare agent key
    std::wstring deviceId;
};

// Reads the [agent] values through `read` (key → value, empty when absent)
// and throws std::runtime_error("agent.ini is missing remote host values")
// when the server, the credential, the store or the machine is missing.
// `computerName` is asked only when no device instance id is configured;
// empty means it could not be read.
using IniReader = std::function<std::wstring(const wchar_t* key)>;
RemoteHostSettings ReadRemoteHostSettings(const IniReader& read,
                                          const std::function<std::wstring()>& computerName);

}  // namespace corvel::remote
