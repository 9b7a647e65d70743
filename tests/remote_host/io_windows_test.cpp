// The display and input classes against the real system under Wine on a
// private X display: injected input as the messages a window receives,
// GDI frames against a screenshot of the same screen, and the real
// enumeration through the capture manager.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/consent_lease.h"
#include "core/control_message.h"
#include "core/display_capture.h"
#include "core/input_injector.h"
#include "gdi_desktop_capturer.h"
#include "input_desktop.h"
#include "input_sender.h"
#include "io_fakes.h"

namespace corvel::remote {
namespace {

using namespace testing;

constexpr std::int64_t kWallNow = 1'800'000'000'000'000;

struct Received {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

std::vector<Received>* g_received = nullptr;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN:
    case WM_RBUTTONUP: case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MOUSEWHEEL:
    case WM_KEYDOWN: case WM_KEYUP:
      if (g_received) g_received->push_back({msg, wParam, lParam});
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

// A borderless window over the whole screen that records input messages.
class TestWindow {
 public:
  TestWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CorvelIoTestWindow";
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"corvel io test", WS_POPUP | WS_VISIBLE,
                            0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                            nullptr, nullptr, wc.hInstance, nullptr);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    g_received = &received;
    Pump();
  }
  ~TestWindow() {
    g_received = nullptr;
    DestroyWindow(hwnd_);
  }
  HWND hwnd() const { return hwnd_; }

  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Pumps until the predicate holds or 5 s passed; true when it held.
  bool PumpUntil(const std::function<bool()>& done) {
    const ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
      Pump();
      if (done()) return true;
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    }
  }
  // Waits for a message of this kind and takes every message up to it.
  std::vector<Received> Expect(UINT message) {
    const bool got = PumpUntil([&] {
      for (const Received& r : received) {
        if (r.message == message) return true;
      }
      return false;
    });
    EXPECT_TRUE(got) << "no message 0x" << std::hex << message;
    std::vector<Received> taken;
    taken.swap(received);
    return taken;
  }
  const Received* Last(const std::vector<Received>& list, UINT message) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->message == message) return &*it;
    }
    return nullptr;
  }

  std::vector<Received> received;

 private:
  HWND hwnd_ = nullptr;
};

struct InputFixture : ::testing::Test {
  std::int64_t wallNow = kWallNow;
  ConsentLeaseStore consent{[this] { return wallNow; }};
  RecordingTransport transport;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<ControlMessageHandler> handler;
  std::int64_t sequence = 0;
  TestWindow window;

  void SetUp() override {
    ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 1000, true, true}));
    injector = std::make_unique<InputInjector>(consent, SendInputEvent, IsInputDesktopAccessible);
    handler = std::make_unique<ControlMessageHandler>(*injector);
    auto manager = DisplayCaptureManager::Create(transport, consent);
    ASSERT_TRUE(manager->Initialize()) << manager->LastError();
    injector->SetLayout(manager->Layout());
  }
  void TearDown() override {
    handler.reset();
    injector.reset();
  }
  bool Handle(const std::string& type, const std::string& body) {
    const std::string m =
        "{\"type\":\"" + type + "\",\"sequence\":" + std::to_string(++sequence) + body + "}";
    const bool ok = handler->Handle(m);
    EXPECT_TRUE(ok) << m << ": " << handler->LastError();
    return ok;
  }
};

TEST(InputDesktopTest, TheDefaultDesktopIsAccessible) {
  std::uint32_t error = 99;
  EXPECT_TRUE(IsInputDesktopAccessible(error));
  EXPECT_EQ(error, 0u);
}

