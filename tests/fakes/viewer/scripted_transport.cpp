// The viewer side of a session, scripted: a LibWebRtcTransport for the test
// variant of the remote host. It plays a script on its own thread (as the
// engine calls back on its signalling thread) and records what the host
// does with it.
//
// The script is the file named by CORVEL_SCRIPTED_TRANSPORT; the record goes
// to that path + ".record". One command a line:
//   start-fails                the next Start returns false
//   apply-fails KIND           ApplyRemoteSignal of KIND returns false
//   send-fails                 every Send returns false (channel not open)
//   send-throws TEXT           a Send of a text containing TEXT throws (a fault inside the run)
//   state N                    0 DISCONNECTED, 1 CONNECTING, 2 CONNECTED, 3 FAILED
//   route T P                  connection type and transport protocol values
//   message TEXT               delivered through the message callback
//   burst N TEXT               TEXT N times, "#" in it replaced by 1..N
//   signal KIND PAYLOAD        an outgoing signal through the signal callback
//   sleep MS
//   await-apply KIND           until the host applied a signal of KIND
//   await-send TEXT            until the host sent a text containing TEXT
//   await-frames N             until N frames were pushed
//   mark TEXT                  records "mark TEXT" (a point the test can wait for)
// Record lines: "start ...", "apply KIND PAYLOAD", "send TEXT",
// "frame WxH stride=S bytes=N", "mark TEXT", "stop", "script-end", "script-timeout LINE".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transport.h"

namespace corvel::remote {
namespace {

constexpr auto kAwaitLimit = std::chrono::seconds(60);

std::string ScriptPath() {
    const char* path = std::getenv("CORVEL_SCRIPTED_TRANSPORT");
    return path ? path : "";
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    if (path.empty()) return lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

std::pair<std::string, std::string> SplitWord(const std::string& line) {
    const auto space = line.find(' ');
    if (space == std::string::npos) return {line, ""};
    return {line.substr(0, space), line.substr(space + 1)};
}

}  // namespace

class LibWebRtcTransport::Impl {
public:
    std::atomic<TransportState> state{TransportState::DISCONNECTED};
    std::atomic<TransportConnectionType> connectionType{TransportConnectionType::UNKNOWN};
    std::atomic<TransportProtocolType> protocol{TransportProtocolType::UNKNOWN};

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<std::string> script = ReadLines(ScriptPath());
    std::string recordPath = ScriptPath().empty() ? "" : ScriptPath() + ".record";
    MessageCallback messageCallback;
    SignalCallback signalCallback;
    std::vector<std::string> applied;  // kinds
    std::vector<std::string> sent;
    std::size_t frames = 0;
    bool stopping = true;
    std::thread player;

    bool Has(const std::string& directive) {
        for (const auto& line : script) {
            if (line == directive) return true;
        }
        return false;
    }

    void Record(const std::string& line) {
        if (recordPath.empty()) return;
        std::ofstream out(recordPath, std::ios::binary | std::ios::app);
        out << line << "\n";
    }

    // Waits until `done` holds or the transport stops; false on stop or time-out.
    template <typename Done>
    bool Await(std::unique_lock<std::mutex>& lock, Done done) {
        return changed.wait_for(lock, kAwaitLimit, [&] { return stopping || done(); }) && !stopping;
    }

