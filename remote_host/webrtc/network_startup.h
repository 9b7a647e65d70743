// Winsock and the engine's process-wide start-up, held by every started
// transport: the first holder starts both, the last one cleans both up.
#pragma once

#include <cstdint>

namespace corvel::remote {

struct NetworkStartupOperations {
  bool (*socketsStartup)();
  void (*socketsCleanup)();
  bool (*initializeSsl)();
  void (*cleanupSsl)();
};

class NetworkStartup {
 public:
  static bool Acquire();
  static void Release();
  static std::int32_t Count();
  // Replaces the four operations; returns the previous ones.
  static NetworkStartupOperations SetOperationsForTesting(NetworkStartupOperations operations);
};

// Winsock 2.2 on Windows; nothing elsewhere.
bool PlatformSocketsStartup();
void PlatformSocketsCleanup();

}  // namespace corvel::remote
