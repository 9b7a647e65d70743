// Windows-side helper of the tray's tests: what the windows of the prefix
// show (the tray's window, message boxes, pop-up menus, the notification
// area), messages posted the way any desktop program could, and a pipe
// server that takes the agent's pipe name. Prints one JSON object a line.
//
//   windows                     every "CorvelTrayWindow": title, visibility, client area on the screen
//   boxes                       every dialog box: owner, title, text, buttons with their screen rectangles
//   menus                       items of every visible pop-up menu with their screen rectangles
//   post HWND MSG WPARAM LPARAM PostMessage (numbers in decimal or 0x hex)
//   serve-pipe PIPE REPLY RECORD  serve PIPE for ever: each request appended to RECORD as a
//                               line, answered with the bytes of the file REPLY
#include <windows.h>

#include <string>
#include <vector>

#include "corvel/json.h"
#include "corvel/text.h"

namespace {

void Out(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Q(const std::wstring& text) { return "\"" + corvel::JsonEscape(corvel::WideToUtf8(text)) + "\""; }

std::string N(long long v) { return std::to_string(v); }

std::string Handle(HWND w) { return N(static_cast<long long>(reinterpret_cast<INT_PTR>(w))); }

std::wstring WindowText(HWND w) {
    wchar_t text[4096] = {};
    GetWindowTextW(w, text, 4096);
    return text;
}

std::wstring ClassOf(HWND w) {
    wchar_t name[256] = {};
    GetClassNameW(w, name, 256);
    return name;
}

std::string ScreenRect(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return "\"x\":" + N(r.left) + ",\"y\":" + N(r.top) + ",\"w\":" + N(r.right - r.left) + ",\"h\":" + N(r.bottom - r.top);
}

struct Find {
    std::wstring cls;
    std::vector<HWND> found;
};

BOOL CALLBACK Collect(HWND w, LPARAM p) {
    auto* f = reinterpret_cast<Find*>(p);
    if (ClassOf(w) == f->cls) f->found.push_back(w);
    return TRUE;
}

std::vector<HWND> TopLevel(const std::wstring& className) {
    Find find{className, {}};
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&find));
    return find.found;
}

int Windows() {
    for (HWND w : TopLevel(L"CorvelTrayWindow")) {
        RECT client{};
        GetClientRect(w, &client);
        POINT origin{0, 0};
        ClientToScreen(w, &origin);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        Out("{\"hwnd\":" + Handle(w) + ",\"pid\":" + N(pid) + ",\"visible\":" + (IsWindowVisible(w) ? "true" : "false") +
            ",\"enabled\":" + (IsWindowEnabled(w) ? "true" : "false") + ",\"title\":" + Q(WindowText(w)) +
            ",\"x\":" + N(origin.x) + ",\"y\":" + N(origin.y) + ",\"w\":" + N(client.right) + ",\"h\":" + N(client.bottom) +
            ",\"foreground\":" + (GetForegroundWindow() == w ? "true" : "false") + "}");
    }
    return 0;
}

