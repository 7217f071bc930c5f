/*
 * Answers questions about the current process's access token: whether it runs elevated, and
 * whether it may set the clock. The clock may be set when the token is elevated, or, for a token
 * that is not a limited (filtered) one, when it holds SeSystemtimePrivilege, enabled or not. Also
 * narrows the default DLL search to the system folder.
 */
#include "platform/privilege.h"

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace selvora {
namespace {

// Whether the token holds the privilege at all, enabled or not.
bool HoldsPrivilege(HANDLE token, const LUID& luid) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  // The first call only reports the size it needs; zero means it failed without one, and the
  // privilege then counts as not held.
  if (size == 0) return false;
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) return false;
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID& held = privileges->Privileges[i].Luid;
    // LUIDs are compared part by part; the attributes, enabled or not, play no part.
    if (held.LowPart == luid.LowPart && held.HighPart == luid.HighPart) return true;
  }
  return false;
}

}  // namespace

bool SecureExecution() {
  HANDLE token = nullptr;
  // A token that cannot be opened also counts as elevated.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool known =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != FALSE;
  ::CloseHandle(token);
  // A token that cannot be read counts as elevated: the careful side.
  return !known || elevation.TokenIsElevated != 0;
}

void KeepOnlyClockRight() {}

void DropAllRights() {}

bool LoadDllsFromSystemFolderOnly() {
  return ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

bool MaySetClock() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  LUID systemtime{};
  bool may = false;
  if (::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      ::GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size)) {
    // An elevated token may set the clock without a privilege check; a limited token that is not
    // elevated is refused outright.
    if (elevation.TokenIsElevated) {
      may = true;
    } else if (type != TokenElevationTypeLimited &&
               ::LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &systemtime)) {
      may = HoldsPrivilege(token, systemtime);
    }
  }
  ::CloseHandle(token);
  // False when either query of the token fails.
  return may;
}

}  // namespace selvora
