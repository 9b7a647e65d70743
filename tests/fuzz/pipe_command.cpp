// The control pipe's command reader on any message a local client can send
// (the pipe reads at most 511 bytes), and the error replies that echo text.
#include <cstdint>
#include <string>

#include "core/agent_text.h"
#include "corvel/json.h"
#include "fuzz_check.h"

using namespace corvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size < 511 ? size : 511);

    const ParsedControl parsed = ParseControlRequest(message);
    switch (parsed.command) {
        case ControlCommand::Status: FUZZ_CHECK(message == "STATUS"); break;
        case ControlCommand::CashierPortal: FUZZ_CHECK(message == "CASHIER_PORTAL"); break;
        case ControlCommand::StopRemote: FUZZ_CHECK(message == "STOP_REMOTE"); break;
        case ControlCommand::Approve: FUZZ_CHECK(message == "APPROVE_REMOTE:" + parsed.requestId); break;
        case ControlCommand::Reject: FUZZ_CHECK(message == "REJECT_REMOTE:" + parsed.requestId); break;
        case ControlCommand::Unsupported: FUZZ_CHECK(parsed.requestId.empty()); break;
    }

    // Replies carry error texts (a centre's or an exception's) as one JSON string.
    const std::string kept = fuzz::EscapeKept(message);
    FUZZ_CHECK(JsonFindString(OkErrorReply(message), "error") == kept);
    FUZZ_CHECK(JsonFindBool(OkErrorReply(message), "ok") == false);
    FUZZ_CHECK(JsonFindString(ExceptionReply(message), "error") == kept);
    return 0;
}
