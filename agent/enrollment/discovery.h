// LAN deployment discovery: the thread body the agent worker runs on a SERVER
// node. Listens on UDP 18947 and forwards acceptable discovery ids to the
// central service as offers; never answers on the LAN.
#pragma once

#include <windows.h>

#include <string>

namespace corvel::enrollment {

// Returns when stopEvent is set, or at once when extraCidrs is invalid.
// serverUrl and deviceCredential are copies of the configuration values,
// extraCidrs the UTF-8 text of lan_enrollment_cidrs. Never throws.
void Serve(HANDLE stopEvent, std::wstring serverUrl, std::wstring deviceCredential,
           std::string extraCidrs) noexcept;

}  // namespace corvel::enrollment
