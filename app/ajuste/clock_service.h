// The clock service of Windows, SelvoraAjuste: the names that the service,
// its installer and the window share, the request a window sends through the
// service's named pipe, and the window's side of that exchange.
//
// A window asks for one synchronisation with the one byte '1' or '2' (the
// first or the second built-in server), alone in its message; the service
// answers with the report line of sntp/SyncResult.h and its line end, as the
// Linux clock helper prints it, and closes the pipe. Nothing else is ever
// sent either way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace selvora::ajuste {

inline constexpr wchar_t kServiceName[] = L"SelvoraAjuste";
inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\SelvoraAjuste";

// The server (1 or 2) a request names; empty for any other message.
std::optional<int> ParseRequest(std::string_view message);

struct TServiceAnswer {
  enum class TKind {
    Answered,  // Text: the report line, without its line end
    NoDoor,    // no pipe of that name: the service is not running
    Failed,    // Text: what went wrong (busy past the limit, closed without an answer ...)
  };
  TKind Kind = TKind::Failed;
  std::string Text;
};

// Asks the service at pipe for one synchronisation with the server (1 or 2):
// waits for a free instance of the pipe (WaitNamedPipe), sends the request
// and reads the one line of the answer, all within limit. The pipe is opened
// for identification only: a process that took the name cannot act as the
// caller.
TServiceAnswer AskClockService(int server, std::chrono::milliseconds limit,
                               const std::wstring& pipe = kPipeName);

}  // namespace selvora::ajuste
