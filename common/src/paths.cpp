#include "corvel/paths.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <windows.h>
#include <shlobj.h>

namespace corvel {
namespace {

std::mutex& InstanceMutex() {
    static std::mutex m;
    return m;
}

std::wstring& InstanceValue() {
    static std::wstring value = L"CLIENT";
    return value;
}

}  // namespace

std::wstring ProgramDataPath() {
    wchar_t buffer[MAX_PATH] = {};
    const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer);
    if (FAILED(hr)) return L"C:\\ProgramData";
    return std::wstring(buffer);
}

std::wstring ModuleFilePath() {
    constexpr DWORD kSize = 32768;
    std::vector<wchar_t> buffer(kSize);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), kSize);
    if (length == 0 || length > kSize - 1) throw std::runtime_error("GetModuleFileName failed");
    return std::wstring(buffer.data(), length);
}

void EnsureDirectory(std::wstring_view path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
}

std::wstring ReadIniString(std::wstring_view file, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue) {
    constexpr DWORD kSize = 4096;
    std::vector<wchar_t> buffer(kSize);
    const std::wstring fileZ(file), sectionZ(section), keyZ(key), defaultZ(defaultValue);
    const DWORD length = ::GetPrivateProfileStringW(sectionZ.c_str(), keyZ.c_str(), defaultZ.c_str(), buffer.data(),
                                                    kSize, fileZ.c_str());
    return std::wstring(buffer.data(), length < kSize ? length : kSize - 1);
}

void SetProgramInstance(std::wstring_view instance) {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    InstanceValue().assign(instance);
}

std::wstring ProgramInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return InstanceValue();
}

std::wstring DefaultConfigPath() {
    std::wstring path = ProgramDataPath() + L"\\Corvel\\";
    path += ProgramInstance() == L"SERVER" ? L"server-agent.ini" : L"agent.ini";
    return path;
}

std::string OsVersionText() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const FARPROC proc = ntdll != nullptr ? ::GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (proc == nullptr) return "Windows (version unavailable)";
    const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(proc));
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (rtlGetVersion(&info) != 0) return "Windows (version unavailable)";
    return "Windows NT " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber) + " SP" + std::to_string(info.wServicePackMajor);
}

}  // namespace corvel
