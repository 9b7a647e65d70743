#include <winsock2.h>

#include "network_startup.h"

namespace corvel::remote {

bool PlatformSocketsStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void PlatformSocketsCleanup() { WSACleanup(); }

}  // namespace corvel::remote
