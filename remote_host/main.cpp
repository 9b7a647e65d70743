// corvel-remote-host: serves one approved remote session, started by the
// agent with --agent --config <path> --session <id>.
#include <stdexcept>
#include <string>

#include "core/host_settings.h"
#include "corvel/cmdline.h"
#include "corvel/log.h"
#include "corvel/text.h"
#include "run_agent.h"

int wmain(int argc, wchar_t** argv) {
    using namespace corvel;
    remote::EnableDpiAwareness();
    try {
        const ArgumentMap args = ParseCommandLine(argc, argv);
        if (!args.count(L"--agent") || !args.count(L"--config") || !args.count(L"--session")) {
            throw std::invalid_argument("use --agent --config <path> --session <id>");
        }
        const std::string sessionId = WideToUtf8(args.at(L"--session"));
        if (!remote::IsValidRemoteSessionId(sessionId)) throw std::invalid_argument("remote session id is invalid");
        remote::RunAgent(args.at(L"--config"), sessionId);
        return 0;
    } catch (const std::exception& e) {
        WriteLog(L"remote-host", L"startup failed: " + Utf8ToWide(e.what()));
        return 2;
    }
}
