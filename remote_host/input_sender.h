// The injector's way into the system: one SendInput call per event.
#pragma once

#include <cstdint>

#include "core/input_injector.h"

namespace corvel::remote {

// False with the thread's last error when SendInput injected nothing.
bool SendInputEvent(const InputEvent& event, std::uint32_t& error);

}  // namespace corvel::remote
