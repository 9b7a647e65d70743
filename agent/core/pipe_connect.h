// What a pipe thread does when its wait for a client fails. Windows-free.
#pragma once

#include <cstdint>

namespace corvel {

// The instance is kept through a few failed waits in a row and then replaced
// by a new one, so an instance that has gone bad is not retried for ever.
// Within one run of failures each error code is logged once and the first
// replacement is logged; a client that connects (or came and went) ends the
// run.
class PipeConnectFailures {
public:
    static constexpr std::uint32_t kFailuresBeforeReplace = 3;

    struct Step {
        bool logError = false;    // "<pipe> connect failed, win32=<code>"
        bool replace = false;     // close the instance and create a new one
        bool logReplace = false;  // "<pipe> instance replaced after <n> failed connects"
    };
    Step Failed(std::uint32_t error);
    void ClientCame();

private:
    std::uint32_t inARow_ = 0;  // on the current instance
    std::uint32_t lastLogged_ = 0;
    bool replaced_ = false;
};

}  // namespace corvel
