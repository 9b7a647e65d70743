// Whether input reaches the program's own normal desktop.
#pragma once

#include <cstdint>

namespace corvel::remote {

// True while the input desktop is "Default" and the calling thread's desktop;
// else false with the error of opening it, or 5 for another desktop.
bool IsInputDesktopAccessible(std::uint32_t& errorCode);

}  // namespace corvel::remote
