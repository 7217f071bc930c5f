/*
 * Registers, stops and removes the clock service through the Windows service manager, printing
 * each failure to stderr and returning the system's error code. RegisterClockService creates or
 * reconfigures the service (CreateOrReplace), applies its further settings through Configure,
 * starts it and waits with Settle until it runs. StopClockService and RemoveClockService both go
 * through Stop, which sends the stop and then waits for the stopped state and for the process to
 * end. Each public call fixes one deadline from its limit, and every wait inside that call draws
 * on it.
 */
#include "service_control_windows.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace selvora::ajuste {
namespace {

using TClock = std::chrono::steady_clock;

// The account used both when the service is created and when its configuration is replaced; an
// empty password is passed with it.
constexpr wchar_t kAccount[] = L"NT AUTHORITY\\LocalService";
// The restarts after a failure: 5 s after the first, 10 s after the second,
// then a minute; the count starts again after a day without failures.
constexpr DWORD kResetPeriod = 24 * 60 * 60;
// Not const, because SERVICE_FAILURE_ACTIONSW points to its actions through a non-const pointer.
SC_ACTION kRestarts[] = {
    {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
// Two strings and the empty one that ends the list.
constexpr wchar_t kPrivileges[] = L"SeSystemtimePrivilege\0SeChangeNotifyPrivilege\0";

// Owns one service-manager handle and closes it on destruction; null means no handle, and copying
// is deleted so that each handle is closed only once.
class TServiceHandle {
 public:
  explicit TServiceHandle(SC_HANDLE handle = nullptr) : FHandle(handle) {}
  TServiceHandle(const TServiceHandle&) = delete;
  TServiceHandle& operator=(const TServiceHandle&) = delete;
  ~TServiceHandle() {
    if (FHandle) ::CloseServiceHandle(FHandle);
  }
  SC_HANDLE get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }

 private:
  SC_HANDLE FHandle;
};

// The first call measures the UTF-8 length and the second fills the string; for example, L"é"
// gives n = 2. An empty text, or a failed conversion (n = 0), gives an empty string.
std::string Utf8(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                        nullptr, nullptr);
  return result;
}

// Returns the error unchanged, so a caller can print and return in one step with return
// Report(...).
DWORD Report(const char* what, DWORD error) {
  std::fprintf(stderr, "selvora-ajuste: %s: error %lu\n", what, error);
  return error;
}

// Never negative, and truncated to whole milliseconds, so 0.9 ms left already counts as 0.
std::chrono::milliseconds Left(TClock::time_point end) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()),
                  std::chrono::milliseconds{0});
}

// One of the service's further settings; a level the system does not have
// (ERROR_INVALID_LEVEL, as in Wine) is reported and left out.
DWORD Configure(SC_HANDLE service, DWORD level, void* info, const char* what) {
  if (::ChangeServiceConfig2W(service, level, info)) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  // Any other failure is printed and returned, and RegisterClockService stops at it.
  if (error == ERROR_INVALID_LEVEL) {
    std::fprintf(stderr, "selvora-ajuste: this system keeps no %s; left out\n", what);
    return ERROR_SUCCESS;
  }
  return Report(what, error);
}

// Fills in the process id and the wait hint as well as the state; Stop and Settle rely on both.
bool Status(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD size = 0;
  return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                sizeof *status, &size) != FALSE;
}

// Waits until the service leaves the pending state it is in (or until end).
bool Settle(SC_HANDLE service, SERVICE_STATUS_PROCESS* status, TClock::time_point end) {
  while (true) {
    if (!Status(service, status)) return false;
    const DWORD state = status->dwCurrentState;
    if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING &&
        state != SERVICE_CONTINUE_PENDING && state != SERVICE_PAUSE_PENDING) {
      return true;
    }
    // At the deadline it returns false with *status still pending, and the callers treat that as a
    // timeout.
    if (Left(end).count() == 0) return false;
    // A tenth of the service's own estimate, within 0.1 s and 1 s.
    const auto pause = std::clamp(std::chrono::milliseconds(status->dwWaitHint / 10),
                                  std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
    // For example, a hint of 5000 ms gives 500 ms, a hint of 30000 gives 1000, and a hint of 0
    // gives 100; the pause never runs past the deadline.
    std::this_thread::sleep_for(std::min(pause, Left(end)));
  }
}

// Settles first, so that a start still in progress ends before the stop is sent; a service that is
// already stopped succeeds without any control.
DWORD Stop(SC_HANDLE service, TClock::time_point end) {
  SERVICE_STATUS_PROCESS status{};
  if (!Settle(service, &status, end)) return Report("the service does not settle", ERROR_TIMEOUT);
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
  // The process outlives its last report a moment: the installer replaces
  // its file only once it has gone.
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
  SERVICE_STATUS stopping{};
  DWORD error = ERROR_SUCCESS;
  // ERROR_SERVICE_NOT_ACTIVE means the service stopped after Settle read its state; the next
  // Settle then confirms SERVICE_STOPPED. If OpenProcess failed, the wait for the process is
  // skipped.
  if (!::ControlService(service, SERVICE_CONTROL_STOP, &stopping) &&
      ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    error = Report("the service does not take the stop", ::GetLastError());
  } else if (!Settle(service, &status, end) || status.dwCurrentState != SERVICE_STOPPED) {
    error = Report("the service did not stop in time", ERROR_TIMEOUT);
  } else if (process && ::WaitForSingleObject(process, static_cast<DWORD>(Left(end).count())) !=
                            WAIT_OBJECT_0) {
    error = Report("the service's process did not end in time", ERROR_TIMEOUT);
  }
  if (process) ::CloseHandle(process);
  return error;
}

