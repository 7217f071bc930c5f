// What the tests of the clock service ask of Windows, one question per run;
// each prints lines "<key> <value>" on its standard output (UTF-8).
//
//   service_probe config          the service's configuration as the service
//                                 manager reads it back: QueryServiceConfigW,
//                                 and QueryServiceConfig2W level by level
//                                 ("<level> ok <value>" or "<level> error <code>")
//   service_probe state           "state <state> pid <process id>"
//                                 (SERVICE_RUNNING: 4), or "state error <code>"
//   service_probe pipe            the pipe's access list, read back from a
//                                 connection (GetSecurityInfo), as SDDL; then it
//                                 closes without a request
//   service_probe ask 1|2         a window's request (AskClockService):
//                                 "answer <line>", or "failed <why>", "no-door"
//   service_probe pair 1|2 1|2    two requests at once, from two threads: one
//                                 line each, "<server> answer <line>" ...
//   service_probe send HEX...     each HEX (bytes in hexadecimal; "-" for none)
//                                 as one message (none: a silent client), then
//                                 what comes back: "answer <line>" or "closed"
//   service_probe limited CMD...  runs the command with the limited token
//                                 linked to this process's (a process started
//                                 from Linux is elevated under Wine) and exits
//                                 with its exit code
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock_service.h"

namespace {

using namespace selvora;

// A null pointer gives an empty string. The first call measures the text including its terminator,
// and the buffer is at least one byte so data() is usable even when that measure is 0. The final
// resize to strlen drops the terminator, and leaves the string empty if the conversion failed.
std::string Utf8(const wchar_t* text) {
  if (!text) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), n, nullptr, nullptr);
  result.resize(std::strlen(result.c_str()));
  return result;
}

// Same two-call scheme as Utf8, from UTF-8 to UTF-16. There is no null check here, so text must
// point to a string; argv entries always do.
std::wstring Wide(const char* text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), n);
  result.resize(std::wcslen(result.c_str()));
  return result;
}

// Connects to the service manager with no more than SC_MANAGER_CONNECT. Returns null if the
// manager cannot be reached or the service cannot be opened with the access asked for.
SC_HANDLE OpenService(DWORD access) {
  const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return nullptr;
  const SC_HANDLE service = ::OpenServiceW(manager, ajuste::kServiceName, access);
  ::CloseServiceHandle(manager);
  return service;
}

// One level of QueryServiceConfig2W into buffer; false with the error printed.
bool Level(SC_HANDLE service, DWORD level, const char* name, std::vector<BYTE>& buffer) {
  DWORD needed = 0;
  // The buffer is refilled with 8192 zero bytes on each call, so whatever an earlier level left in
  // it is gone. needed is not looked at, so a level larger than that buffer comes out as an error
  // line.
  buffer.assign(8192, 0);
  if (::QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed)) {
    return true;
  }
  // Matches the "<level> error <code>" form that the tests parse.
  std::printf("%s error %lu\n", name, ::GetLastError());
  return false;
}

