#include "network_startup.h"

namespace corvel::remote {

bool PlatformSocketsStartup() { return true; }
void PlatformSocketsCleanup() {}

}  // namespace corvel::remote
