// The remote host's log lines: UTF-8 text under its component.
#pragma once

#include <string>

namespace corvel::remote {

void LogRemoteHostLine(const std::string& utf8);

}  // namespace corvel::remote
