#include "remote_log.h"

#include "corvel/log.h"
#include "corvel/text.h"

namespace corvel::remote {

void LogRemoteHostLine(const std::string& utf8) { WriteLog(L"remote-host", Utf8ToWide(utf8)); }

}  // namespace corvel::remote