    void Play() {
        std::unique_lock<std::mutex> lock(mutex);
        for (const std::string& line : script) {
            if (stopping) return;
            const auto [word, rest] = SplitWord(line);
            bool ok = true;
            if (word == "state") {
                state = static_cast<TransportState>(std::atoi(rest.c_str()));
            } else if (word == "route") {
                int type = 0, proto = 0;
                std::sscanf(rest.c_str(), "%d %d", &type, &proto);
                connectionType = static_cast<TransportConnectionType>(type);
                protocol = static_cast<TransportProtocolType>(proto);
            } else if (word == "message" || word == "burst") {
                std::vector<std::string> texts;
                if (word == "message") {
                    texts.push_back(rest);
                } else {
                    const auto [count, text] = SplitWord(rest);
                    for (int i = 1; i <= std::atoi(count.c_str()); ++i) {
                        std::string t = text;
                        if (const auto at = t.find('#'); at != std::string::npos) t.replace(at, 1, std::to_string(i));
                        texts.push_back(t);
                    }
                }
                MessageCallback callback = messageCallback;
                lock.unlock();
                for (const auto& t : texts) {
                    if (callback) callback(t);
                }
                lock.lock();
            } else if (word == "signal") {
                const auto [kind, payload] = SplitWord(rest);
                SignalCallback callback = signalCallback;
                lock.unlock();
                if (callback) callback(kind, payload);
                lock.lock();
            } else if (word == "sleep") {
                ok = !changed.wait_for(lock, std::chrono::milliseconds(std::atoi(rest.c_str())),
                                       [&] { return stopping; });
                if (!ok) return;
            } else if (word == "mark") {
                Record(line);
            } else if (word == "await-apply") {
                ok = Await(lock, [&] {
                    for (const auto& k : applied) {
                        if (k == rest) return true;
                    }
                    return false;
                });
            } else if (word == "await-send") {
                ok = Await(lock, [&] {
                    for (const auto& s : sent) {
                        if (s.find(rest) != std::string::npos) return true;
                    }
                    return false;
                });
            } else if (word == "await-frames") {
                const std::size_t want = static_cast<std::size_t>(std::atoll(rest.c_str()));
                ok = Await(lock, [&] { return frames >= want; });
            }
            if (!ok) {
                if (!stopping) Record("script-timeout " + line);
                return;
            }
        }
        Record("script-end");
    }
};

LibWebRtcTransport::LibWebRtcTransport() : impl_(std::make_unique<Impl>()) {}
LibWebRtcTransport::~LibWebRtcTransport() = default;

bool LibWebRtcTransport::Start(const TransportConfig& config, SignalCallback signalCallback) {
    Stop();
    std::ostringstream line;
    line << "start sendScreen=" << config.sendScreen << " control=" << config.createControlChannel
         << " token=" << config.sessionToken << " ice=" << config.iceServers.size();
    for (const auto& server : config.iceServers) {
        line << " [";
        for (const auto& url : server.urls) line << url << " ";
        line << server.username << ":" << server.credential << "]";
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Record(line.str());
    impl_->connectionType = TransportConnectionType::UNKNOWN;
    impl_->protocol = TransportProtocolType::UNKNOWN;
    if (impl_->Has("start-fails")) {
        impl_->state = TransportState::FAILED;
        return false;
    }
    impl_->state = TransportState::CONNECTING;
    impl_->signalCallback = std::move(signalCallback);
    impl_->stopping = false;
    impl_->player = std::thread([impl = impl_.get()] { impl->Play(); });
    return true;
}

bool LibWebRtcTransport::ApplyRemoteSignal(const std::string& kind, const std::string& payload) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Record("apply " + kind + " " + payload);
    if (impl_->Has("apply-fails " + kind)) return false;
    impl_->applied.push_back(kind);
    impl_->changed.notify_all();
    return true;
}

bool LibWebRtcTransport::PushFrame(const std::uint8_t*, std::size_t length, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t stride, std::int64_t) {
    if (stride < 4ull * width || width == 0 || height == 0 ||
        length < static_cast<std::uint64_t>(height) * stride) {
        return false;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Record("frame " + std::to_string(width) + "x" + std::to_string(height) + " stride=" +
                  std::to_string(stride) + " bytes=" + std::to_string(length));
    ++impl_->frames;
    impl_->changed.notify_all();
    return true;
}

bool LibWebRtcTransport::Send(const std::string& text) {
    if (text.empty() || text.size() > 4096) return false;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping || impl_->Has("send-fails") || impl_->state != TransportState::CONNECTED) return false;
    for (const auto& line : impl_->script) {
        const auto [word, rest] = SplitWord(line);
        if (word == "send-throws" && text.find(rest) != std::string::npos) {
            impl_->Record("send-throws " + text);
            throw std::runtime_error("scripted send failure");
        }
    }
    impl_->Record("send " + text);
    impl_->sent.push_back(text);
    impl_->changed.notify_all();
    return true;
}

void LibWebRtcTransport::SetMessageCallback(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->messageCallback = std::move(callback);
}

void LibWebRtcTransport::SetFrameCallback(FrameCallback) {}

void LibWebRtcTransport::Stop() {
    std::thread player;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->stopping) impl_->Record("stop");
        impl_->stopping = true;
        impl_->changed.notify_all();
        player = std::move(impl_->player);
    }
    if (player.joinable()) player.join();
    impl_->state = TransportState::DISCONNECTED;
    impl_->connectionType = TransportConnectionType::UNKNOWN;
    impl_->protocol = TransportProtocolType::UNKNOWN;
}

TransportState LibWebRtcTransport::State() const { return impl_->state; }
TransportConnectionType LibWebRtcTransport::ConnectionType() const { return impl_->connectionType; }
TransportProtocolType LibWebRtcTransport::TransportProtocol() const { return impl_->protocol; }

}  // namespace corvel::remote
