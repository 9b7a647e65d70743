// Lifetime of the one remote host process: launch in the interactive
// session, keep, stop through its stop event.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "corvel/unique_handle.h"

namespace corvel {

// Takes statusMutex itself.
void ReconcileRemoteSession(const std::string& sessionId);
// Callers hold statusMutex.
bool LaunchRemoteHost(const std::string& sessionId);
void StopRemoteHost(bool force);

bool SignalRemoteStop(const std::string& sessionId);
UniqueToken LinkedElevatedToken(HANDLE userToken, DWORD sessionNumber);
std::vector<unsigned char> TokenUserSid(HANDLE token);

}  // namespace corvel
