// Log writer. Each line is one write to a handle opened for appending only,
// so writers of several threads and processes never overwrite one another.
#include "corvel/log.h"

#include <atomic>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "corvel/log_lock.h"
#include "corvel/log_text.h"
#include "corvel/paths.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_serverMode{false};
std::atomic<LogClock> g_clock{nullptr};

// Server-mode writers of this process; the name is guarded by the mutex.
struct ServerLogState {
    std::mutex logMutex;
    std::wstring lastServerLogName;
};

ServerLogState& ServerState() {
    static ServerLogState state;
    return state;
}

SYSTEMTIME Now() {
    SYSTEMTIME now = {};
    const LogClock clock = g_clock.load();
    if (clock != nullptr) clock(&now);
    else ::GetLocalTime(&now);
    return now;
}

constexpr ULONGLONG kFileTimeUnitsPerDay = 864000000000ULL;

bool DayNumber(WORD year, WORD month, WORD day, ULONGLONG* out) {
    SYSTEMTIME st = {};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    FILETIME ft = {};
    if (!::SystemTimeToFileTime(&st, &ft)) return false;
    ULARGE_INTEGER value;
    value.LowPart = ft.dwLowDateTime;
    value.HighPart = ft.dwHighDateTime;
    *out = value.QuadPart / kFileTimeUnitsPerDay;
    return true;
}

// One write to an append-only handle. The write is bracketed by an exclusive
// lock on a byte far past any log data: Wine does not make appends through
// separate handles atomic (lines of concurrent writers were lost), and on
// Windows the lock costs little. Reading access is what the lock needs; it
// does not take away the append-only writing.
// Anyone who may read the file can take that byte too, so the lock is only
// tried, and waited for at most once in a while (AppendLockBackOff); a line
// that does not get it goes out without it.
constexpr DWORD kAppendLockOffsetHigh = 0x7FFFFFFF;

AppendLockBackOff& LockBackOff() {
    static AppendLockBackOff backOff;
    return backOff;
}

bool TryLockAppendByte(HANDLE file, OVERLAPPED* range) {
    AppendLockBackOff::Steps steps;
    steps.tryLock = [&] {
        return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, range) != FALSE;
    };
    steps.pause = [](std::uint32_t ms) { ::Sleep(ms); };
    steps.nowMs = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
    return LockBackOff().Take(steps);
}

void AppendToFile(const std::wstring& path, const std::string& bytes, DWORD share) {
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, share, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    OVERLAPPED range = {};
    range.OffsetHigh = kAppendLockOffsetHigh;
    const bool locked = TryLockAppendByte(file.get(), &range);
    DWORD written = 0;
    ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (locked) ::UnlockFileEx(file.get(), 0, 1, 0, &range);
}

void WriteClientLine(std::wstring_view category, std::wstring_view message) {
    const std::wstring folder = ProgramDataPath() + L"\\Corvel\\logs";
    EnsureDirectory(folder);
    const std::string bytes = WideToUtf8(FormatClientLogLine(Now(), category, message));
    AppendToFile(folder + L"\\native.log", bytes, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// Deletes expired day files; false when the folder could not be scanned to
// its end, so that the next line scans again.
bool CleanUpServerLogs(const std::wstring& folder, const SYSTEMTIME& today) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        const fs::path full = it->path();
        if (!IsExpiredServerLog(full.filename().wstring(), today)) continue;
        if (!IsSafePath(full.wstring())) continue;
        std::error_code statusError;
        const fs::file_status status = fs::status(full, statusError);
        // A file another process deleted after the listing is simply gone.
        if (status.type() == fs::file_type::not_found) continue;
        if (statusError) return false;
        if (status.type() == fs::file_type::regular) ::DeleteFileW(full.c_str());
    }
    return !ec;
}

