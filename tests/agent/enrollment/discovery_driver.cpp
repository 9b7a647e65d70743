// Runs the discovery loop on its own thread for black-box tests.
//   enrollment_discovery_driver.exe SERVER_URL CREDENTIAL CIDRS
// Commands on stdin, one per line:
//   advance MS   moves the loop's clock forward
//   adapters fail|extra|ok   makes reading the adapter list fail, add one
//                            synthetic network to it, or work as it is
//   stop         sets the stop event (end of input does the same)
// Output lines on stdout:
//   LOG <text>                         a log line of the loop or an offer
//   ADVANCED <offset>                  the clock moved (the loop reads it on its next pass)
//   NETWORKS <count>|error clock+<offset>   the adapter list was read; offset last seen by the loop
//   RETURNED                           the loop ended without a stop request
//   STOPPED <ms>                       the loop ended after the stop request
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "enrollment/discovery_loop.h"
#include "enrollment/local_networks.h"

namespace {

std::mutex outputMutex;

void Emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Utf8(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                              nullptr);
    }
    return out;
}

// Reads stdin line by line; false at the end of input.
bool ReadLine(std::string& pending, std::string& line) {
    for (;;) {
        const std::size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, newline + 1);
            return true;
        }
        char buffer[256];
        DWORD read = 0;
        if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) || read == 0) {
            return false;
        }
        pending.append(buffer, read);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        Emit("usage: enrollment_discovery_driver SERVER_URL CREDENTIAL CIDRS");
        return 2;
    }
    using namespace corvel::enrollment;

    std::atomic<std::uint64_t> offset{0};
    std::atomic<std::uint64_t> offsetSeen{0};
    std::atomic<bool> stopRequested{false};
    enum class Adapters { Real, Fail, Extra };
    std::atomic<Adapters> adapters{Adapters::Real};

    DiscoveryHooks hooks;
    hooks.now = [&] {
        const std::uint64_t o = offset.load();
        offsetSeen.store(o);
        return static_cast<std::uint64_t>(::GetTickCount64()) + o;
    };
    hooks.localNetworks = [&] {
        if (adapters.load() == Adapters::Fail) {
            Emit("NETWORKS error clock+" + std::to_string(offsetSeen.load()));
            throw DiscoveryNetworkError();
        }
        std::vector<LocalNetwork> networks = LocalIpv4Networks();
        if (adapters.load() == Adapters::Extra) networks.push_back({0xC0A84D14u, 0xFFFFFF00u, 999});  // 192.168.77.20/24
        Emit("NETWORKS " + std::to_string(networks.size()) + " clock+" + std::to_string(offsetSeen.load()));
        return networks;
    };
    hooks.log = [](const std::wstring& line) { Emit("LOG " + Utf8(line)); };

    corvel::UniqueEvent stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ULONGLONG stopAt = 0;
    std::thread loop([&, url = std::wstring(argv[1]), credential = std::wstring(argv[2]),
                      cidrs = Utf8(argv[3])] {
        ServeWith(stopEvent.get(), url, credential, cidrs, hooks);
        if (stopRequested.load()) {
            Emit("STOPPED " + std::to_string(::GetTickCount64() - stopAt));
        } else {
            Emit("RETURNED");
        }
    });

    std::string pending, line;
    while (ReadLine(pending, line)) {
        if (line.rfind("advance ", 0) == 0) {
            const std::uint64_t total = offset += std::stoull(line.substr(8));
            Emit("ADVANCED " + std::to_string(total));
        } else if (line == "adapters fail") {
            adapters = Adapters::Fail;
        } else if (line == "adapters extra") {
            adapters = Adapters::Extra;
        } else if (line == "adapters ok") {
            adapters = Adapters::Real;
        } else if (line == "stop") {
            break;
        }
    }
    stopAt = ::GetTickCount64();
    stopRequested = true;
    ::SetEvent(stopEvent.get());
    loop.join();
    return 0;
}
