// The update-plan reader: whatever the plan text, an entry it takes names
// a plain file, one URL path segment and one quoted package argument.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/update_rules.h"
#include "corvel/json.h"
#include "fuzz_check.h"

using namespace corvel;
using namespace corvel::update;

namespace {

std::size_t Occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

template <typename Text, typename Char>
std::size_t CountOf(const Text& text, Char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

void CheckToken(const std::string& token) {
    FUZZ_CHECK(IsPlanToken(token));
    FUZZ_CHECK(token.find_first_of("/\\:\"' %?#") == std::string::npos);
    FUZZ_CHECK(token[0] != '.');
    FUZZ_CHECK(token.size() <= kMaxPlanTokenLength);
}

// The reader in its plain form: every search from the start it names.
std::vector<PatchAssignment> PlainAssignments(std::string_view plan) {
    std::vector<PatchAssignment> entries;
    std::size_t position = 0;
    for (;;) {
        const std::size_t assignment = plan.find("\"assignment\"", position);
        if (assignment == std::string_view::npos) break;
        const std::size_t package = plan.find("\"package\"", assignment);
        if (package == std::string_view::npos) break;
        PatchAssignment e{JsonFindString(plan, "id", assignment).value_or(""),
                          JsonFindString(plan, "packageUrl", package).value_or(""),
                          JsonFindString(plan, "sha256", package).value_or("")};
        if (IsPlanToken(e.id) && !e.packageUrl.empty() && e.sha256.size() == 64) entries.push_back(e);
        position = package + 9;
    }
    return entries;
}

}  // namespace

namespace corvel::update {
bool operator==(const PatchAssignment& a, const PatchAssignment& b) {
    return a.id == b.id && a.packageUrl == b.packageUrl && a.sha256 == b.sha256;
}
}  // namespace corvel::update

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string plan(reinterpret_cast<const char*>(data), size);

    const std::vector<PatchAssignment> entries = ParsePatchAssignments(plan);
    FUZZ_CHECK(entries.size() <= Occurrences(plan, "\"assignment\""));
    FUZZ_CHECK(entries == PlainAssignments(plan));
    for (const PatchAssignment& e : entries) {
        CheckToken(e.id);
        FUZZ_CHECK(!e.packageUrl.empty() && fuzz::Within(e.packageUrl, plan));
        FUZZ_CHECK(e.sha256.size() == 64);
        const std::wstring path = PatchStatePath(e.id);
        FUZZ_CHECK(CountOf(path, L'/') == 5 && CountOf(path, L'?') == 0);
        const std::wstring args = PatchArguments(e.id, L"CLIENT");
        FUZZ_CHECK(CountOf(args, L'"') == 2);
        // The state report carries the id's failure text back as JSON.
        const std::string body = PatchStateBody("FAILED", "DOWNLOAD", e.packageUrl);
        FUZZ_CHECK(JsonFindString(body, "resultMessage") == fuzz::EscapeKept(e.packageUrl));
    }

    if (const auto release = ParseRelease(plan)) {
        CheckToken(release->version);
        FUZZ_CHECK(!release->downloadUrl.empty() && fuzz::Within(release->downloadUrl, plan));
        FUZZ_CHECK(release->sha256.size() == 64);
        FUZZ_CHECK(plan.find("\"release\":{") != std::string::npos);
        const std::wstring args = ReleaseArguments(L"SERVER", L"0.12.4", release->version);
        FUZZ_CHECK(CountOf(args, L'"') == 4);
    }
    return 0;
}
