// Reading the [update] section of the role's configuration file.
#pragma once

#include <string>

#include "core/update_rules.h"

namespace corvel::update {

// Throws "server_url is missing"; the platform default follows the role.
UpdateConfig LoadUpdateConfig(const std::wstring& configPath);
bool ReadIniBool(const std::wstring& configPath, const std::wstring& key, bool defaultValue);

}  // namespace corvel::update