int Config() {
  const SC_HANDLE service = OpenService(SERVICE_QUERY_CONFIG);
  if (!service) {
    std::printf("open error %lu\n", ::GetLastError());
    return 1;
  }
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  // config and every string it points to live inside buffer, so they stay valid only until buffer
  // is reassigned.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
    std::printf("config error %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("type %lu\n", config->dwServiceType);
  std::printf("start %lu\n", config->dwStartType);
  // lpServiceStartName may be null; Utf8 then gives an empty value and the line reads "account "
  // with nothing after it.
  std::printf("account %s\n", Utf8(config->lpServiceStartName).c_str());
  std::printf("path %s\n", Utf8(config->lpBinaryPathName).c_str());
  std::printf("display %s\n", Utf8(config->lpDisplayName).c_str());

  // From here on, Level reassigns buffer for each level, which is why every field of config is
  // printed above this point.
  if (Level(service, SERVICE_CONFIG_DESCRIPTION, "description", buffer)) {
    std::printf(
        "description ok %s\n",
        Utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription).c_str());
  }
  if (Level(service, SERVICE_CONFIG_SERVICE_SID_INFO, "sid", buffer)) {
    std::printf("sid ok %lu\n",
                reinterpret_cast<SERVICE_SID_INFO*>(buffer.data())->dwServiceSidType);
  }
  if (Level(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, "privileges", buffer)) {
    std::string list;
    const wchar_t* names =
        reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(buffer.data())->pmszRequiredPrivileges;
    // pmszRequiredPrivileges is a multi-string: names each ended by a null, with an empty name at
    // the end. The loop steps past each name and its null. For "A\0B\0\0" it builds "A,B"; an
    // empty or null list leaves nothing after "ok".
    for (const wchar_t* name = names; name && *name; name += std::wcslen(name) + 1) {
      if (!list.empty()) list += ',';
      list += Utf8(name);
    }
    std::printf("privileges ok %s\n", list.c_str());
  }
  if (Level(service, SERVICE_CONFIG_FAILURE_ACTIONS, "failure", buffer)) {
    const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    // Prints the reset period and then " type/delay" for each action. For example, one restart
    // after a minute with a day's reset gives "failure ok 86400 1/60000".
    std::printf("failure ok %lu", failure->dwResetPeriod);
    for (DWORD i = 0; i < failure->cActions; ++i) {
      std::printf(" %d/%lu", static_cast<int>(failure->lpsaActions[i].Type),
                  failure->lpsaActions[i].Delay);
    }
    std::printf("\n");
  }
  if (Level(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, "failure-flag", buffer)) {
    // The BOOL is printed as a number, 0 or 1.
    std::printf("failure-flag ok %d\n",
                reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
                    ->fFailureActionsOnNonCrashFailures);
  }
  ::CloseServiceHandle(service);
  return 0;
}

int State() {
  const SC_HANDLE service = OpenService(SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  // A failed open falls into the same branch as a failed query, so either failure gives one "state
  // error <code>" line.
  if (!service || !::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                          reinterpret_cast<BYTE*>(&status), sizeof status, &size)) {
    std::printf("state error %lu\n", ::GetLastError());
    if (service) ::CloseServiceHandle(service);
    return 1;
  }
  std::printf("state %lu pid %lu\n", status.dwCurrentState, status.dwProcessId);
  ::CloseServiceHandle(service);
  return 0;
}

