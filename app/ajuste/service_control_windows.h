// The clock service as the service manager knows it: registered, started,
// stopped and removed by the installer through selvora-ajuste.exe's own
// commands, and looked up by the window.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <string>

namespace selvora::ajuste {

// Whether the service manager knows the service (running or not). True also
// when the manager cannot be asked: the window then asks the service's pipe
// and counts a silent one as an exchange that raised.
bool ClockServiceInstalled(const wchar_t* service);

// What the service manager is told about the service. Each setting that the
// system has no level for (Wine: the service SID, the required privileges,
// the failure actions' flag) is reported on stderr and left out; any other
// failure is an error.
struct TServiceDefinition {
  std::wstring Name;
  std::wstring DisplayName;
  std::wstring Description;
  std::wstring Executable;  // full path, quoted in the service's command line
  DWORD StartType = SERVICE_AUTO_START;
};

// Registers the service (or replaces the configuration of one of that name)
// to run the executable as NT AUTHORITY\LocalService with an unrestricted
// service SID, the privileges SeSystemtimePrivilege and
// SeChangeNotifyPrivilege only, and a restart after every failure; then
// starts it and waits until it runs (or until limit). ERROR_SUCCESS or the
// error, reported on stderr.
DWORD RegisterClockService(const TServiceDefinition& service, std::chrono::milliseconds limit);

// Stops the service and waits until it has stopped and its process has
// ended (or until limit): ERROR_SUCCESS also when no such service exists or
// it was not running.
DWORD StopClockService(const wchar_t* service, std::chrono::milliseconds limit);

// Stops the service as StopClockService does, then deletes it.
DWORD RemoveClockService(const wchar_t* service, std::chrono::milliseconds limit);

}  // namespace selvora::ajuste
