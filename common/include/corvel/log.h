// Process log writer: client mode (native.log) or server mode (day files).
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace corvel {

// Never throws; a line that cannot be written is dropped.
void WriteLog(std::wstring_view category, std::wstring_view message);
void SetServerLogMode(bool enabled);
bool ServerLogMode();

// A "server-YYYY-MM-DD.log" name dated more than 29 days before today.
bool IsExpiredServerLog(std::wstring_view fileName, const SYSTEMTIME& today);

// Absolute, and no existing prefix of it is a reparse point.
bool IsSafePath(std::wstring_view path);

// Clock seam: the writer reads the local time through this function
// (GetLocalTime by default; null restores it).
using LogClock = void (*)(SYSTEMTIME* now);
void SetLogClock(LogClock clock);

// Line and file-name formats, CR LF included in the lines.
std::wstring FormatClientLogLine(const SYSTEMTIME& now, std::wstring_view category, std::wstring_view message);
std::wstring FormatServerLogLine(const SYSTEMTIME& now, std::wstring_view category, std::wstring_view message);
std::wstring ServerLogFileName(const SYSTEMTIME& day);

}  // namespace corvel
