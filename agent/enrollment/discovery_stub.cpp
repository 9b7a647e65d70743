#include "discovery.h"

namespace corvel::enrollment {

void Serve(HANDLE stopEvent, std::wstring, std::wstring, std::string) noexcept {
  if (stopEvent) WaitForSingleObject(stopEvent, INFINITE);
}

}  // namespace corvel::enrollment
