// selvora-ajuste.exe: the one part of Selvora that sets the clock on Windows,
// as the service SelvoraAjuste.
//
//   selvora-ajuste.exe             run by the service manager
//   selvora-ajuste.exe registrar   registers this file as the service, started
//                                  automatically, and starts it
//   selvora-ajuste.exe parar       stops the service, and waits until its
//                                  process has ended
//   selvora-ajuste.exe remover     stops the service, then removes it
//
// The installer runs the three commands, with an administrator's rights (the
// service manager lets nobody else register, stop or remove a service). The
// service runs as NT AUTHORITY\LocalService with a service SID of its own and
// no privileges but SeSystemtimePrivilege and SeChangeNotifyPrivilege, and
// waits at its door, a named pipe (clock_door_windows.h), for a window's
// request: the byte '1' or '2'. For each, one at a time, it asks the first or
// the second built-in server itself, moves the clock at once by the offset
// the exchange measured, and answers with the report line of
// sntp/SyncResult.h, as the Linux clock helper prints it. It takes nothing
// from a window but that one byte: not a server, not a time. It links no GUI
// library.
//
// A test build takes its two seams (other servers, and a clock sink that
// records the settings instead of making them) from the service's key
// Parameters in the registry (service_seams_windows.h), runs only with a
// sink, and registers itself to be started on demand only.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "clock_door_windows.h"
#include "clock_service.h"
#include "platform/local_clock.h"
#include "platform/privilege.h"
#include "service_control_windows.h"
#include "sntp/Servidores.h"
#include "sntp/SyncResult.h"
#ifdef SELVORA_TEST_SEAMS
#include "service_seams_windows.h"
#endif

namespace {

using namespace selvora;
using namespace std::chrono_literals;

constexpr wchar_t kDisplayName[] = L"Selvora - Acerto do relógio";
constexpr wchar_t kDescription[] =
    L"Acerta o relógio do computador com a hora de um servidor da internet quando o Selvora "
    L"pede. Parado, o Selvora não consegue acertar o relógio.";
#ifdef SELVORA_TEST_SEAMS
constexpr DWORD kStartType = SERVICE_DEMAND_START;
#else
constexpr DWORD kStartType = SERVICE_AUTO_START;
#endif
// How long the commands wait for the service to start or to stop: a stop
// waits for the running exchange, two exchanges with a server at most (the
// second confirming a large step), which the window gives up after
// kClockHelperLimit (app/Servicos.h), 71 s.
constexpr auto kCommandLimit = 120s;
// What the service tells the manager to expect between two reports of a
// pending start or stop.
constexpr DWORD kWaitHint = 5000;

std::mutex gStatusMutex;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};
HANDLE gStopRequested = nullptr;

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  std::lock_guard lock(gStatusMutex);
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  gStatus.dwCheckPoint = pending && gStatus.dwCurrentState == state ? gStatus.dwCheckPoint + 1 : 0;
  gStatus.dwCurrentState = state;
  gStatus.dwWin32ExitCode = exitCode;
  gStatus.dwWaitHint = pending ? kWaitHint : 0;
  gStatus.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  ::SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      ::SetEvent(gStopRequested);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  gStatusHandle = ::RegisterServiceCtrlHandlerExW(ajuste::kServiceName, Control, nullptr);
  if (!gStatusHandle) return;
  gStopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gStopRequested) {
    Report(SERVICE_STOPPED, ::GetLastError());
    return;
  }
  Report(SERVICE_START_PENDING);

  TServidor servers[2] = {HostPrimario(), HostSecundario()};
  std::string sink;
#ifdef SELVORA_TEST_SEAMS
  const TTestSeams seams = ajuste::ReadServiceSeams(ajuste::kServiceName);
  if (seams.Servers) {
    servers[0] = seams.Servers->first;
    servers[1] = seams.Servers->second;
  }
  sink = seams.ClockSink;
  // A test build never sets the computer's clock.
  if (sink.empty()) {
    Report(SERVICE_STOPPED, ERROR_INVALID_PARAMETER);
    return;
  }
#endif
  const std::unique_ptr<TLocalClock> clock = sink.empty() ? MakeSystemClock() : MakeClockSink(sink);

  ajuste::TClockDoor door(ajuste::kPipeName, [&](int server) {
    return FormatSyncResult(
        SynchroniseClock(servers, static_cast<std::size_t>(server - 1), *clock));
  });
  const DWORD opened = door.Open(ajuste::DoorIdentity(ajuste::kServiceName));
  if (opened != ERROR_SUCCESS) {
    Report(SERVICE_STOPPED, opened);
    return;
  }
  door.Start();
  Report(SERVICE_RUNNING);

  ::WaitForSingleObject(gStopRequested, INFINITE);
  door.Stop();
  while (!door.Wait(std::chrono::milliseconds(kWaitHint / 2))) Report(SERVICE_STOP_PENDING);
  Report(SERVICE_STOPPED);
}

std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

int Usage() {
  std::fputs(
      "usage: selvora-ajuste registrar|parar|remover\n"
      "  (without a command it runs as the service SelvoraAjuste, started by the service "
      "manager)\n",
      stderr);
  return 2;
}

int Result(DWORD error) { return error == ERROR_SUCCESS ? 0 : 1; }

}  // namespace

int main(int argc, char** argv) {
  // Before anything loads a DLL by name (Winsock's providers among them).
  LoadDllsFromSystemFolderOnly();
  if (argc == 1) {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(ajuste::kServiceName), ServiceMain},
                                    {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) return 0;
    if (::GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
    return Usage();  // started by hand, not by the service manager
  }
  if (argc != 2) return Usage();
  const char* command = argv[1];
  if (std::strcmp(command, "registrar") == 0) {
    const std::wstring exe = OwnPath();
    if (exe.empty()) return 1;
    return Result(ajuste::RegisterClockService(
        {ajuste::kServiceName, kDisplayName, kDescription, exe, kStartType}, kCommandLimit));
  }
  if (std::strcmp(command, "parar") == 0) {
    return Result(ajuste::StopClockService(ajuste::kServiceName, kCommandLimit));
  }
  if (std::strcmp(command, "remover") == 0) {
    return Result(ajuste::RemoveClockService(ajuste::kServiceName, kCommandLimit));
  }
  return Usage();
}