TEST_F(InputFixture, PointerButtonsWheelAndKeysReachTheWindow) {
  // 1920 x 1080 screen, a half-size picture: (100, 50) is desktop (200, 100).
  Handle("POINTER_MOVE", ",\"x\":100,\"y\":50,\"desktopWidth\":960,\"desktopHeight\":540");
  auto got = window.Expect(WM_MOUSEMOVE);
  const Received* move = window.Last(got, WM_MOUSEMOVE);
  ASSERT_TRUE(move);
  EXPECT_EQ(static_cast<short>(LOWORD(move->lParam)), 200);
  EXPECT_EQ(static_cast<short>(HIWORD(move->lParam)), 100);

  struct Case {
    const char* button;
    UINT down, up;
  };
  for (const Case& c : {Case{"LEFT", WM_LBUTTONDOWN, WM_LBUTTONUP},
                        Case{"RIGHT", WM_RBUTTONDOWN, WM_RBUTTONUP},
                        Case{"MIDDLE", WM_MBUTTONDOWN, WM_MBUTTONUP}}) {
    Handle("MOUSE_BUTTON", std::string(",\"button\":\"") + c.button + "\",\"pressed\":true");
    got = window.Expect(c.down);
    const Received* down = window.Last(got, c.down);
    ASSERT_TRUE(down) << c.button;
    EXPECT_EQ(static_cast<short>(LOWORD(down->lParam)), 200) << c.button;
    EXPECT_EQ(static_cast<short>(HIWORD(down->lParam)), 100) << c.button;
    Handle("MOUSE_BUTTON", std::string(",\"button\":\"") + c.button + "\",\"pressed\":false");
    window.Expect(c.up);
  }

  Handle("MOUSE_WHEEL", ",\"delta\":-240");
  got = window.Expect(WM_MOUSEWHEEL);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(window.Last(got, WM_MOUSEWHEEL)->wParam), -240);

  Handle("KEY", ",\"virtualKey\":65,\"pressed\":true");
  got = window.Expect(WM_KEYDOWN);
  EXPECT_EQ(window.Last(got, WM_KEYDOWN)->wParam, 0x41u);
  Handle("KEY", ",\"virtualKey\":65,\"pressed\":false");
  got = window.Expect(WM_KEYUP);
  EXPECT_EQ(window.Last(got, WM_KEYUP)->wParam, 0x41u);
  EXPECT_FALSE(injector->AnyPressed());
}

TEST_F(InputFixture, AfterALapsedLeaseHeldInputIsStillLetGo) {
  Handle("POINTER_MOVE", ",\"x\":10,\"y\":10,\"desktopWidth\":100,\"desktopHeight\":100");
  Handle("KEY", ",\"virtualKey\":16,\"pressed\":true");
  window.Expect(WM_KEYDOWN);
  Handle("MOUSE_BUTTON", ",\"button\":\"LEFT\",\"pressed\":true");
  window.Expect(WM_LBUTTONDOWN);

  wallNow = kWallNow + 1000;
  EXPECT_FALSE(handler->Handle("{\"type\":\"KEY\",\"sequence\":90,\"virtualKey\":66,\"pressed\":true}"));
  injector->ReleaseAll();
  auto got = window.Expect(WM_KEYUP);
  if (!window.Last(got, WM_LBUTTONUP)) got = window.Expect(WM_LBUTTONUP);
  EXPECT_FALSE(injector->AnyPressed());
  for (const Received& r : got) EXPECT_NE(r.wParam, 0x42u) << "a refused press arrived";
}

TEST_F(InputFixture, StoppingReleasesHeldKeysAndButtons) {
  Handle("POINTER_MOVE", ",\"x\":10,\"y\":10,\"desktopWidth\":100,\"desktopHeight\":100");
  Handle("MOUSE_BUTTON", ",\"button\":\"RIGHT\",\"pressed\":true");
  window.Expect(WM_RBUTTONDOWN);
  Handle("KEY", ",\"virtualKey\":17,\"pressed\":true");
  window.Expect(WM_KEYDOWN);
  handler.reset();
  injector.reset();  // the run's end destroys the injector
  auto got = window.Expect(WM_KEYUP);
  if (!window.Last(got, WM_RBUTTONUP)) window.Expect(WM_RBUTTONUP);
}

// --- GDI capture -------------------------------------------------------

