// A full-screen test window for the session tests under Wine: paints colour
// bars the viewer's decoded picture is compared against, and writes each
// pointer move and key press it receives to a file.
//   remote-pattern-window <log file> [--moving]
// The file gets "ready" once the window is painted and focused, then lines
// "move X Y" and "key VK". --moving shifts the bars 60 times a second, a
// desktop that changes in every frame for benchmarks.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

std::FILE* g_log = nullptr;
bool g_ready = false;
int g_shift = 0;

void Note(const char* format, int a, int b = 0) {
  std::fprintf(g_log, format, a, b);
  std::fflush(g_log);
}

// Eight vertical bars: saturated colours survive VP8 with little change.
constexpr COLORREF kBars[] = {RGB(255, 255, 255), RGB(255, 255, 0), RGB(0, 255, 255), RGB(0, 255, 0),
                              RGB(255, 0, 255),   RGB(255, 0, 0),   RGB(0, 0, 255),   RGB(0, 0, 0)};

void Paint(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  RECT client;
  GetClientRect(window, &client);
  const int count = static_cast<int>(sizeof kBars / sizeof kBars[0]);
  for (int i = 0; i < count; ++i) {
    const int left = (client.right * i / count + g_shift) % client.right;
    const int right = left + client.right / count;
    HBRUSH brush = CreateSolidBrush(kBars[i]);
    RECT bar{left, 0, right, client.bottom};
    FillRect(dc, &bar, brush);
    if (right > client.right) {  // wrapped round the right edge
      RECT rest{0, 0, right - client.right, client.bottom};
      FillRect(dc, &rest, brush);
    }
    DeleteObject(brush);
  }
  EndPaint(window, &ps);
  if (!g_ready) {
    g_ready = true;
    std::fputs("ready\n", g_log);
    std::fflush(g_log);
  }
}

LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      Paint(window);
      return 0;
    case WM_TIMER:
      g_shift += 8;
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_MOUSEMOVE:
      Note("move %d %d\n", static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam)));
      return 0;
    case WM_KEYDOWN:
      Note("key %d\n", static_cast<int>(wparam));
      return 0;
    case WM_SETCURSOR:
      SetCursor(nullptr);  // no pointer drawn over the bars
      return TRUE;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  g_log = _wfopen(argv[1], L"w");
  if (!g_log) return 1;
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"CorvelPatternWindow";
  if (!RegisterClassW(&wc)) return 1;
  HWND window = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"pattern", WS_POPUP | WS_VISIBLE, 0, 0,
                                GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                                wc.hInstance, nullptr);
  if (!window) return 1;
  if (argc > 2 && std::wcscmp(argv[2], L"--moving") == 0) SetTimer(window, 1, 16, nullptr);
  SetForegroundWindow(window);
  SetFocus(window);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
