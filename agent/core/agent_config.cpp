#include "agent_config.h"

#include <cstdint>
#include <stdexcept>

#include "corvel/numbers.h"

namespace corvel {

std::wstring UpperAscii(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return out;
}

std::int32_t ParseHeartbeatSeconds(std::wstring_view text) {
    const std::optional<std::uint32_t> value = ParseUnsigned32(text);
    if (!value) return 30;
    if (*value < 3) return 3;
    if (*value > 60) return 60;
    return static_cast<std::int32_t>(*value);
}

std::wstring RemoteHostPathBeside(std::wstring_view modulePath) {
    const auto cut = modulePath.find_last_of(L"\\/");
    std::wstring dir = cut == std::wstring_view::npos ? std::wstring() : std::wstring(modulePath.substr(0, cut + 1));
    return dir + L"corvel-remote-host.exe";
}

AgentConfig ParseAgentConfig(std::wstring_view configPath, const AgentIniReader& read,
                             const std::wstring& defaultRemoteHostPath) {
    AgentConfig c;
    c.config_path = std::wstring(configPath);
    c.server_url = read(L"server_url", L"");
    c.store_code = read(L"store_code", L"");
    c.machine_no = read(L"machine_no", L"");
    c.agent_key = read(L"agent_key", L"");
    c.device_credential = read(L"device_credential", L"");
    c.client_session_token = read(L"client_session_token", L"");
    c.client_bootstrap_token = read(L"client_bootstrap_token", L"");
    c.device_instance_id = read(L"device_instance_id", L"");
    c.remote_host_path = read(L"remote_host_path", defaultRemoteHostPath);
    c.node_role = read(L"node_role", L"CLIENT");
    c.is_cashier = read(L"device_kind", L"") == L"CASHIER";
    c.cashier_install_consent = read(L"cashier_install_consent", L"") == L"true";
    c.consent_version = read(L"consent_version", L"");
    c.node_role = UpperAscii(c.node_role);
    if (c.node_role != L"CLIENT" && c.node_role != L"SERVER") {
        throw std::runtime_error("node_role must be CLIENT or SERVER");
    }
    c.local_ip = read(L"local_ip", L"");
    const std::wstring preauthorized = read(L"preauthorized_remote", L"false");
    c.preauthorized_remote =
        c.node_role == L"SERVER" && (UpperAscii(preauthorized) == L"TRUE" || preauthorized == L"1");
    c.maximum_heartbeat_seconds = ParseHeartbeatSeconds(read(L"maximum_heartbeat_seconds", L"30"));
    if (c.remote_host_path.empty()) c.remote_host_path = defaultRemoteHostPath;
    if (c.server_url.empty() || c.store_code.empty() || c.machine_no.empty() ||
        (c.agent_key.empty() && c.device_credential.empty() && c.client_session_token.empty() &&
         c.client_bootstrap_token.empty())) {
        throw std::runtime_error("agent.ini is missing required values");
    }
    if (c.node_role == L"SERVER" && c.device_credential.empty() && c.agent_key.empty()) {
        throw std::runtime_error("server node requires a device credential");
    }
    return c;
}

}  // namespace corvel