TEST(GdiCapturerTest, SelectAcceptsOnlyCapturableRegions) {
  GdiDesktopCapturer capturer(IsInputDesktopAccessible);
  struct Case {
    int left, top, right, bottom;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, 16384, 1024, true},
      {0, 0, 16385, 1024, false},
      {0, 0, 100, 0, false},
      {0, 0, 8192, 4096, false},  // 33,554,432 pixels
      {-1920, 0, 0, 1080, true},  // a monitor left of the primary one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capturer.Select(c.left, c.top, c.right, c.bottom), c.ok) << c.right << "x" << c.bottom;
    EXPECT_EQ(capturer.Ready(), c.ok);
  }
  capturer.Reset();
  capturer.Reset();
  GdiDesktopCapturer neverSelected(IsInputDesktopAccessible);
}

TEST(GdiCapturerTest, ReportsNotReadyAndAnUnreachableDesktop) {
  bool desktopOk = false;
  GdiDesktopCapturer capturer([&desktopOk](std::uint32_t& e) {
    e = desktopOk ? 0 : 5;
    return desktopOk;
  });
  GdiCaptureResult r = capturer.Capture();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(static_cast<std::uint32_t>(r.result), 0x80004005u);
  ASSERT_TRUE(capturer.Select(0, 0, 64, 32));
  r = capturer.Capture();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(static_cast<std::uint32_t>(r.result), 0x80070005u);
  EXPECT_TRUE(r.pixels.empty());
  EXPECT_TRUE(capturer.Ready());
  desktopOk = true;  // unlocked: the next tick captures again
  r = capturer.Capture();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.width, 64);
  EXPECT_EQ(r.height, 32);
  EXPECT_EQ(r.stride, 256);
  EXPECT_EQ(r.pixels.size(), 64u * 32 * 4);
}

// Known colours in known places: four quadrants of a 400 x 200 block at
// (300, 200), and a horizontal grey ramp below it.
COLORREF QuadrantColour(int qx, int qy) {
  static const COLORREF colours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(250, 200, 20)};
  return colours[qy * 2 + qx];
}