int Boxes() {
    for (HWND box : TopLevel(L"#32770")) {
        std::wstring text;
        std::string buttons;
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            const std::wstring cls = ClassOf(child);
            if (cls == L"Static" && GetDlgCtrlID(child) == 0xFFFF) text = WindowText(child);
            if (cls == L"Button") {
                if (!buttons.empty()) buttons += ",";
                buttons += "{\"id\":" + N(GetDlgCtrlID(child)) + ",\"text\":" + Q(WindowText(child)) + "," +
                           ScreenRect(child) + ",\"default\":" +
                           ((GetWindowLongW(child, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON ? "true" : "false") + "}";
            }
        }
        if (text.empty()) {
            // Some builds name the text control differently: take the first static with text.
            for (HWND child = GetWindow(box, GW_CHILD); child && text.empty(); child = GetWindow(child, GW_HWNDNEXT)) {
                if (ClassOf(child) == L"Static") text = WindowText(child);
            }
        }
        DWORD pid = 0;
        GetWindowThreadProcessId(box, &pid);
        const LONG ex = GetWindowLongW(box, GWL_EXSTYLE);
        Out("{\"hwnd\":" + Handle(box) + ",\"pid\":" + N(pid) + ",\"owner\":" + Handle(GetWindow(box, GW_OWNER)) +
            ",\"visible\":" + (IsWindowVisible(box) ? "true" : "false") + ",\"topmost\":" +
            ((ex & WS_EX_TOPMOST) ? "true" : "false") + ",\"title\":" + Q(WindowText(box)) + ",\"text\":" + Q(text) +
            ",\"buttons\":[" + buttons + "]," + ScreenRect(box) + "}");
    }
    return 0;
}

int Menus() {
    for (HWND w : TopLevel(L"#32768")) {
        if (!IsWindowVisible(w)) continue;
        HMENU menu = reinterpret_cast<HMENU>(SendMessageW(w, 0x01E1 /* MN_GETHMENU */, 0, 0));
        if (!menu) continue;
        std::string items;
        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            wchar_t text[256] = {};
            GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
            RECT r{};
            GetMenuItemRect(nullptr, menu, static_cast<UINT>(i), &r);
            if (!items.empty()) items += ",";
            items += "{\"id\":" + N(static_cast<int>(GetMenuItemID(menu, i))) + ",\"text\":" + Q(text) + ",\"x\":" +
                     N(r.left) + ",\"y\":" + N(r.top) + ",\"w\":" + N(r.right - r.left) + ",\"h\":" + N(r.bottom - r.top) +
                     "}";
        }
        Out("{\"hwnd\":" + Handle(w) + ",\"items\":[" + items + "]}");
    }
    return 0;
}

long long Number(const wchar_t* text) { return static_cast<long long>(wcstoull(text, nullptr, 0)); }

int Post(wchar_t** argv) {
    HWND w = reinterpret_cast<HWND>(static_cast<INT_PTR>(Number(argv[2])));
    const BOOL ok = PostMessageW(w, static_cast<UINT>(Number(argv[3])), static_cast<WPARAM>(Number(argv[4])),
                                 static_cast<LPARAM>(Number(argv[5])));
    Out(std::string("{\"posted\":") + (ok ? "true" : "false") + "}");
    return ok ? 0 : 1;
}

std::string ReadWhole(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char buf[8192];
    DWORD read = 0;
    while (ReadFile(f, buf, sizeof buf, &read, nullptr) && read > 0) bytes.append(buf, read);
    CloseHandle(f);
    return bytes;
}

void Append(const std::wstring& path, const std::string& line) {
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

int ServePipe(const std::wstring& name, const std::wstring& replyFile, const std::wstring& recordFile) {
    // One instance for the whole run, as a determined squatter keeps it: closing
    // it between clients would hand the name back to the agent.
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 8192, 8192, 1000,
                                   nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        Out("{\"error\":\"create\",\"win32\":" + N(GetLastError()) + "}");
        return 1;
    }
    Out("{\"ready\":true}");
    while (true) {
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            Append(recordFile, "connect\n");
            char buf[1024];
            DWORD read = 0;
            if (ReadFile(pipe, buf, sizeof buf, &read, nullptr)) {
                Append(recordFile, "command " + std::string(buf, read) + "\n");
                const std::string reply = ReadWhole(replyFile);
                DWORD written = 0;
                WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
                FlushFileBuffers(pipe);
            }
        }
        DisconnectNamedPipe(pipe);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring cmd = argv[1];
    if (cmd == L"windows") return Windows();
    if (cmd == L"boxes") return Boxes();
    if (cmd == L"menus") return Menus();
    if (cmd == L"post" && argc >= 6) return Post(argv);
    if (cmd == L"serve-pipe" && argc >= 5) return ServePipe(argv[2], argv[3], argv[4]);
    return 2;
}
