#include "core/control_message.h"

#include <chrono>
#include <optional>

#include "core/input_injector.h"
#include "corvel/json.h"
#include "transport.h"

namespace corvel::remote {
namespace {

constexpr std::int64_t kCaptureHealthNs = 2'000'000'000;
constexpr std::int64_t kRejectLogPeriodNs = 10'000'000'000;

constexpr char kTooLarge[] = "控制消息为空或过大";
constexpr char kNoTypeOrSequence[] = "控制消息缺少类型或序号无效";
constexpr char kBadPointer[] = "鼠标坐标参数无效";
constexpr char kBadButton[] = "鼠标按键参数无效";
constexpr char kMoveFirst[] = "请先移动到有效桌面位置";
constexpr char kUnknownButton[] = "不支持的鼠标按键";
constexpr char kWheelNoPointer[] = "滚轮位置不在有效桌面内";
constexpr char kBadWheel[] = "滚轮参数无效";
constexpr char kBadKey[] = "键盘参数无效";
constexpr char kUnknownType[] = "不支持的控制消息类型";
constexpr char kInjectorRefused[] = "本机未授权控制或系统拒绝输入";
constexpr char kCaptureUnhealthy[] = "远端完整画面暂不可用，已暂停操作";
constexpr char kWrongDesktop[] = "远端不在当前可操作桌面，请现场解锁或返回正常桌面";
constexpr char kSuffixOpen[] = "（Windows ";
constexpr char kSuffixClose[] = "）；如为管理员窗口，请更新网吧端并重连";

bool InRange(const std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
  return v && *v >= lo && *v <= hi;
}

}  // namespace

bool IsReleaseMessage(std::string_view message) {
  const auto type = JsonFindString(message, "type");
  if (!type) return false;
  if (*type == "RELEASE_ALL") return true;
  if (*type != "KEY" && *type != "MOUSE_BUTTON") return false;
  const auto pressed = JsonFindBool(message, "pressed");
  return pressed && !*pressed;
}

std::string InputStatusMessage(std::string_view error) {
  return "{\"type\":\"INPUT_STATUS\",\"error\":\"" + JsonEscape(error) + "\"}";
}

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ControlMessageHandler::ControlMessageHandler(InputInjector& injector) : injector_(injector) {}

void ControlMessageHandler::ResetChannel() {
  lastSequence_ = 0;
  pointerValid_ = false;
}

bool ControlMessageHandler::Fail(const char* text) {
  lastError_ = text;
  return false;
}

bool ControlMessageHandler::PointerValid() const {
  // A pointer placed before the layout was replaced points at a place that
  // may now be on another display.
  return pointerValid_ && pointerGeneration_ == injector_.LayoutGeneration();
}

bool ControlMessageHandler::Handle(std::string_view message) {
  lastError_.clear();
  if (message.empty() || message.size() > kMaxControlMessageBytes) return Fail(kTooLarge);
  const auto type = JsonFindString(message, "type");
  const auto sequence = JsonFindNumber(message, "sequence");
  // Releases are never held back by their order: letting go is always safe.
  const bool release = IsReleaseMessage(message);
  if (!type || !sequence || (!release && *sequence <= lastSequence_)) {
    return Fail(kNoTypeOrSequence);
  }

  if (*type == "RELEASE_ALL") {
    injector_.ReleaseAll();
    pointerValid_ = false;
  } else if (*type == "POINTER_MOVE") {
    pointerValid_ = false;
    const auto x = JsonFindNumber(message, "x");
    const auto y = JsonFindNumber(message, "y");
    const auto w = JsonFindNumber(message, "desktopWidth");
    const auto h = JsonFindNumber(message, "desktopHeight");
    if (!InRange(w, 2, 32768) || !InRange(h, 2, 32768) || !InRange(x, 0, *w - 1) ||
        !InRange(y, 0, *h - 1)) {
      return Fail(kBadPointer);
    }
    const std::uint64_t generation = injector_.LayoutGeneration();
    if (!injector_.MovePointer(*x, *y, *w, *h)) return Fail(kInjectorRefused);
    pointerValid_ = true;
    pointerGeneration_ = generation;
  } else if (*type == "MOUSE_BUTTON") {
    const auto button = JsonFindString(message, "button");
    const auto pressed = JsonFindBool(message, "pressed");
    if (!button || !pressed) return Fail(kBadButton);
    if (*pressed && !PointerValid()) return Fail(kMoveFirst);
    int index = -1;
    if (*button == "LEFT") index = 0;
    else if (*button == "RIGHT") index = 1;
    else if (*button == "MIDDLE") index = 2;
    if (index < 0) return Fail(kUnknownButton);
    if (!injector_.SetButton(index, *pressed)) return Fail(kInjectorRefused);
  } else if (*type == "MOUSE_WHEEL") {
    if (!PointerValid()) return Fail(kWheelNoPointer);
    const auto delta = JsonFindNumber(message, "delta");
    if (!InRange(delta, -1200, 1200)) return Fail(kBadWheel);
    if (!injector_.Wheel(*delta)) return Fail(kInjectorRefused);
  } else if (*type == "KEY") {
    const auto key = JsonFindNumber(message, "virtualKey");
    const auto pressed = JsonFindBool(message, "pressed");
    if (!InRange(key, 1, 255) || !pressed) return Fail(kBadKey);
    if (!injector_.SetKey(*key, *pressed)) return Fail(kInjectorRefused);
  } else {
    return Fail(kUnknownType);
  }
  if (*sequence > lastSequence_) lastSequence_ = *sequence;
  return true;
}

void DispatchControlMessage(ControlDispatcher& d, std::string_view message, bool release) {
  const std::int64_t now = d.clock();
  const bool allowed = release || now - d.lastGoodCaptureAt < kCaptureHealthNs;
  std::string text;
  const bool refused = !(allowed && d.handler.Handle(message));
  if (!refused) {
    ++d.accepted;
  } else {
    ++d.rejected;
    if (!allowed) {
      text = kCaptureUnhealthy;
    } else if (d.injector.DesktopMismatch()) {
      text = kWrongDesktop;
    } else {
      text = d.handler.LastError() + kSuffixOpen + std::to_string(d.injector.LastError()) +
             kSuffixClose;
    }
  }
  if (!release && text != d.lastInputStatus && d.transport.Send(InputStatusMessage(text))) {
    d.lastInputStatus = text;
  }
  if (refused) {
    const std::int64_t at = d.clock();
    if (at >= d.nextRejectLogAt) {
      if (d.log) d.log("input rejected: " + text);
      d.nextRejectLogAt = at + kRejectLogPeriodNs;
    }
  }
}

}  // namespace corvel::remote
