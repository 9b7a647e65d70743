#include "core/display_capture.h"

#include <map>
#include <new>
#include <utility>

#include "core/consent_lease.h"
#include "core/frame_scaler.h"
#include "transport.h"

namespace corvel::remote {
namespace {

constexpr char kDisplayGone[] = "显示器已断开，请刷新列表";
constexpr char kAreaTooLarge[] = "全部屏幕范围过大，已保留当前屏幕；请逐屏切换操作";
constexpr char kViewRefused[] = "屏幕查看未授权或尺寸无效";
constexpr char kNoCapturer[] = "无法采集所选屏幕，请选择其他屏幕或重新连接";
constexpr char kNoMonitor[] = "未检测到显示器，等待显示器恢复";
constexpr char kViewRevoked[] = "屏幕查看授权已撤销或过期";
constexpr char kDesktopLocked[] = "远端桌面已锁定或切换，已暂停画面和操作；请现场回到正常桌面";
constexpr char kNoFrame[] = "完整桌面采集失败，正在重试；不会以单个窗口代替桌面";

}  // namespace

DisplayCaptureManager::DisplayCaptureManager(LibWebRtcTransport& transport,
                                             const ConsentLeaseStore& consent,
                                             std::unique_ptr<DisplayPlatform> platform)
    : transport_(transport),
      consent_(consent),
      platform_(std::move(platform)),
      grabber_(platform_->CreateGrabber()) {}

DisplayCaptureManager::~DisplayCaptureManager() = default;

bool DisplayCaptureManager::Initialize() {
  RefreshLayout();
  return ready_;
}

void DisplayCaptureManager::TearDown() {
  screenCapturer_.reset();
  if (grabber_) grabber_->Reset();
  ready_ = false;
  grabberReady_ = false;
}

void DisplayCaptureManager::Stop() { TearDown(); }

bool DisplayCaptureManager::RefreshLayout() {
  std::map<std::string, std::int64_t> screenIds = ScreenIdsByName(platform_->ScreenList());
  std::vector<MonitorInfo> monitors = SelectMonitors(platform_->EnumerateMonitors());
  std::string signature = LayoutSignature(monitors, screenIds);
  if (signature == layoutSignature_ && ready_ && !reselectDue_) return false;
  reselectDue_ = false;
  if (signature != layoutSignature_) platform_->Log("display layout: " + signature);
  layoutSignature_ = std::move(signature);
  screenIds_ = std::move(screenIds);
  layout_.monitors = std::move(monitors);
  layout_.virtualScreen = platform_->VirtualScreen();
  const std::string id = ChooseSelection(layout_, layout_.selectedId);
  if (!id.empty()) {
    SelectDisplay(id);
    return true;
  }
  TearDown();
  layout_.selectedRect = {};
  ++layout_.revision;
  error_ = kNoMonitor;
  return true;
}

bool DisplayCaptureManager::SelectDisplay(const std::string& displayId) {
  ScreenRect area;
  if (displayId == kAllDisplays) {
    area = layout_.virtualScreen;
  } else {
    const MonitorInfo* found = nullptr;
    for (const MonitorInfo& m : layout_.monitors) {
      if (m.id == displayId) found = &m;
    }
    if (!found) {
      error_ = kDisplayGone;
      return false;
    }
    area = {found->left, found->top, found->width, found->height};
  }
  if (!IsCapturableArea(area.width, area.height)) {
    error_ = kAreaTooLarge;
    return false;
  }
  TearDown();
  ++layout_.revision;
  layout_.selectedId = displayId;
  layout_.selectedRect = area;
  if (!consent_.IsViewAllowed() || !IsUsableSize(area.width, area.height)) {
    error_ = kViewRefused;
    return false;
  }
  StartScreenCapturer(displayId);
  const std::int64_t right = static_cast<std::int64_t>(area.left) + area.width;
  const std::int64_t bottom = static_cast<std::int64_t>(area.top) + area.height;
  grabberReady_ = grabber_ && right <= INT32_MAX && bottom <= INT32_MAX &&
                  grabber_->Select(area.left, area.top, static_cast<std::int32_t>(right),
                                   static_cast<std::int32_t>(bottom));
  ready_ = screenCapturer_ || grabberReady_;
  if (!ready_) {
    error_ = kNoCapturer;
    return false;
  }
  error_.clear();
  return true;
}

std::string DisplayCaptureManager::BuildLayoutMessage() {
  return BuildDisplayLayoutText(layout_, platform_->ComputerName(), ready_, error_);
}

bool DisplayCaptureManager::CaptureTick() {
  if (!ready_) return false;
  if (!consent_.IsViewAllowed()) {
    TearDown();
    error_ = kViewRevoked;
    return false;
  }
  if (!platform_->InputDesktopAccessible()) {
    error_ = kDesktopLocked;
    return false;
  }
  if (screenCapturer_) {
    frameDelivered_ = false;
    capturerGaveUp_ = false;
    screenCapturer_->CaptureFrame();
    if (capturerGaveUp_) {
      // Its screens changed under it: GDI goes on, the next refresh selects again.
      screenCapturer_.reset();
      reselectDue_ = true;
    }
    if (frameDelivered_) {
      error_.clear();
      return true;
    }
  }
  if (grabberReady_) {
    grabber_->CaptureInto(frame_);
    if (frame_.status == GdiCaptureResult::kTaken &&
        Deliver(frame_.pixels.data(), frame_.pixels.size(), frame_.width, frame_.height,
                frame_.stride)) {
      NoteSource("full-desktop-gdi", frame_.width, frame_.height);
      error_.clear();
      return true;
    }
  }
  error_ = kNoFrame;
  return false;
}

void DisplayCaptureManager::StartScreenCapturer(const std::string& displayId) {
  ScreenSource source{kFullDesktopScreenId, {}};
  if (displayId != kAllDisplays) {
    const auto it = screenIds_.find(displayId);
    if (it == screenIds_.end()) return;  // a monitor without a screen id: GDI only
    source = {it->second, displayId};
  }
  screenCapturer_ = platform_->CreateScreenCapturer();
  if (screenCapturer_ && !(screenCapturer_->SelectSource(source) && screenCapturer_->Start(this))) {
    screenCapturer_.reset();
  }
}

void DisplayCaptureManager::OnCaptureResult(CaptureResult result, const DesktopFrame* frame) {
  if (result == CaptureResult::kErrorPermanent) capturerGaveUp_ = true;
  if (result != CaptureResult::kSuccess || !frame || !frame->data) return;
  if (frame->width <= 0 || frame->height <= 0 ||
      static_cast<std::int64_t>(frame->stride) < 4LL * frame->width) {
    return;
  }
  const std::size_t length =
      static_cast<std::size_t>(frame->stride) * static_cast<std::size_t>(frame->height);
  frameDelivered_ = Deliver(frame->data, length, frame->width, frame->height, frame->stride);
  if (frameDelivered_) {
    NoteSource("webrtc-" + std::to_string(frame->capturerId), frame->width,
               frame->height);
  }
}

bool DisplayCaptureManager::Deliver(const std::uint8_t* pixels, std::size_t length,
                                    std::int32_t width, std::int32_t height, std::int32_t stride) {
  const ScreenRect& area = layout_.selectedRect;
  if (width != area.width || height != area.height) return false;
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(stride) < 4LL * width ||
      static_cast<std::uint64_t>(length) <
          static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height)) {
    return false;
  }
  const std::int64_t ntpMs = NextFrameNtpMs(platform_->UnixMicros(), lastFrameNtpMs_);
  lastFrameNtpMs_ = ntpMs;
  const std::int64_t captureUs = ntpMs * 1000;
  if (frameGeometryEnabled_ &&
      !transport_.Send(FrameGeometryText(layout_.revision, FrameRtpKey(ntpMs)))) {
    return false;
  }
  if (!IsCapturableArea(area.width, area.height)) return false;
  const FrameSize target = layout_.selectedId == kAllDisplays
                               ? WholeDesktopTargetSize(width, height)
                               : FrameSize{width, height};
  if (target == FrameSize{width, height}) {
    return transport_.PushFrame(pixels, length, static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height),
                                static_cast<std::uint32_t>(stride), captureUs);
  }
  const std::size_t scaledLength =
      static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height) * 4;
  try {
    scaledFrame_.resize(scaledLength);
  } catch (const std::bad_alloc&) {
    scaledFrame_ = {};
    return false;
  }
  if (!ScaleBgraBilinear(pixels, stride, width, height, scaledFrame_.data(), target.width * 4,
                         target.width, target.height)) {
    return false;
  }
  return transport_.PushFrame(scaledFrame_.data(), scaledFrame_.size(),
                              static_cast<std::uint32_t>(target.width),
                              static_cast<std::uint32_t>(target.height),
                              static_cast<std::uint32_t>(target.width) * 4, captureUs);
}

void DisplayCaptureManager::NoteSource(const std::string& source, std::int32_t width,
                                       std::int32_t height) {
  std::string text = source + " " + std::to_string(width) + "x" +
                     std::to_string(height) + " revision=" + std::to_string(layout_.revision);
  if (text == lastSourceText_) return;
  platform_->Log("full desktop source: " + text);
  lastSourceText_ = std::move(text);
}

}  // namespace corvel::remote
