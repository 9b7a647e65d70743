#include "enrollment/discovery.h"

#include <ws2tcpip.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>

#include "corvel/http.h"
#include "corvel/log.h"
#include "corvel/text.h"
#include "enrollment/discovery_loop.h"
#include "enrollment/local_networks.h"

namespace corvel::enrollment {

namespace {

constexpr DWORD kReceiveTimeoutMs = 500;
constexpr std::uint64_t kRefreshMs = 5000;
constexpr DWORD kRestartDelayMs = 5000;
constexpr std::uint64_t kErrorLogIntervalMs = 60000;
constexpr std::uint32_t kOfferTimeoutMs = 1500;
constexpr std::size_t kControlBufferBytes = 24;

bool StopRequested(HANDLE stopEvent) { return ::WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

std::wstring Decimal(std::uint64_t value) { return std::to_wstring(value); }

// The running offers; destroying the list waits for every one of them.
class OfferTasks {
public:
    OfferTasks() = default;
    OfferTasks(const OfferTasks&) = delete;
    OfferTasks& operator=(const OfferTasks&) = delete;
    ~OfferTasks() {
        for (auto& task : tasks_) {
            if (task.valid()) task.wait();
        }
    }

    void RemoveFinished() {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::size_t Running() const { return tasks_.size(); }

    void Start(std::wstring serverUrl, std::wstring deviceCredential, std::string discoveryId,
               std::function<void(const std::wstring&)> log) {
        tasks_.push_back(std::async(std::launch::async,
                                    [url = std::move(serverUrl), credential = std::move(deviceCredential),
                                     id = std::move(discoveryId), log = std::move(log)] {
                                        OfferDiscovery(url, credential, id, log);
                                    }));
    }

private:
    std::vector<std::future<void>> tasks_;
};

void ListeningRun(HANDLE stopEvent, const std::wstring& serverUrl, const std::wstring& deviceCredential,
                  const std::string& extraCidrs, const DiscoveryHooks& hooks) {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("网络组件启动失败。");
    WsaGuard wsa;

    const std::vector<LocalNetwork> extraNetworks = ParseExtraCidrs(extraCidrs);
    std::vector<LocalNetwork> localNetworks = hooks.localNetworks();

    DiscoverySocket socket;
    hooks.log(L"本店部署发现已启动：支持本机连接，当前有效直连网段=" + Decimal(localNetworks.size()) +
              L"；门店身份仍由中心核验。");
    socket.SetReceiveTimeout(kReceiveTimeoutMs);

    std::uint64_t lastRefresh = hooks.now();
    OfferAdmission admission(lastRefresh);
    OfferTasks tasks;  // declared after the socket: its wait runs before the socket closes

    while (!StopRequested(stopEvent)) {
        const std::uint64_t now = hooks.now();
        admission.Roll(now);
        if (now - lastRefresh >= kRefreshMs) {
            std::vector<LocalNetwork> refreshed = hooks.localNetworks();
            lastRefresh = now;
            if (refreshed.size() != localNetworks.size()) {
                hooks.log(L"本店部署网段已刷新，当前有效直连网段=" + Decimal(refreshed.size()));
            }
            localNetworks = std::move(refreshed);
        }

        std::optional<DiscoveryPacket> packet = socket.ReceiveDiscoveryDatagram();
        if (!packet) continue;
        std::optional<std::string> id = AcceptedDiscoveryId(*packet, localNetworks, extraNetworks);
        if (!id) continue;

        tasks.RemoveFinished();
        if (!admission.Admit(*id, tasks.Running())) continue;
        tasks.Start(serverUrl, deviceCredential, std::move(*id), hooks.log);
    }
}

}  // namespace

DiscoverySocket::DiscoverySocket() : socket_(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
    const SOCKET s = socket_.get();
    if (s == INVALID_SOCKET) throw std::runtime_error("无法启动本店部署发现。");

    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDiscoveryPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("本店部署发现端口被占用。");
    }

    DWORD pktinfo = 1;
    if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&pktinfo), sizeof(pktinfo)) != 0) {
        throw std::runtime_error("无法核验部署发现的接收网卡。");
    }

    GUID recvMsgId = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &recvMsgId, sizeof(recvMsgId), &recvMsg_,
                   sizeof(recvMsg_), &bytes, nullptr, nullptr) != 0 ||
        recvMsg_ == nullptr) {
        throw std::runtime_error("无法读取部署发现的本地接收信息。");
    }
}

void DiscoverySocket::SetReceiveTimeout(DWORD ms) {
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}

