// The remote host's transport in a process of its own for the browser tests
// and the benchmark: commands on stdin, events on stdout, one line each.
// Every transport call is made on the main thread, as the remote host does.
//
// Commands:  start [<ICE server URL> <user> <password>] | signal <KIND> <payload>
//            | send <text> | stop | quit
//            frames <fps> <seconds> <width> <height> <revision> [busy|screen]
//            (revision 0: frames without FRAME_GEOMETRY; busy: every block
//            changes every frame, more than any link here carries; screen:
//            text that is typed and scrolled)
//            block-next-message <ms>  (the next message callback holds its
//            thread that long)
// Events:    started <0|1> | applied <KIND> <0|1> | sent <0|1> | stopped
//            signal <KIND> <payload> | message <text> | state <s> <type> <proto>
//            frame <rtp> <capture unix ms> | frames-done <pushed> <convert us> <process cpu us> <paint us>
//            callback-after-stop | blocked-callback-done
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_pump.h"
#include "transport.h"

using namespace corvel::remote;

namespace {

std::mutex outMutex;
void Emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::int64_t ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

std::int64_t ProcessCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// Screen-like content: text-like rows, a window that moves, a clock area
// that changes every frame.
void Paint(std::vector<std::uint8_t>& px, int w, int h, int n) {
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = &px[static_cast<std::size_t>(y) * w * 4];
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = row + x * 4;
      const bool textRow = (y / 12) % 3 != 2 && ((x * 7 + y * 13 + (x / 9) * 31) % 11) < 3;
      std::uint8_t v = textRow ? 30 : 235;
      const int wx = (n * 6) % (w > 200 ? w - 200 : 1), wy = h / 3;
      if (x >= wx && x < wx + 200 && y >= wy && y < wy + 150) v = static_cast<std::uint8_t>(90 + (x - wx));
      if (y < 24 && x > w - 120) v = static_cast<std::uint8_t>((n * 17 + x) & 0xFF);
      p[0] = v;
      p[1] = v;
      p[2] = static_cast<std::uint8_t>(v / 2 + 60);
      p[3] = 255;
    }
  }
}

// Content no encoder budget is enough for: noise in 8×8 blocks, new in
// every frame.
void PaintBusy(std::vector<std::uint8_t>& px, int w, int h, int n) {
  std::uint32_t state = 2654435761u * static_cast<std::uint32_t>(n + 1);
  for (int by = 0; by < h; by += 8)
    for (int bx = 0; bx < w; bx += 8) {
      state = state * 1664525u + 1013904223u;
      for (int y = by; y < std::min(by + 8, h); ++y)
        for (int x = bx; x < std::min(bx + 8, w); ++x) {
          std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
          const std::uint32_t v = state ^ (static_cast<std::uint32_t>(x * 31 + y * 17) * 2246822519u);
          p[0] = static_cast<std::uint8_t>(v >> 8);
          p[1] = static_cast<std::uint8_t>(v >> 16);
          p[2] = static_cast<std::uint8_t>(v >> 24);
          p[3] = 255;
        }
    }
}

// A page of text that scrolls by one line every 2 s, with a line being
// typed into (one glyph a frame) that stays in place. A function of the
// frame's RTP timestamp only, so the benchmark's viewer can draw the same
// picture and compare (tests/remote_host/webrtc/screen_content.mjs).
std::uint8_t ScreenValue(int x, int y, std::uint32_t rtp) {
  const std::uint32_t n = rtp / 6000;  // frames of 1/15 s
  const int row = 24, glyph = 10, typingRow = 30;
  int pageY = y + static_cast<int>((n / 30) % 100000) * row;
  int c = x / glyph, xx = x % glyph;
  int r, yy;
  std::int32_t lineLength;
  if (y / row == typingRow) {
    r = -1;
    yy = y % row;
    lineLength = static_cast<std::int32_t>(n % 180);
  } else {
    r = pageY / row;
    yy = pageY % row;
    lineLength = 20 + static_cast<std::int32_t>((static_cast<std::uint32_t>(r) * 37u) % 150u);
  }
  if (c >= lineLength || yy < 6 || yy >= 20 || xx < 1 || xx >= 8) return 240;
  const std::uint32_t h = (static_cast<std::uint32_t>(r) * 73856093u) ^ (static_cast<std::uint32_t>(c) * 19349663u) ^
                          (static_cast<std::uint32_t>(xx * 7 + yy * 13) * 83492791u);
  return (h % 5u) < 2u ? 20 : 240;
}

void PaintScreen(std::vector<std::uint8_t>& px, int w, int h, std::uint32_t rtp) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = ScreenValue(x, y, rtp);
      p[3] = 255;
    }
}

}  // namespace

