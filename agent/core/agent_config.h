// The agent's configuration record and the rules that turn the [agent]
// section into it; Windows-free (the INI reader is handed in).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvel {

struct AgentConfig {
    std::wstring server_url;
    std::wstring store_code;
    std::wstring machine_no;
    std::wstring agent_key;
    std::wstring device_credential;
    std::wstring client_session_token;
    std::wstring client_bootstrap_token;
    std::wstring device_instance_id;
    std::wstring remote_host_path;
    std::wstring node_role = L"CLIENT";
    bool is_cashier = false;
    bool cashier_install_consent = false;
    std::wstring consent_version;
    std::wstring local_ip;
    bool preauthorized_remote = false;
    std::wstring config_path;
    std::int32_t maximum_heartbeat_seconds = 30;
};

// (key, default) -> value of the [agent] section.
using AgentIniReader = std::function<std::wstring(std::wstring_view key, std::wstring_view defaultValue)>;

// Throws std::runtime_error with the texts the operator sees at start-up.
AgentConfig ParseAgentConfig(std::wstring_view configPath, const AgentIniReader& read,
                             const std::wstring& defaultRemoteHostPath);

// a-z to A-Z only; nothing trimmed.
std::wstring UpperAscii(std::wstring_view text);

// Decimal, clamped to 3..60; unreadable or beyond 32 bits gives 30. A
// negative value wraps like an unsigned conversion and so gives 60.
std::int32_t ParseHeartbeatSeconds(std::wstring_view text);

// Directory of the module path with its separator, plus the host's file name.
std::wstring RemoteHostPathBeside(std::wstring_view modulePath);

}  // namespace corvel