bool ReadPacketInfo(const WSAMSG& message, std::uint32_t& destination, std::uint32_t& ifIndex) {
    // WSA_CMSG_LEN gives 24 on x64 but 20 on x86 (4-byte header fields), so
    // the length is checked against the layout of this build.
    const std::size_t minLength = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    WSAMSG copy = message;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&copy); c != nullptr; c = WSA_CMSG_NXTHDR(&copy, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO || c->cmsg_len < minLength) continue;
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof(info));
        destination = ntohl(info.ipi_addr.s_addr);
        ifIndex = info.ipi_ifindex;
        return true;
    }
    return false;
}

std::optional<DiscoveryPacket> DiscoverySocket::ReceiveDiscoveryDatagram() {
    char data[kDatagramBufferBytes] = {};
    // ULONGLONG storage keeps the control headers aligned.
    ULONGLONG controlStorage[(kControlBufferBytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG)] = {};
    sockaddr_in source{};

    WSABUF dataBuffer{static_cast<ULONG>(sizeof(data)), data};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&source);
    message.namelen = sizeof(source);
    message.lpBuffers = &dataBuffer;
    message.dwBufferCount = 1;
    message.Control.buf = reinterpret_cast<char*>(controlStorage);
    message.Control.len = static_cast<ULONG>(kControlBufferBytes);
    message.dwFlags = 0;

    DWORD received = 0;
    if (recvMsg_(socket_.get(), &message, &received, nullptr, nullptr) != 0) return std::nullopt;
    if (received == 0) return std::nullopt;
    if ((message.dwFlags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return std::nullopt;
    if (source.sin_family != AF_INET) return std::nullopt;

    DiscoveryPacket packet;
    if (!ReadPacketInfo(message, packet.destination, packet.ifIndex) || packet.ifIndex == 0) {
        return std::nullopt;
    }
    packet.payload.assign(data, received);
    packet.source = ntohl(source.sin_addr.s_addr);
    return packet;
}

void OfferDiscovery(const std::wstring& serverUrl, const std::wstring& deviceCredential,
                    const std::string& discoveryId, const std::function<void(const std::wstring&)>& log) {
    try {
        // Only the status is read.
        constexpr std::uint64_t kMaxOfferReplyBytes = 64 * 1024;
        HttpOptions options;
        options.timeoutMs = kOfferTimeoutMs;
        const HttpHeaderList headers{{L"Authorization", L"Device " + deviceCredential},
                                     {L"Content-Type", L"application/json"}};
        const HttpResponse response = HttpRequest(serverUrl, L"POST", L"/api/device/client-discovery/offer",
                                                  headers, DiscoveryOfferBody(discoveryId), kMaxOfferReplyBytes,
                                                  options);
        if (response.status != 200) log(L"本地发现请求被中心拒绝，HTTP=" + Decimal(response.status));
    } catch (...) {
        try {
            log(L"本地发现确认连接失败；未向局域网发送任何凭证。");
        } catch (...) {
        }
    }
}

DiscoveryHooks DefaultDiscoveryHooks() {
    DiscoveryHooks hooks;
    hooks.now = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
    hooks.localNetworks = [] { return LocalIpv4Networks(); };
    hooks.log = [](const std::wstring& line) { WriteLog(L"enrollment", line); };
    return hooks;
}

void ServeWith(HANDLE stopEvent, std::wstring serverUrl, std::wstring deviceCredential, std::string extraCidrs,
               DiscoveryHooks hooks) noexcept {
    try {
        if (!ExtraCidrsValid(extraCidrs)) {
            hooks.log(L"本店部署网段配置无效，未开启发现服务。");
            return;
        }
        bool errorLogged = false;
        std::uint64_t lastErrorLog = 0;
        for (;;) {
            if (StopRequested(stopEvent)) return;
            try {
                ListeningRun(stopEvent, serverUrl, deviceCredential, extraCidrs, hooks);
            } catch (const std::exception& e) {
                const std::uint64_t now = hooks.now();
                if (!errorLogged || now - lastErrorLog >= kErrorLogIntervalMs) {
                    hooks.log(L"自动部署发现暂不可用，正在等待网络恢复：" + Utf8ToWide(e.what()));
                    errorLogged = true;
                    lastErrorLog = now;
                }
            }
            if (::WaitForSingleObject(stopEvent, kRestartDelayMs) != WAIT_TIMEOUT) return;
        }
    } catch (...) {
        // A failing log sink must not take the agent down; discovery just ends.
    }
}

void Serve(HANDLE stopEvent, std::wstring serverUrl, std::wstring deviceCredential, std::string extraCidrs) noexcept {
    ServeWith(stopEvent, std::move(serverUrl), std::move(deviceCredential), std::move(extraCidrs),
              DefaultDiscoveryHooks());
}

}  // namespace corvel::enrollment
