#include "gdi_desktop_capturer.h"

#include <new>

#include "input_desktop.h"

namespace corvel::remote {
namespace {

constexpr DWORD kCaptureBltCopy = SRCCOPY | CAPTUREBLT;  // includes layered windows
constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);
constexpr std::int32_t kEOutOfMemory = static_cast<std::int32_t>(0x8007000E);
constexpr DWORD kReadFault = 30;

}  // namespace

std::int32_t HresultFromWindowsCode(std::int64_t code) {
  if (code <= 0) return static_cast<std::int32_t>(code);
  return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

std::unique_ptr<GdiDesktopCapturer> GdiDesktopCapturer::Create() {
  return std::make_unique<GdiDesktopCapturer>(IsInputDesktopAccessible);
}

GdiDesktopCapturer::GdiDesktopCapturer(DesktopCheck desktopCheck)
    : desktopCheck_(std::move(desktopCheck)) {}

GdiDesktopCapturer::~GdiDesktopCapturer() { Reset(); }

void GdiDesktopCapturer::Reset() {
  if (memoryDc_ && previousBitmap_) SelectObject(memoryDc_.get(), previousBitmap_);
  previousBitmap_ = nullptr;
  bitmap_.reset();
  bits_ = nullptr;
  memoryDc_.reset();
  screenDc_.reset();
  origin_ = {};
  ready_ = false;
}

bool GdiDesktopCapturer::Select(std::int32_t left, std::int32_t top, std::int32_t right,
                                std::int32_t bottom) {
  Reset();
  region_ = {left, top, right, bottom};
  const std::int64_t width = static_cast<std::int64_t>(right) - left;
  const std::int64_t height = static_cast<std::int64_t>(bottom) - top;
  if (width < 1 || width > 16384 || height < 1 || height > 16384 || width * height > 16777216) {
    return false;
  }
  screenDc_.reset(GetDC(nullptr));
  if (!screenDc_) return false;
  origin_ = {left, top};
  memoryDc_.reset(CreateCompatibleDC(screenDc_.get()));
  if (!memoryDc_) {
    Reset();
    return false;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bitmap_.reset(CreateDIBSection(screenDc_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap_ || !bits) {
    Reset();
    return false;
  }
  bits_ = static_cast<const std::uint8_t*>(bits);
  HGDIOBJ previous = SelectObject(memoryDc_.get(), bitmap_.get());
  if (!previous || previous == HGDI_ERROR) {
    Reset();
    return false;
  }
  previousBitmap_ = previous;
  ready_ = true;
  return true;
}

void GdiDesktopCapturer::CaptureInto(GdiCaptureResult& out) {
  out.status = GdiCaptureResult::kFailed;
  out.width = out.height = out.stride = 0;
  out.pixels.clear();  // keeps its capacity for the next frame
  out.result = kEFail;
  if (!ready_) return;
  std::uint32_t err = 0;
  if (!desktopCheck_ || !desktopCheck_(err)) {
    out.status = GdiCaptureResult::kDesktopUnreachable;
    out.result = HresultFromWindowsCode(static_cast<std::int32_t>(err));
    return;
  }
  const int width = region_.right - region_.left;
  const int height = region_.bottom - region_.top;
  const bool copied =
      BitBlt(memoryDc_.get(), 0, 0, width, height, screenDc_.get(), origin_.x, origin_.y,
             kCaptureBltCopy) ||
      BitBlt(memoryDc_.get(), 0, 0, width, height, screenDc_.get(), origin_.x, origin_.y, SRCCOPY);
  if (!copied) {
    const DWORD last = GetLastError();
    out.result = HresultFromWindowsCode(last ? last : kReadFault);
    screenDc_.reset(GetDC(nullptr));  // may stay null: the next copy then fails the same way
    return;
  }
  // Batched drawing into the DIB section must be finished before its bits are read.
  GdiFlush();
  const std::size_t length = static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height);
  try {
    out.pixels.assign(bits_, bits_ + length);
  } catch (const std::bad_alloc&) {
    out.pixels = {};
    out.result = kEOutOfMemory;
    return;
  }
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  out.status = GdiCaptureResult::kTaken;
  out.result = 0;
}

GdiCaptureResult GdiDesktopCapturer::Capture() {
  GdiCaptureResult out;
  CaptureInto(out);
  return out;
}

}  // namespace corvel::remote
