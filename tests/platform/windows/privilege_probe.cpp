// Started by privilege_windows_test: what the privilege functions of the
// platform layer do in a process of its own.
//
//   privilege_probe secure              exit 11 when SecureExecution(), 10 when not
//   privilege_probe clock               exit 21 when MaySetClock(), 20 when not
//   privilege_probe load NAME           LoadDllsFromSystemFolderOnly() (exit 2 when
//                                       it fails), then LoadLibraryA(NAME): exit 0
//                                       when it loads, 1 when not
//   privilege_probe load-default NAME   LoadLibraryA(NAME) with the system's
//                                       default search, the same exit codes
#include <cstring>

#include "platform/privilege.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "secure") == 0) return selvora::SecureExecution() ? 11 : 10;
  if (argc == 2 && std::strcmp(argv[1], "clock") == 0) return selvora::MaySetClock() ? 21 : 20;
  if (argc != 3) return 3;
  if (std::strcmp(argv[1], "load") == 0) {
    if (!selvora::LoadDllsFromSystemFolderOnly()) return 2;
  } else if (std::strcmp(argv[1], "load-default") != 0) {
    return 3;
  }
  return ::LoadLibraryA(argv[2]) ? 0 : 1;
}
