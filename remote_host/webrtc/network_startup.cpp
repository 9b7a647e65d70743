#include "network_startup.h"

#include <mutex>

#include "engine/peer_connection.h"

namespace corvel::remote {

namespace {

// GStreamer cannot be initialised again once torn down, so the engine's
// start-up is once per process and its clean-up does nothing.
bool EngineStartup() { return engine::InitializeEngine(); }
void EngineCleanup() {}

struct State {
  std::mutex mutex;
  std::int32_t count = 0;
  NetworkStartupOperations ops{PlatformSocketsStartup, PlatformSocketsCleanup, EngineStartup, EngineCleanup};
};

State& Global() {
  static State* state = new State();  // never destroyed: transports may stop during exit
  return *state;
}

}  // namespace

bool NetworkStartup::Acquire() {
  State& s = Global();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.count == 0) {
    if (!s.ops.socketsStartup()) return false;
    if (!s.ops.initializeSsl()) {
      s.ops.socketsCleanup();
      return false;
    }
  }
  ++s.count;
  return true;
}

void NetworkStartup::Release() {
  State& s = Global();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.count <= 0) return;
  if (--s.count == 0) {
    s.ops.cleanupSsl();
    s.ops.socketsCleanup();
  }
}

std::int32_t NetworkStartup::Count() {
  State& s = Global();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.count;
}

NetworkStartupOperations NetworkStartup::SetOperationsForTesting(NetworkStartupOperations operations) {
  State& s = Global();
  std::lock_guard<std::mutex> lock(s.mutex);
  NetworkStartupOperations previous = s.ops;
  s.ops = operations;
  return previous;
}

}  // namespace corvel::remote
