#include "update_config.h"

#include "corvel/paths.h"
#include "update_host.h"

namespace corvel::update {

namespace {

IniReader FileReader(const std::wstring& configPath) {
    return [configPath](std::wstring_view section, std::wstring_view key, std::wstring_view defaultValue) {
        return ReadIniString(configPath, section, key, defaultValue);
    };
}

}  // namespace

UpdateConfig LoadUpdateConfig(const std::wstring& configPath) {
    return ReadUpdateConfig(FileReader(configPath), configPath, Role());
}

bool ReadIniBool(const std::wstring& configPath, const std::wstring& key, bool defaultValue) {
    return IsTrueWord(ReadIniString(configPath, L"update", key, defaultValue ? L"true" : L"false"));
}

}  // namespace corvel::update