int main() {
  LibWebRtcTransport transport;
  std::atomic<bool> stopped{false};
  std::atomic<int> blockNextMs{0};
  transport.SetMessageCallback([&](const std::string& text) {
    if (stopped) Emit("callback-after-stop");
    Emit("message " + OneLine(text));
    if (int ms = blockNextMs.exchange(0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      Emit("blocked-callback-done");
    }
  });
  auto signalSink = [&](const std::string& kind, const std::string& payload) {
    if (stopped) Emit("callback-after-stop");
    Emit("signal " + kind + " " + OneLine(payload));
  };

  // Frame pushing, scheduled on the main loop.
  struct Push {
    bool active = false;
    std::string pattern;
    double fps = 15;
    int w = 0, h = 0, pushed = 0, total = 0;
    std::int64_t revision = 0, lastCaptureUs = 0, convertUs = 0, paintUs = 0, cpuStart = 0;
    std::chrono::steady_clock::time_point next;
    std::vector<std::uint8_t> px;
  } push;

  std::string pending;
  std::string lastState;
  const auto EmitState = [&] {
    const std::string state = std::to_string(static_cast<int>(transport.State())) + " " +
                              std::to_string(static_cast<int>(transport.ConnectionType())) + " " +
                              std::to_string(static_cast<int>(transport.TransportProtocol()));
    if (state != lastState) {
      lastState = state;
      Emit("state " + state);
    }
  };
  for (;;) {
    int timeoutMs = 20;
    if (push.active) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(push.next - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(20, wait.count())));
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) > 0) {
      char buf[65536];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    bool quit = false;
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const auto sp = line.find(' ');
      const std::string cmd = line.substr(0, sp);
      const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (cmd == "start") {
        TransportConfig config;
        config.sendScreen = true;
        if (!rest.empty()) {
          char url[512] = {}, user[128] = {}, password[128] = {};
          std::sscanf(rest.c_str(), "%511s %127s %127s", url, user, password);
          config.iceServers.push_back({{url}, user, password});
        }
        stopped = false;
        Emit(std::string("started ") + (transport.Start(config, signalSink) ? "1" : "0"));
      } else if (cmd == "signal") {
        const auto sp2 = rest.find(' ');
        const std::string kind = rest.substr(0, sp2);
        const std::string payload = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
        Emit("applied " + kind + " " + (transport.ApplyRemoteSignal(kind, payload) ? "1" : "0"));
      } else if (cmd == "send") {
        Emit(std::string("sent ") + (transport.Send(rest) ? "1" : "0"));
      } else if (cmd == "frames") {
        double seconds = 0;
        char pattern[16] = "";
        std::sscanf(rest.c_str(), "%lf %lf %d %d %lld %15s", &push.fps, &seconds, &push.w, &push.h,
                    reinterpret_cast<long long*>(&push.revision), pattern);
        push.pattern = pattern;
        push.active = true;
        push.pushed = 0;
        push.total = static_cast<int>(push.fps * seconds);
        push.convertUs = 0;
        push.paintUs = 0;
        push.cpuStart = ProcessCpuUs();
        push.px.assign(static_cast<std::size_t>(push.w) * push.h * 4, 0);
        push.next = std::chrono::steady_clock::now();
      } else if (cmd == "block-next-message") {
        blockNextMs = std::stoi(rest);
      } else if (cmd == "stop") {
        transport.Stop();
        stopped = true;
        push.active = false;
        // The state Stop left is on record before a reader sees "stopped".
        EmitState();
        Emit("stopped");
      } else if (cmd == "quit") {
        quit = true;
      }
    }
    if (quit) break;

    EmitState();

    if (push.active && std::chrono::steady_clock::now() >= push.next) {
      push.next += std::chrono::microseconds(static_cast<std::int64_t>(1e6 / push.fps));
      std::int64_t t = corvel::remote::testing::NtpNowUs();
      if (t <= push.lastCaptureUs) t = push.lastCaptureUs + 1000;
      push.lastCaptureUs = t;
      const std::int64_t paintStart = ThreadCpuUs();
      const std::uint32_t rtp = corvel::remote::testing::RtpOf(t);
      if (push.pattern == "busy") PaintBusy(push.px, push.w, push.h, push.pushed);
      else if (push.pattern == "screen") PaintScreen(push.px, push.w, push.h, rtp);
      else Paint(push.px, push.w, push.h, push.pushed);
      push.paintUs += ThreadCpuUs() - paintStart;
      if (push.revision > 0)
        transport.Send("{\"type\":\"FRAME_GEOMETRY\",\"revision\":" + std::to_string(push.revision) +
                       ",\"rtp\":" + std::to_string(rtp) + "}");
      const std::int64_t before = ThreadCpuUs();
      transport.PushFrame(push.px.data(), push.px.size(), push.w, push.h, push.w * 4, t);
      push.convertUs += ThreadCpuUs() - before;
      Emit("frame " + std::to_string(rtp) + " " + std::to_string(t / 1000 - 2208988800000LL));
      if (++push.pushed >= push.total) {
        push.active = false;
        Emit("frames-done " + std::to_string(push.pushed) + " " + std::to_string(push.convertUs) + " " +
             std::to_string(ProcessCpuUs() - push.cpuStart) + " " + std::to_string(push.paintUs));
      }
    }
  }
  transport.Stop();
  return 0;
}
