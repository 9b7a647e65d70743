#include "corvel/cmdline.h"

namespace corvel {
namespace {

bool IsSwitch(const wchar_t* arg) {
    return arg != nullptr && arg[0] == L'-' && arg[1] == L'-';
}

}  // namespace

ArgumentMap ParseCommandLine(int argc, wchar_t** argv) {
    ArgumentMap args;
    if (argv == nullptr) return args;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i] != nullptr ? argv[i] : L"";
        if (IsSwitch(arg) && i + 1 < argc && argv[i + 1] != nullptr && !IsSwitch(argv[i + 1])) {
            args[arg] = argv[i + 1];
            ++i;
        } else {
            args[arg] = L"true";
        }
    }
    return args;
}

std::string SanitizeRemoteSessionId(std::string_view sessionId) {
    constexpr std::size_t kMaxKept = 96;
    std::string kept;
    for (char c : sessionId) {
        if (kept.size() == kMaxKept) break;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) kept.push_back(c);
    }
    return kept;
}

std::wstring RemoteStopEventName(std::string_view sessionId) {
    const std::string kept = SanitizeRemoteSessionId(sessionId);
    if (kept.empty()) return {};
    std::wstring name(kRemoteStopEventPrefix);
    for (char c : kept) name.push_back(static_cast<wchar_t>(c));
    return name;
}

}  // namespace corvel