void DrawPattern(HWND hwnd) {
  HDC dc = GetDC(hwnd);
  RECT all{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
  FillRect(dc, &all, black);
  DeleteObject(black);
  for (int qy = 0; qy < 2; ++qy) {
    for (int qx = 0; qx < 2; ++qx) {
      RECT r{300 + qx * 200, 200 + qy * 100, 500 + qx * 200, 300 + qy * 100};
      HBRUSH b = CreateSolidBrush(QuadrantColour(qx, qy));
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
  }
  for (int x = 0; x < 256; ++x) {
    RECT r{300 + x, 420, 301 + x, 440};
    HBRUSH b = CreateSolidBrush(RGB(x, x, x));
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  ReleaseDC(hwnd, dc);
  GdiFlush();
}

COLORREF PixelAt(const GdiCaptureResult& f, int x, int y) {
  const std::uint8_t* p = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
  return RGB(p[2], p[1], p[0]);
}

bool ShowsPattern(const GdiCaptureResult& f) {
  if (f.status != 0) return false;
  for (int qy = 0; qy < 2; ++qy) {
    for (int qx = 0; qx < 2; ++qx) {
      if (PixelAt(f, 400 + qx * 200, 250 + qy * 100) != QuadrantColour(qx, qy)) return false;
    }
  }
  return PixelAt(f, 300 + 128, 430) == RGB(128, 128, 128) && PixelAt(f, 100, 100) == RGB(0, 0, 0);
}

// Takes a screenshot of the X root window with imagemagick as raw RGB.
std::vector<std::uint8_t> Screenshot(std::size_t expectedBytes) {
  const std::string dir = "/tmp/corvel-io-shot-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount64());
  std::wstring winDir = L"Z:" + std::wstring(dir.begin(), dir.end());
  for (wchar_t& c : winDir) {
    if (c == L'/') c = L'\\';
  }
  CreateDirectoryW(winDir.c_str(), nullptr);
  std::wstring command = L"/bin/sh -c \"/usr/bin/import -window root -depth 8 rgb:" +
                         std::wstring(dir.begin(), dir.end()) + L"/shot.tmp && /bin/mv " +
                         std::wstring(dir.begin(), dir.end()) + L"/shot.tmp " +
                         std::wstring(dir.begin(), dir.end()) + L"/shot.rgb\"";
  const std::wstring shot = winDir + L"\\shot.rgb";
  // The child is a Linux program: Wine gives no process handle to wait on,
  // so the finished file (renamed into place) is awaited by change notification.
  HANDLE change = FindFirstChangeNotificationW(winDir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::vector<std::uint8_t> bytes;
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (GetFileAttributesW(shot.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < deadline) {
      if (change != INVALID_HANDLE_VALUE) {
        WaitForSingleObject(change, 200);
        FindNextChangeNotification(change);
      } else {
        Sleep(50);
      }
    }
    std::ifstream in(std::string(shot.begin(), shot.end()), std::ios::binary);  // ASCII path
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  DeleteFileW(shot.c_str());
  RemoveDirectoryW(winDir.c_str());
  EXPECT_EQ(bytes.size(), expectedBytes) << "screenshot of " << dir;
  return bytes;
}

TEST(GdiCapturerTest, FramesMatchAScreenshotOfTheSameScreen) {
  TestWindow window;
  DrawPattern(window.hwnd());
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  GdiDesktopCapturer capturer(IsInputDesktopAccessible);
  ASSERT_TRUE(capturer.Select(0, 0, width, height));
  GdiCaptureResult frame;
  // The window's drawing reaches the X server with Wine's next surface flush.
  ASSERT_TRUE(window.PumpUntil([&] {
    capturer.CaptureInto(frame);
    return ShowsPattern(frame);
  })) << "the pattern never appeared in a GDI frame";
  EXPECT_EQ(frame.width, width);
  EXPECT_EQ(frame.stride, width * 4);

  const auto shot = Screenshot(static_cast<std::size_t>(width) * height * 3);
  if (shot.empty()) return;
  std::size_t differing = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* g = frame.pixels.data() + static_cast<std::size_t>(y) * frame.stride + x * 4;
      const std::uint8_t* s = shot.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      if (g[2] != s[0] || g[1] != s[1] || g[0] != s[2]) ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
}

TEST(DisplayCaptureTest, TheRealScreenIsEnumeratedAndCaptured) {
  std::int64_t wallNow = kWallNow;
  ConsentLeaseStore consent{[&wallNow] { return wallNow; }};
  ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 1000, true, true}));
  RecordingTransport transport;
  auto manager = DisplayCaptureManager::Create(transport, consent);
  ASSERT_TRUE(manager->Initialize()) << manager->LastError();
  const DisplayLayout& layout = manager->Layout();
  ASSERT_EQ(layout.monitors.size(), 1u);
  EXPECT_EQ(layout.monitors[0].id, "\\\\.\\DISPLAY1");
  EXPECT_TRUE(layout.monitors[0].primary);
  EXPECT_EQ(layout.selectedId, "\\\\.\\DISPLAY1");
  EXPECT_EQ(layout.selectedRect.width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(layout.virtualScreen.width, GetSystemMetrics(SM_CXVIRTUALSCREEN));

  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  const std::string host(name, name + size);  // ASCII under Wine
  EXPECT_NE(manager->BuildLayoutMessage().find("\"hostname\":\"" + host + "\""), std::string::npos);

  manager->SetProtocol2(true);
  ASSERT_TRUE(manager->CaptureTick()) << manager->LastError();
  ASSERT_EQ(transport.frames.size(), 1u);
  EXPECT_EQ(transport.frames[0].width, static_cast<std::uint32_t>(layout.selectedRect.width));
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].rfind("{\"type\":\"FRAME_GEOMETRY\",\"revision\":1,\"rtp\":", 0), 0u);
  manager->Stop();
  EXPECT_FALSE(manager->CaptureTick());
}

}  // namespace
}  // namespace corvel::remote