HANDLE Connect() {
  // Waits up to 10 seconds for a free instance of the pipe. Either failure returns
  // INVALID_HANDLE_VALUE. GENERIC_READ brings READ_CONTROL, which Pipe needs for GetSecurityInfo.
  // Writing asks only for FILE_WRITE_DATA, not all of GENERIC_WRITE, so the open needs no write
  // rights beyond that.
  if (!::WaitNamedPipeW(ajuste::kPipeName, 10000)) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(ajuste::kPipeName, GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

int Pipe() {
  const HANDLE pipe = Connect();
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("pipe error %lu\n", ::GetLastError());
    return 1;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Reads the DACL of the pipe object through the client's own handle. The handle is then closed
  // without writing, so the server sees a connection that sends no request.
  const DWORD error = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, nullptr, nullptr, &descriptor);
  LPWSTR text = nullptr;
  if (error != ERROR_SUCCESS ||
      !::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    // GetSecurityInfo returns its error code rather than setting the last error. A nonzero code is
    // printed as it is; otherwise the code comes from the failed conversion.
    std::printf("sddl error %lu\n", error ? error : ::GetLastError());
    return 1;
  }
  std::printf("sddl %s\n", Utf8(text).c_str());
  ::LocalFree(text);
  ::LocalFree(descriptor);
  ::CloseHandle(pipe);
  return 0;
}

std::string Described(const ajuste::TServiceAnswer& answer) {
  switch (answer.Kind) {
    case ajuste::TServiceAnswer::TKind::Answered:
      return "answer " + answer.Text;
    case ajuste::TServiceAnswer::TKind::NoDoor:
      return "no-door";
    case ajuste::TServiceAnswer::TKind::Failed:
      break;
  }
  // Failed, and any Kind value outside the three cases, ends up here.
  return "failed " + answer.Text;
}

ajuste::TServiceAnswer Asked(const char* server) {
  // atoi gives 0 for text that is not a number. Each request is allowed up to 100 seconds.
  return ajuste::AskClockService(std::atoi(server), std::chrono::seconds(100));
}

int Ask(const char* server) {
  std::printf("%s\n", Described(Asked(server)).c_str());
  return 0;
}

// Two clients at once, each on a thread of its own.
int Pair(const char* first, const char* second) {
  ajuste::TServiceAnswer answers[2];
  // The second request runs on its own thread while the first runs on this one, so both are in
  // flight together. join must come before printing so that answers[1] is filled. The lines are
  // always printed first, then second, whichever finished first.
  std::thread other([&] { answers[1] = Asked(second); });
  answers[0] = Asked(first);
  other.join();
  std::printf("%s %s\n%s %s\n", first, Described(answers[0]).c_str(), second,
              Described(answers[1]).c_str());
  return 0;
}

int Send(int count, char** messages) {
  const HANDLE pipe = Connect();
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("pipe error %lu\n", ::GetLastError());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    std::string bytes;
    // Two hex digits make one byte, and an odd trailing digit is dropped. For example, "0a1" sends
    // the single byte 0x0A. "-" sends nothing, so that message is a zero-length write.
    for (const char* hex = messages[i]; std::strcmp(messages[i], "-") != 0 && hex[0] && hex[1];
         hex += 2) {
      bytes += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
    }
    DWORD written = 0;
    ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  std::string answer;
  char buffer[256];
  DWORD n = 0;
  // Reads until the collected bytes hold a newline, or ReadFile fails or returns nothing, as it
  // does once the server closes its end. Bytes after the newline that arrive in the same chunk are
  // kept.
  while (answer.find('\n') == std::string::npos &&
         ::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    answer.append(buffer, n);
  }
  ::CloseHandle(pipe);
  // Nothing at all came back before the pipe ended, so the server closed it without answering.
  if (answer.empty()) {
    std::printf("closed\n");
  } else {
    // No newline is added; the answer's own newline ends the line. An answer cut short before its
    // newline leaves the line unterminated.
    std::printf("answer %s", answer.c_str());
  }
  return 0;
}

int Limited(int count, char** command) {
  HANDLE token = nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  HANDLE primary = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size) ||
      !::DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenPrimary, &primary)) {
    std::printf("token error %lu\n", ::GetLastError());
    return 1;
  }
  // Each argument is wrapped in double quotes and the arguments are joined with spaces. For
  // example, {"cmd", "a b"} becomes "cmd" "a b". Quotes inside an argument are not escaped, so an
  // argument holding one would be split differently. With no application name given, the first
  // quoted word names the program.
  std::wstring line;
  for (int i = 0; i < count; ++i) {
    if (i) line += L' ';
    line += L'"';
    line += Wide(command[i]);
    line += L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessAsUserW(primary, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &process)) {
    std::printf("start error %lu\n", ::GetLastError());
    return 1;
  }
  // Flushes so nothing this process has buffered is held back while it waits on the child.
  std::fflush(stdout);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  // Starts at 1, so a failed GetExitCodeProcess still reports failure.
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

// Each command takes an exact number of arguments, except send, which also accepts none (a client
// that connects and writes nothing). Anything else prints the usage and returns 2, apart from the
// 1 that failures return.
int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "config" && argc == 2) return Config();
  if (command == "state" && argc == 2) return State();
  if (command == "pipe" && argc == 2) return Pipe();
  if (command == "ask" && argc == 3) return Ask(argv[2]);
  if (command == "pair" && argc == 4) return Pair(argv[2], argv[3]);
  if (command == "send") return Send(argc - 2, argv + 2);
  if (command == "limited" && argc >= 3) return Limited(argc - 2, argv + 2);
  std::fputs("usage: service_probe config|state|pipe|ask N|pair N N|send HEX...|limited CMD...\n",
             stderr);
  return 2;
}