void WriteServerLine(std::wstring_view category, std::wstring_view message) {
    ServerLogState& state = ServerState();
    std::lock_guard<std::mutex> lock(state.logMutex);
    const std::wstring folder = ProgramDataPath() + L"\\Corvel\\logs\\server";
    if (!IsSafePath(folder)) return;
    std::error_code ec;
    fs::create_directories(fs::path(folder), ec);
    if (ec) return;
    if (!IsSafePath(folder)) return;
    const SYSTEMTIME now = Now();
    const std::wstring name = ServerLogFileName(now);
    if (name != state.lastServerLogName) {
        if (!CleanUpServerLogs(folder, now)) return;
        state.lastServerLogName = name;
    }
    const std::wstring file = folder + L"\\" + name;
    if (!IsSafePath(file)) return;
    const std::string bytes = WideToUtf8(FormatServerLogLine(now, category, message));
    AppendToFile(file, bytes, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

}  // namespace

// Both modes end a line alike: the component in brackets, the message, CR LF.
// Whatever the texts hold, the line ends only there.
static std::wstring EndLogLine(std::wstring line, std::wstring_view category, std::wstring_view message) {
    line += OneLineLogText(category);
    line += L"] ";
    line += OneLineLogText(message);
    line += L"\r\n";
    return line;
}

std::wstring FormatClientLogLine(const SYSTEMTIME& now, std::wstring_view category, std::wstring_view message) {
    std::wstring line = L"[";
    line += std::to_wstring(now.wYear) + L"-" + std::to_wstring(now.wMonth) + L"-" + std::to_wstring(now.wDay);
    line += L" " + std::to_wstring(now.wHour) + L":" + std::to_wstring(now.wMinute) + L":" +
            std::to_wstring(now.wSecond);
    line += L"] [";
    return EndLogLine(std::move(line), category, message);
}

std::wstring FormatServerLogLine(const SYSTEMTIME& now, std::wstring_view category, std::wstring_view message) {
    wchar_t stamp[64] = {};
    std::swprintf(stamp, 64, L"%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(now.wYear),
                  static_cast<unsigned>(now.wMonth), static_cast<unsigned>(now.wDay),
                  static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute),
                  static_cast<unsigned>(now.wSecond));
    std::wstring line = stamp;
    line += L" [";
    return EndLogLine(std::move(line), category, message);
}

std::wstring ServerLogFileName(const SYSTEMTIME& day) {
    wchar_t name[64] = {};
    std::swprintf(name, 64, L"server-%04u-%02u-%02u.log", static_cast<unsigned>(day.wYear),
                  static_cast<unsigned>(day.wMonth), static_cast<unsigned>(day.wDay));
    return name;
}

void SetLogClock(LogClock clock) { g_clock.store(clock); }

void SetServerLogMode(bool enabled) { g_serverMode.store(enabled); }

bool ServerLogMode() { return g_serverMode.load(); }

void WriteLog(std::wstring_view category, std::wstring_view message) {
    try {
        if (g_serverMode.load()) WriteServerLine(category, message);
        else WriteClientLine(category, message);
    } catch (...) {
        // Logging never fails its caller; the line is dropped.
    }
}

bool IsExpiredServerLog(std::wstring_view fileName, const SYSTEMTIME& today) {
    if (fileName.size() != 21) return false;
    const std::wstring name(fileName);
    unsigned year = 0, month = 0, day = 0;
    if (std::swscanf(name.c_str(), L"server-%4u-%2u-%2u.log", &year, &month, &day) != 3) return false;
    SYSTEMTIME fileDay = {};
    fileDay.wYear = static_cast<WORD>(year);
    fileDay.wMonth = static_cast<WORD>(month);
    fileDay.wDay = static_cast<WORD>(day);
    if (ServerLogFileName(fileDay) != name) return false;
    ULONGLONG fileNumber = 0, todayNumber = 0;
    if (!DayNumber(fileDay.wYear, fileDay.wMonth, fileDay.wDay, &fileNumber)) return false;
    if (!DayNumber(today.wYear, today.wMonth, today.wDay, &todayNumber)) return false;
    return todayNumber >= fileNumber && todayNumber - fileNumber > 29;
}

bool IsSafePath(std::wstring_view path) {
    const fs::path p(path);
    fs::path running = p.root_path();
    for (const fs::path& component : p.relative_path()) {
        running /= component;
        const DWORD attributes = ::GetFileAttributesW(running.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    }
    return p.has_root_name() && p.has_root_directory();
}

}  // namespace corvel
