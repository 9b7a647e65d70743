#include "core/host_settings.h"

#include <stdexcept>

#include "corvel/cmdline.h"

namespace corvel::remote {

bool IsValidRemoteSessionId(std::string_view sessionId) {
    return !sessionId.empty() && SanitizeRemoteSessionId(sessionId) == sessionId;
}

RemoteHostSettings ReadRemoteHostSettings(const IniReader& read,
                                          const std::function<std::wstring()>& computerName) {
    RemoteHostSettings settings;
    settings.serverUrl = read(L"server_url");
    const std::wstring deviceCredential = read(L"device_credential");
    const std::wstring clientToken = read(L"client_session_token");
    const std::wstring agentKey = read(L"agent_key");
    const std::wstring storeCode = read(L"store_code");
    const std::wstring machineNo = read(L"machine_no");
    const std::wstring instanceId = read(L"device_instance_id");
    if (!deviceCredential.empty()) {
        settings.credential = L"Device " + deviceCredential;
    } else if (!clientToken.empty()) {
        settings.credential = L"Client " + clientToken;
    } else {
        settings.credential = agentKey;
    }
    if (settings.serverUrl.empty() || settings.credential.empty() || storeCode.empty() || machineNo.empty()) {
        throw std::runtime_error("agent.ini is missing remote host values");
    }
    if (!instanceId.empty()) {
        settings.deviceId = instanceId;
    } else {
        std::wstring computer = computerName();
        if (computer.empty()) computer = L"UNKNOWN-PC";
        settings.deviceId = storeCode + L"-" + machineNo + L"-" + computer;
    }
    return settings;
}

}  // namespace corvel::remote
