// The system side of the capture manager (Windows builds).
#pragma once

#include <memory>

#include "core/display_capture.h"
#include "dxgi_screen_capturer.h"

namespace corvel::remote {

// Monitors, screens, the wall clock, the GDI grabber and the duplication
// capturer (its duplication made through seams).
std::unique_ptr<DisplayPlatform> CreateWindowsDisplayPlatform(DuplicationSeams seams = {});

}  // namespace corvel::remote
