// The remote host's readers of the viewer's control messages: the inbound
// queue, the sequence gate and routing, and the handler that validates input
// and drives the injector. One input is a run of messages on one channel.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/consent_lease.h"
#include "core/control_message.h"
#include "core/control_routing.h"
#include "core/input_injector.h"
#include "corvel/json.h"
#include "fuzz_check.h"
#include "io_fakes.h"
#include "transport.h"

using namespace corvel;
using namespace corvel::remote;

namespace {

// The wall time stays fixed for the whole run, so a consent lease that ends 1000 later remains in
// force throughout. Only the steady clock, counted in nanoseconds, moves.
constexpr std::int64_t kWallNow = 1'800'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// Two monitors side by side, the right one lower: points of the virtual
// screen that lie on neither exist.
DisplayLayout TwoMonitors() {
  DisplayLayout l;
  l.monitors = {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}, {"\\\\.\\DISPLAY2", 1920, 200, 1280, 1024, false}};
  // The right monitor starts at x 1920 and y 200, so the whole is 1920 + 1280 = 3200 wide and 200
  // + 1024 = 1224 high. The point (100, 1100) is inside this rectangle but below the left monitor,
  // and (2000, 100) is above the right one.
  l.virtualScreen = {0, 0, 3200, 1224};
  l.selectedRect = l.virtualScreen;
  l.selectedId = "ALL";
  l.revision = 7;
  return l;
}

// Both ends count, and a missing number fails, so a check made with this also proves that the
// field was there.
bool InRange(std::optional<std::int64_t> v, std::int64_t lo, std::int64_t hi) { return v && *v >= lo && *v <= hi; }

// What reaches the system is what a valid message may ask for.
void CheckEvent(const InputEvent& e) {
  if (e.kind == InputEvent::Kind::Keyboard) {
    FUZZ_CHECK(e.virtualKey >= 1 && e.virtualKey <= 255);
    FUZZ_CHECK(e.flags == 0 || e.flags == input_flags::kKeyUp);
    return;
  }
  switch (e.flags) {
    case input_flags::kMouseMoveAbsoluteVirtualDesk:
      FUZZ_CHECK(e.dx >= 0 && e.dx <= 65535 && e.dy >= 0 && e.dy <= 65535);
      break;
    case input_flags::kWheel:
      FUZZ_CHECK(e.mouseData >= -1200 && e.mouseData <= 1200);
      break;
    case input_flags::kLeftDown: case input_flags::kLeftUp: case input_flags::kRightDown:
    case input_flags::kRightUp: case input_flags::kMiddleDown: case input_flags::kMiddleUp:
      break;
    default:
      // A string literal is never null, so its negation is false: the check fails here and prints
      // the text.
      FUZZ_CHECK(!"unexpected mouse event");
  }
}

