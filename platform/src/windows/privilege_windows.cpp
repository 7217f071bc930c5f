#include "platform/privilege.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace selvora {

bool SecureExecution() { return false; }

void KeepOnlyClockRight() {}

void DropAllRights() {}

bool LoadDllsFromSystemFolderOnly() {
  return ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

}  // namespace selvora
