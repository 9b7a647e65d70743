// Two transports of one process joined the way the central service joins the
// host and the viewer: every outgoing signal of one is applied to the other on
// the test's thread, as the coordinator does on the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport.h"

namespace corvel::remote::testing {

// Capture time as the capture manager makes it: microseconds on the NTP epoch.
inline std::int64_t NtpNowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000 * 1000 +
         2208988800000000LL;
}

inline std::uint32_t RtpOf(std::int64_t captureUs) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(captureUs / 1000) * 90u);
}

// What arrives on the transport's own threads, recorded in arrival order.
class Inbox {
 public:
  struct Entry {
    enum Kind { kSignal, kMessage, kFrame } kind;
    std::string a, b;  // signal kind and payload, or message text
    std::uint32_t rtp = 0;
    std::int32_t width = 0, height = 0;
  };
  void Add(Entry e) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::vector<Entry> Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Signals not yet taken, oldest first.
  std::vector<std::pair<std::string, std::string>> TakeSignals() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (; signalsTaken_ < entries_.size(); ++signalsTaken_)
      if (entries_[signalsTaken_].kind == Entry::kSignal)
        out.emplace_back(entries_[signalsTaken_].a, entries_[signalsTaken_].b);
    return out;
  }
  void WaitForChange(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto seen = entries_.size();
    changed_.wait_for(lock, timeout, [&] { return entries_.size() != seen; });
  }

  SignalCallback SignalSink() {
    return [this](const std::string& k, const std::string& p) { Add({Entry::kSignal, k, p}); };
  }
  MessageCallback MessageSink() {
    return [this](const std::string& text) { Add({Entry::kMessage, text, ""}); };
  }
  FrameCallback FrameSink() {
    return [this](std::vector<std::uint8_t>, std::int32_t w, std::int32_t h, std::int32_t, std::uint32_t rtp) {
      Entry e{Entry::kFrame, "", ""};
      e.rtp = rtp;
      e.width = w;
      e.height = h;
      Add(std::move(e));
    };
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::size_t signalsTaken_ = 0;
};

template <class Transport>
struct PeerOf {
  Transport transport;
  Inbox inbox;
};
using Peer = PeerOf<LibWebRtcTransport>;

// Relays signals both ways until done() or the deadline; tick() runs on
// every turn (frames are pushed from there, on the calling thread).
template <class A, class B>
bool PumpUntil(A& a, B& b, const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::function<void()>& tick = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& [kind, payload] : a.inbox.TakeSignals()) b.transport.ApplyRemoteSignal(kind, payload);
    for (auto& [kind, payload] : b.inbox.TakeSignals()) a.transport.ApplyRemoteSignal(kind, payload);
    if (tick) tick();
    if (done()) return true;
    a.inbox.WaitForChange(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace corvel::remote::testing