// Enough rights both to reconfigure an existing service and to create, query, start and stop a new
// one.
constexpr DWORD kAccess = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                          SERVICE_START | SERVICE_STOP;

// The service with the definition's name, created or with its configuration
// replaced; null with *error set when neither can be done.
SC_HANDLE CreateOrReplace(SC_HANDLE manager, const TServiceDefinition& definition,
                          const std::wstring& command, DWORD* error) {
  // An existing service is reconfigured, not deleted: its type, start type, command, account and
  // display name are all overwritten, and the empty dependency list clears any dependencies it
  // had.
  SC_HANDLE service = ::OpenServiceW(manager, definition.Name.c_str(), kAccess);
  if (service) {
    if (!::ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, definition.StartType,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, L"",
                                kAccount, L"", definition.DisplayName.c_str())) {
      *error = Report("the service's configuration cannot be replaced", ::GetLastError());
      ::CloseServiceHandle(service);
      return nullptr;
    }
    return service;
  }
  // Any other failure to open it, such as ERROR_ACCESS_DENIED, stops here without trying to create
  // the service.
  if (::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    *error = Report("the service cannot be opened", ::GetLastError());
    return nullptr;
  }
  // No dependencies (the empty list), and LocalService takes no password.
  service =
      ::CreateServiceW(manager, definition.Name.c_str(), definition.DisplayName.c_str(), kAccess,
                       SERVICE_WIN32_OWN_PROCESS, definition.StartType, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, L"", kAccount, L"");
  if (!service) *error = Report("the service cannot be created", ::GetLastError());
  return service;
}

}  // namespace

// Answers true when the manager cannot be opened, and for any failure other than
// ERROR_SERVICE_DOES_NOT_EXIST, so only a definite absence gives false.
bool ClockServiceInstalled(const wchar_t* service) {
  const TServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return true;
  const TServiceHandle handle(::OpenServiceW(manager.get(), service, SERVICE_QUERY_STATUS));
  return handle || ::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

DWORD RegisterClockService(const TServiceDefinition& definition, std::chrono::milliseconds limit) {
  const TClock::time_point end = TClock::now() + limit;
  const TServiceHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Report("the service manager cannot be opened", ::GetLastError());
  // Quoted, so that spaces in the path are not read as a split between program and arguments.
  const std::wstring command = L"\"" + definition.Executable + L"\"";
  DWORD error = ERROR_SUCCESS;
  const TServiceHandle service(CreateOrReplace(manager.get(), definition, command, &error));
  if (!service) return error;

  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(definition.Description.c_str())};
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  SERVICE_REQUIRED_PRIVILEGES_INFOW privileges{const_cast<wchar_t*>(kPrivileges)};
  SERVICE_FAILURE_ACTIONSW failure{kResetPeriod, nullptr, nullptr,
                                   static_cast<DWORD>(std::size(kRestarts)), kRestarts};
  // Also after the service stops by itself with an error (a pipe whose name
  // another process held, say), not only after a crash.
  SERVICE_FAILURE_ACTIONS_FLAG failureFlag{TRUE};
  // The braced list evaluates all five Configure calls, in order, before the loop checks any
  // result; the loop then returns the first error in list order.
  for (DWORD step :
       {Configure(service.get(), SERVICE_CONFIG_DESCRIPTION, &description, "description"),
        Configure(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "service SID"),
        Configure(service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privileges,
                  "required privileges"),
        Configure(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "failure actions"),
        Configure(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &failureFlag,
                  "failure actions' flag")}) {
    if (step != ERROR_SUCCESS) return step;
  }

  // A service that is already running is accepted; Settle then waits past any pending start.
  if (!::StartServiceW(service.get(), 0, nullptr) &&
      ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return Report("the service does not start", ::GetLastError());
  }
  SERVICE_STATUS_PROCESS status{};
  if (!Settle(service.get(), &status, end) || status.dwCurrentState != SERVICE_RUNNING) {
    // Returns the service's own exit code when it stopped with one (for example, its door failing
    // to open), else ERROR_TIMEOUT.
    return Report("the service did not come up",
                  status.dwWin32ExitCode ? status.dwWin32ExitCode : ERROR_TIMEOUT);
  }
  std::printf("selvora-ajuste: the service %s runs %s\n", Utf8(definition.Name).c_str(),
              Utf8(command).c_str());
  return ERROR_SUCCESS;
}

// A service that does not exist counts as stopped.
DWORD StopClockService(const wchar_t* name, std::chrono::milliseconds limit) {
  const TClock::time_point end = TClock::now() + limit;
  const TServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Report("the service manager cannot be opened", ::GetLastError());
  const TServiceHandle service(
      ::OpenServiceW(manager.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD error = ::GetLastError();
    return error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS
                                                 : Report("the service cannot be opened", error);
  }
  return Stop(service.get(), end);
}

DWORD RemoveClockService(const wchar_t* name, std::chrono::milliseconds limit) {
  const TClock::time_point end = TClock::now() + limit;
  const TServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Report("the service manager cannot be opened", ::GetLastError());
  const TServiceHandle service(
      ::OpenServiceW(manager.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD error = ::GetLastError();
    return error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS
                                                 : Report("the service cannot be opened", error);
  }
  // A failed stop does not prevent the deletion; its error is returned after the deletion.
  // ERROR_SERVICE_MARKED_FOR_DELETE is accepted, so removing the service twice succeeds.
  const DWORD stopped = Stop(service.get(), end);
  if (!::DeleteService(service.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return Report("the service cannot be deleted", ::GetLastError());
  }
  return stopped;
}

}  // namespace selvora::ajuste
