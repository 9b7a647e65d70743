#include "pipe_connect.h"

namespace corvel {

PipeConnectFailures::Step PipeConnectFailures::Failed(std::uint32_t error) {
    Step step;
    step.logError = error != lastLogged_;
    lastLogged_ = error;
    if (++inARow_ >= kFailuresBeforeReplace) {
        inARow_ = 0;
        step.replace = true;
        step.logReplace = !replaced_;
        replaced_ = true;
    }
    return step;
}

void PipeConnectFailures::ClientCame() { *this = PipeConnectFailures(); }

}  // namespace corvel