// A message the handler carried out was within the bounds of its type.
void CheckAccepted(std::string_view m, std::int64_t lastAccepted) {
  const auto type = JsonFindString(m, "type");
  const auto sequence = JsonFindNumber(m, "sequence");
  FUZZ_CHECK(type && sequence);
  FUZZ_CHECK(!m.empty() && m.size() <= kMaxControlMessageBytes);
  // A release may repeat or go below the last accepted number; anything else must exceed it. After
  // 12, a key message numbered 12 fails here and a release numbered 5 does not.
  FUZZ_CHECK(IsReleaseMessage(m) || *sequence > lastAccepted);
  if (*type == "POINTER_MOVE") {
    const auto w = JsonFindNumber(m, "desktopWidth");
    const auto h = JsonFindNumber(m, "desktopHeight");
    // Both sizes are checked before x and y, because the upper bounds there dereference them. With
    // a width of 1920 the largest x is 1919.
    FUZZ_CHECK(InRange(w, 2, 32768) && InRange(h, 2, 32768));
    FUZZ_CHECK(InRange(JsonFindNumber(m, "x"), 0, *w - 1) && InRange(JsonFindNumber(m, "y"), 0, *h - 1));
  } else if (*type == "MOUSE_BUTTON") {
    const auto button = JsonFindString(m, "button");
    FUZZ_CHECK(button && (*button == "LEFT" || *button == "RIGHT" || *button == "MIDDLE"));
    // This tests that the flag is present, not that it is true: a button going up, with false,
    // passes as well.
    FUZZ_CHECK(JsonFindBool(m, "pressed"));
  } else if (*type == "MOUSE_WHEEL") {
    FUZZ_CHECK(InRange(JsonFindNumber(m, "delta"), -1200, 1200));
  } else if (*type == "KEY") {
    FUZZ_CHECK(InRange(JsonFindNumber(m, "virtualKey"), 1, 255) && JsonFindBool(m, "pressed"));
  } else {
    FUZZ_CHECK(*type == "RELEASE_ALL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool protocol2 = input.ConsumeBool();
  const bool captureHealthy = input.ConsumeBool();

  std::int64_t wallNow = kWallNow;
  ConsentLeaseStore consent{[&wallNow] { return wallNow; }};
  FUZZ_CHECK(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 1000, true, true}));
  testing::FakeInput system;
  system.sendError = 87;
  const std::vector<InputEvent>& events = system.events;
  InputInjector injector{consent, system.Sender(), system.Check()};
  const DisplayLayout layout = TwoMonitors();
  injector.SetLayout(layout);
  ControlMessageHandler handler{injector};
  testing::RecordingTransport transport;
  std::int64_t steadyNow = 100 * kSecond;
  // This is never renewed during the run. Unhealthy capture leaves it at 0 while the clock starts
  // at 100 seconds, so it is stale from the first message and only releases may pass.
  const std::int64_t lastGoodCaptureAt = captureHealthy ? steadyNow : 0;
  std::vector<std::string> logs;
  ControlDispatcher dispatcher{lastGoodCaptureAt, handler, injector, transport, steadyNow,
                               [&logs](const std::string& l) { logs.push_back(l); },
                               [&steadyNow] { return steadyNow; }};

  ControlMessageQueue queue;
  SequenceGate gate;
  std::int64_t lastAccepted = 0;  // the handler's own count, from what it carried out
  std::vector<std::string> batch;
  while (input.remaining_bytes() > 0) {
    system.sendOk = input.ConsumeIntegral<std::uint8_t>() != 0;
    system.desktopOk = input.ConsumeIntegral<std::uint8_t>() != 0;
    steadyNow += input.ConsumeIntegralInRange<std::int64_t>(0, 20 * kSecond);
    // The extra 64 bytes let a text exceed the limit, so the queue's refusal of oversized messages
    // is reached as well as its refusal of empty ones.
    const std::string text = input.ConsumeRandomLengthString(kMaxControlMessageBytes + 64);
    queue.Enqueue(text);
    const bool overflowed = queue.TakeAll(batch);
    FUZZ_CHECK(!overflowed);
    FUZZ_CHECK(batch.size() == (text.empty() || text.size() > kMaxControlMessageBytes ? 0u : 1u));
    if (batch.empty()) continue;

    const std::int64_t gateBefore = gate.Last();
    const auto sequence = JsonFindNumber(text, "sequence");
    const RoutedMessage routed = RouteControlMessage(text, gate, protocol2, layout.revision);
    FUZZ_CHECK(routed.release == (routed.route != ControlRoute::Ignored && IsReleaseMessage(text)));
    FUZZ_CHECK(gate.Last() >= gateBefore);
    // With the gate at 10, a key message numbered 10 is ignored, while 11 is admitted and
    // refreshes the watchdog. A release numbered 4 is admitted without refreshing it. Without a
    // sequence even a release is ignored.
    const bool admitted = sequence && (*sequence > gateBefore || IsReleaseMessage(text));
    FUZZ_CHECK((routed.route != ControlRoute::Ignored) == admitted);
    FUZZ_CHECK(routed.refreshesWatchdog == (sequence && *sequence > gateBefore));
    if (routed.refreshesWatchdog) FUZZ_CHECK(gate.Last() == *sequence);
    if (routed.route != ControlRoute::Input && routed.route != ControlRoute::ReleaseAll) continue;

    const std::size_t eventsBefore = events.size();
    const std::size_t sentBefore = transport.sent.size();
    const std::uint64_t acceptedBefore = dispatcher.accepted;
    const std::uint64_t rejectedBefore = dispatcher.rejected;
    // The expected verdict is worked out apart from the dispatcher: capture last good at 100
    // seconds allows input at 101.9 but not at 102, and releases pass at any age.
    const bool allowed = routed.release || steadyNow - lastGoodCaptureAt < 2 * kSecond;
    DispatchControlMessage(dispatcher, text, routed.release);
    FUZZ_CHECK(dispatcher.accepted + dispatcher.rejected == acceptedBefore + rejectedBefore + 1);
    if (dispatcher.accepted != acceptedBefore) {
      FUZZ_CHECK(allowed && handler.LastError().empty());
      CheckAccepted(text, lastAccepted);
      // An accepted release may carry an older number, so the maximum keeps the count from going
      // back: after 12, a release numbered 5 leaves it at 12.
      lastAccepted = std::max(lastAccepted, *JsonFindNumber(text, "sequence"));
    } else if (allowed) {
      FUZZ_CHECK(!handler.LastError().empty());
    } else {
      FUZZ_CHECK(events.size() == eventsBefore);
    }
    for (std::size_t i = eventsBefore; i < events.size(); ++i) CheckEvent(events[i]);
    // Releases are never answered; anything else at most once, with an INPUT_STATUS.
    FUZZ_CHECK(transport.sent.size() - sentBefore <= (routed.release ? 0u : 1u));
    for (std::size_t i = sentBefore; i < transport.sent.size(); ++i) {
      const std::string& status = transport.sent[i];
      FUZZ_CHECK(JsonFindString(status, "type") == std::string("INPUT_STATUS"));
      FUZZ_CHECK(status.find('\n') == std::string::npos && status.find('\r') == std::string::npos);
    }
  }
  FUZZ_CHECK(logs.size() <= dispatcher.rejected);
  // Whatever was pressed can be let go.
  system.sendOk = system.desktopOk = true;
  // The last message may have left the fake failing, so sending and the desktop are switched back
  // on first. A key or button still held after this is then the injector's own doing.
  injector.ReleaseAll();
  FUZZ_CHECK(!injector.AnyPressed());
  return 0;
}
