// Application-data and module paths, INI reading, OS version text.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// Common application-data folder without trailing separator; "C:\ProgramData"
// when the shell cannot tell.
std::wstring ProgramDataPath();
// Throws std::runtime_error("GetModuleFileName failed").
std::wstring ModuleFilePath();
// Creates the folder and its parents; errors are dropped.
void EnsureDirectory(std::wstring_view path);
// At most 4095 characters; the default when file, section or key is missing.
std::wstring ReadIniString(std::wstring_view file, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue);

// The program's instance or role ("CLIENT" or "SERVER"), which picks the
// default configuration file. Set once by the program's entry.
void SetProgramInstance(std::wstring_view instance);
std::wstring ProgramInstance();
std::wstring DefaultConfigPath();

// "Windows NT 10.0.19045 SP0"; "Windows (version unavailable)" on failure.
std::string OsVersionText();

}  // namespace corvel
