#pragma once

namespace corvel {

// Runs until the stop event is set, then stops the remote host and joins
// every thread it started.
void RunServiceWorker();

}  // namespace corvel
