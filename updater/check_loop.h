// The check loop and one update check.
#pragma once

#include <cstdint>

#include <windows.h>

#include "core/update_rules.h"

namespace corvel::update {

// Time source of the loop; tests replace it to see the waits it asks for.
class LoopClock {
public:
    virtual ~LoopClock() = default;
    virtual std::uint32_t TickCount() = 0;
    // True when the stop event was set within the time.
    virtual bool WaitForStop(HANDLE stopEvent, std::uint32_t milliseconds) = 0;
};

class SystemClock : public LoopClock {
public:
    std::uint32_t TickCount() override;
    bool WaitForStop(HANDLE stopEvent, std::uint32_t milliseconds) override;
};

// Secures Corvel and the role's update folders; a failure is logged.
void PrepareUpdateFolders();

// Runs on the service configuration until the stop event is set; prepares
// the update folders first.
void RunCoordinatorLoop();
void RunCoordinatorLoop(LoopClock& clock);

void RunUpdateCheck(const UpdateConfig& config);

}  // namespace corvel::update
