// The viewer's input messages: validation, translation into injector calls,
// and the gate that accounts for them and tells the viewer by INPUT_STATUS
// whether input is accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvel::remote {

class InputInjector;
class LibWebRtcTransport;

inline constexpr std::size_t kMaxControlMessageBytes = 4096;

// A KEY or MOUSE_BUTTON whose "pressed" is present and false, or RELEASE_ALL:
// the messages that only ever let go of input.
bool IsReleaseMessage(std::string_view message);

// {"type":"INPUT_STATUS","error":"<escaped text>"}
std::string InputStatusMessage(std::string_view error);

class ControlMessageHandler {
 public:
  explicit ControlMessageHandler(InputInjector& injector);

  // Validates and carries out one input message; true when injected (or a
  // release had nothing to do). On false LastError holds the reason.
  bool Handle(std::string_view message);
  const std::string& LastError() const { return lastError_; }
  // A new control channel: its viewer counts sequences afresh and has not
  // placed the pointer yet.
  void ResetChannel();

 private:
  bool Fail(const char* text);
  bool PointerValid() const;

  InputInjector& injector_;
  std::int64_t lastSequence_ = 0;
  bool pointerValid_ = false;
  std::uint64_t pointerGeneration_ = 0;  // layout the pointer was placed on
  std::string lastError_;
};

// Steady clock in nanoseconds.
using SteadyClock = std::function<std::int64_t()>;
std::int64_t SteadyNowNs();
// One log line (UTF-8) under the remote host's component.
using LogSink = std::function<void(const std::string& line)>;

// The gate's working record. References point at state owned by the run.
struct ControlDispatcher {
  ControlDispatcher(const std::int64_t& lastGoodCaptureAt, ControlMessageHandler& handler,
                    const InputInjector& injector, LibWebRtcTransport& transport,
                    std::int64_t nextRejectLogAt, LogSink log, SteadyClock clock = SteadyNowNs)
      : lastGoodCaptureAt(lastGoodCaptureAt),
        handler(handler),
        injector(injector),
        transport(transport),
        nextRejectLogAt(nextRejectLogAt),
        log(std::move(log)),
        clock(std::move(clock)) {}

  const std::int64_t& lastGoodCaptureAt;
  ControlMessageHandler& handler;
  const InputInjector& injector;
  LibWebRtcTransport& transport;
  std::int64_t nextRejectLogAt;
  LogSink log;
  SteadyClock clock;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::string lastInputStatus;
};

void DispatchControlMessage(ControlDispatcher& dispatcher, std::string_view message, bool release);

}  // namespace corvel::remote
