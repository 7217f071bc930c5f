// The window's side of the clock service's pipe (clock_service.h).
#include <algorithm>
#include <chrono>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "clock_service.h"

namespace selvora::ajuste {
namespace {

// An answer is one short line (sntp/SyncResult.h keeps it under 1 KiB).
constexpr std::size_t kLongestAnswer = 4096;

using TClock = std::chrono::steady_clock;

class THandle {
 public:
  explicit THandle(HANDLE h = INVALID_HANDLE_VALUE) : FHandle(h) {}
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  ~THandle() {
    if (FHandle && FHandle != INVALID_HANDLE_VALUE) ::CloseHandle(FHandle);
  }
  HANDLE get() const { return FHandle; }
  explicit operator bool() const { return FHandle && FHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE FHandle;
};

TServiceAnswer Failed(std::string text) { return {TServiceAnswer::TKind::Failed, std::move(text)}; }

std::string ErrorText(const char* what, DWORD error) {
  return std::string(what) + " (error " + std::to_string(error) + ")";
}

// Milliseconds left until end, at least 1 while any is left, 0 after it.
DWORD Left(TClock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// Runs an overlapped read or write that call starts, until it completes or
// end passes (then it is cancelled): ERROR_SUCCESS with the bytes moved,
// or the error (WAIT_TIMEOUT when the time ran out).
template <typename TCall>
DWORD Overlapped(HANDLE pipe, HANDLE event, TClock::time_point end, DWORD* bytes, TCall call) {
  OVERLAPPED o{};
  o.hEvent = event;
  ::ResetEvent(event);
  if (!call(&o)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    if (::WaitForSingleObject(event, Left(end)) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &o);
      ::GetOverlappedResult(pipe, &o, bytes, TRUE);
      return WAIT_TIMEOUT;
    }
  }
  return ::GetOverlappedResult(pipe, &o, bytes, FALSE) ? ERROR_SUCCESS : ::GetLastError();
}

// Opens the pipe once one of its instances is free (another client may take
// it first: ERROR_PIPE_BUSY, and the wait starts again). Null, with *failure
// set, when it cannot be had before end.
HANDLE Open(const std::wstring& pipe, TClock::time_point end, TServiceAnswer* failure) {
  while (true) {
    // 0 would be the pipe's default time-out.
    if (!::WaitNamedPipeW(pipe.c_str(), std::max<DWORD>(Left(end), 1))) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) {
        *failure = {TServiceAnswer::TKind::NoDoor, {}};
      } else if (error == ERROR_SEM_TIMEOUT || Left(end) == 0) {
        *failure = Failed("the clock service was busy past the limit");
      } else {
        *failure = Failed(ErrorText("the clock service's pipe cannot be waited for", error));
      }
      return nullptr;
    }
    const HANDLE opened = ::CreateFileW(
        pipe.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (opened != INVALID_HANDLE_VALUE) return opened;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      *failure = {TServiceAnswer::TKind::NoDoor, {}};
      return nullptr;
    }
    if (error != ERROR_PIPE_BUSY) {
      *failure = Failed(ErrorText("the clock service's pipe cannot be opened", error));
      return nullptr;
    }
    if (Left(end) == 0) {
      *failure = Failed("the clock service was busy past the limit");
      return nullptr;
    }
  }
}

}  // namespace

TServiceAnswer AskClockService(int server, std::chrono::milliseconds limit,
                               const std::wstring& pipe) {
  const TClock::time_point end = TClock::now() + limit;
  if (server != 1 && server != 2) return Failed("no such server");
  TServiceAnswer failure;
  const THandle client(Open(pipe, end, &failure));
  if (!client) return failure;

  const THandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Failed(ErrorText("no event", ::GetLastError()));
  const char request = static_cast<char>('0' + server);
  DWORD moved = 0;
  DWORD error = Overlapped(client.get(), event.get(), end, &moved, [&](OVERLAPPED* o) {
    return ::WriteFile(client.get(), &request, 1, nullptr, o);
  });
  if (error != ERROR_SUCCESS || moved != 1) {
    return Failed(ErrorText("the request did not reach the clock service", error));
  }
  // The answer: everything up to the line end, or until the service closes.
  std::string answer;
  char buffer[512];
  while (answer.find('\n') == std::string::npos && answer.size() <= kLongestAnswer) {
    error = Overlapped(client.get(), event.get(), end, &moved, [&](OVERLAPPED* o) {
      return ::ReadFile(client.get(), buffer, sizeof buffer, nullptr, o);
    });
    if (error == WAIT_TIMEOUT) return Failed("the clock service did not answer in time");
    if (error != ERROR_SUCCESS) break;  // ERROR_BROKEN_PIPE: the service closed
    answer.append(buffer, moved);
  }
  const std::size_t line = answer.find('\n');
  if (line == std::string::npos) return Failed("the clock service closed without an answer");
  answer.resize(line);
  return {TServiceAnswer::TKind::Answered, std::move(answer)};
}

}  // namespace selvora::ajuste
