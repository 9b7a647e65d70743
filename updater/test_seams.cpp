#include "test_seams.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "core/update_rules.h"

namespace corvel::update {

namespace {

std::uint64_t EnvNumber(const wchar_t* name, std::uint64_t fallback) {
    const wchar_t* text = _wgetenv(name);
    if (!text || !*text) return fallback;
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(text, &end, 10);
    return (end && *end == L'\0') ? value : fallback;
}

}  // namespace

// Each can only shrink a limit, never lift it.
const TestSeams& Seams() {
    static const TestSeams seams{
        std::min(EnvNumber(L"CORVEL_UPDATER_TEST_MAX_PACKAGE_BYTES", kMaxPackageBytes), kMaxPackageBytes),
        static_cast<std::uint32_t>(
            std::min<std::uint64_t>(EnvNumber(L"CORVEL_UPDATER_TEST_PACKAGE_TIMEOUT_MS", 0), kPatchTimeoutMs)),
        static_cast<std::uint32_t>(
            std::min<std::uint64_t>(EnvNumber(L"CORVEL_UPDATER_TEST_CHECK_WAIT_MS", 0xFFFFFFFFu), 0xFFFFFFFFu)),
    };
    return seams;
}

}  // namespace corvel::update
