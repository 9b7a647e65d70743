// The discovery loop behind Serve, with the clock, the adapter list and the
// log line sink replaceable so tests can drive it.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "enrollment/discovery_rules.h"
#include "enrollment/network_rules.h"

namespace corvel::enrollment {

struct DiscoveryHooks {
    std::function<std::uint64_t()> now;                       // tick count in ms
    std::function<std::vector<LocalNetwork>()> localNetworks; // may throw DiscoveryNetworkError
    std::function<void(const std::wstring&)> log;             // one line; called from offer tasks too
};

// GetTickCount64, LocalIpv4Networks and WriteLog with the component "enrollment".
DiscoveryHooks DefaultDiscoveryHooks();

void ServeWith(HANDLE stopEvent, std::wstring serverUrl, std::wstring deviceCredential,
               std::string extraCidrs, DiscoveryHooks hooks) noexcept;

// Closes the socket when its scope ends.
class SocketGuard {
public:
    explicit SocketGuard(SOCKET s = INVALID_SOCKET) noexcept : socket_(s) {}
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    ~SocketGuard() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SOCKET get() const noexcept { return socket_; }

private:
    SOCKET socket_;
};

// Balances a successful WSAStartup.
class WsaGuard {
public:
    WsaGuard() = default;
    WsaGuard(const WsaGuard&) = delete;
    WsaGuard& operator=(const WsaGuard&) = delete;
    ~WsaGuard() { ::WSACleanup(); }
};

// The bound UDP socket of one listening run.
class DiscoverySocket {
public:
    // Throws std::runtime_error with the log text of the failing step.
    DiscoverySocket();
    void SetReceiveTimeout(DWORD ms);
    // Nothing on a time-out, an error, truncation or missing packet information.
    std::optional<DiscoveryPacket> ReceiveDiscoveryDatagram();

private:
    SocketGuard socket_;
    LPFN_WSARECVMSG recvMsg_ = nullptr;
};

// Reads the destination and interface index from the control data of one
// received message; false when no usable IP_PKTINFO is present.
bool ReadPacketInfo(const WSAMSG& message, std::uint32_t& destination, std::uint32_t& ifIndex);

// The body of one offer task. Never throws.
void OfferDiscovery(const std::wstring& serverUrl, const std::wstring& deviceCredential,
                    const std::string& discoveryId,
                    const std::function<void(const std::wstring&)>& log);

}  // namespace corvel::enrollment
