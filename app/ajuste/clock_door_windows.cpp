#include "clock_door_windows.h"

#include <sddl.h>

#include <optional>
#include <utility>

#include "clock_service.h"

namespace selvora::ajuste {
namespace {

// Reading for everyone the door lets in, and FILE_WRITE_DATA: not
// FILE_APPEND_DATA, which on a pipe is FILE_CREATE_PIPE_INSTANCE.
constexpr DWORD kClientAccess = FILE_GENERIC_READ | FILE_WRITE_DATA;
constexpr DWORD kInBuffer = 64;     // requests are one byte
constexpr DWORD kOutBuffer = 4096;  // an answer is one line, written at once
constexpr DWORD kRetryPause = 100;  // ms, after the system refused a connection

class TEvent {
 public:
  TEvent() : FHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  ~TEvent() {
    if (FHandle) ::CloseHandle(FHandle);
  }
  HANDLE get() const { return FHandle; }

 private:
  HANDLE FHandle;
};

DWORD Milliseconds(std::chrono::milliseconds ms) {
  return ms.count() <= 0 ? 0 : static_cast<DWORD>(ms.count());
}

// Finishes an overlapped operation on pipe that a call has just started
// (started: what it returned, error: GetLastError() right after it): waits
// until it completes, timeout passes or stop is set, and cancels it in the
// last two cases. ERROR_SUCCESS with the bytes moved in *bytes, the
// operation's error, WAIT_TIMEOUT, or ERROR_OPERATION_ABORTED (stop).
DWORD Finish(HANDLE pipe, OVERLAPPED& o, BOOL started, DWORD error, HANDLE stop, DWORD timeout,
             DWORD* bytes) {
  DWORD moved = 0;
  if (!started && error != ERROR_IO_PENDING) return error;
  if (!started) {
    const HANDLE handles[2] = {o.hEvent, stop};
    const DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, timeout);
    if (woke != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &o);
      ::GetOverlappedResult(pipe, &o, &moved, TRUE);
      return woke == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    }
  }
  if (!::GetOverlappedResult(pipe, &o, &moved, FALSE)) return ::GetLastError();
  if (bytes) *bytes = moved;
  return ERROR_SUCCESS;
}

DWORD Read(HANDLE pipe, HANDLE event, void* buffer, DWORD size, HANDLE stop, DWORD timeout,
           DWORD* bytes) {
  OVERLAPPED o{};
  o.hEvent = event;
  ::ResetEvent(event);
  const BOOL started = ::ReadFile(pipe, buffer, size, nullptr, &o);
  return Finish(pipe, o, started, ::GetLastError(), stop, timeout, bytes);
}

DWORD Write(HANDLE pipe, HANDLE event, const std::string& data, DWORD timeout) {
  OVERLAPPED o{};
  o.hEvent = event;
  ::ResetEvent(event);
  const BOOL started = ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &o);
  DWORD written = 0;
  const DWORD error = Finish(pipe, o, started, ::GetLastError(), nullptr, timeout, &written);
  return error == ERROR_SUCCESS && written != data.size() ? ERROR_WRITE_FAULT : error;
}

// Waits for a client, or for stop: ERROR_SUCCESS once one is connected.
DWORD Connect(HANDLE pipe, HANDLE event, HANDLE stop) {
  OVERLAPPED o{};
  o.hEvent = event;
  ::ResetEvent(event);
  const BOOL started = ::ConnectNamedPipe(pipe, &o);
  const DWORD error = ::GetLastError();
  if (!started && error == ERROR_PIPE_CONNECTED) return ERROR_SUCCESS;
  return Finish(pipe, o, started, error, stop, INFINITE, nullptr);
}

// Bytes the client has sent that were not read yet; empty once the client
// has closed its end.
std::optional<DWORD> Waiting(HANDLE pipe) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
  return available;
}

std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

}  // namespace

std::optional<int> ParseRequest(std::string_view message) {
  if (message == "1") return 1;
  if (message == "2") return 2;
  return std::nullopt;
}

std::wstring DoorSecurity(const std::wstring& self) {
  // S-1-3-4 is OWNER RIGHTS: it replaces the owner's implied right to change
  // the access list.
  wchar_t client[16];
  ::swprintf(client, sizeof client / sizeof *client, L"0x%lx", kClientAccess);
  return L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + self + L")(A;;" + client +
         L";;;IU)(A;;RC;;;S-1-3-4)";
}

std::wstring DoorIdentity(const std::wstring& service) {
  const std::wstring account = L"NT SERVICE\\" + service;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[256];
  DWORD domainSize = sizeof domain / sizeof *domain;
  SID_NAME_USE use{};
  if (::LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
    return SidText(sid);
  }
  // Wine knows no service SIDs.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring result;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    result = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  ::CloseHandle(token);
  return result;
}

TClockDoor::TClockDoor(std::wstring pipe, TExchange exchange, TDoorTimes times)
    : FPipe(std::move(pipe)),
      FExchange(std::move(exchange)),
      FTimes(times),
      FStop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

TClockDoor::~TClockDoor() {
  Stop();
  for (std::thread& thread : FThreads) thread.join();
  for (HANDLE instance : FInstances) ::CloseHandle(instance);
  if (FStop) ::CloseHandle(FStop);
}

DWORD TClockDoor::Open(const std::wstring& self) {
  if (!FStop) return ::GetLastError();
  if (self.empty()) return ERROR_INVALID_SID;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          DoorSecurity(self).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return ::GetLastError();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  DWORD error = ERROR_SUCCESS;
  for (DWORD i = 0; i < kInstances; ++i) {
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const HANDLE instance = ::CreateNamedPipeW(
        FPipe.c_str(), openMode,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        kInstances, kOutBuffer, kInBuffer, 0, &attributes);
    if (instance == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      break;
    }
    FInstances.push_back(instance);
  }
  ::LocalFree(descriptor);
  if (error != ERROR_SUCCESS) {
    for (HANDLE instance : FInstances) ::CloseHandle(instance);
    FInstances.clear();
  }
  return error;
}

void TClockDoor::Start() {
  std::lock_guard lock(FMutex);
  FRunning = FInstances.size();
  for (HANDLE instance : FInstances) {
    FThreads.emplace_back([this, instance] {
      Serve(instance);
      std::lock_guard ended(FMutex);
      --FRunning;
      FChanged.notify_all();
    });
  }
}

void TClockDoor::Stop() {
  std::lock_guard lock(FMutex);
  FStopping = true;
  if (FStop) ::SetEvent(FStop);
  FChanged.notify_all();
}

bool TClockDoor::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(FMutex);
  return FChanged.wait_for(lock, limit, [this] { return FRunning == 0; });
}

TClockDoor::TCounts TClockDoor::Counts() {
  std::lock_guard lock(FMutex);
  return {FNextTicket, FServing};
}

void TClockDoor::Serve(HANDLE pipe) {
  const TEvent event;
  while (true) {
    const DWORD connected = Connect(pipe, event.get(), FStop);
    if (connected == ERROR_OPERATION_ABORTED) break;
    if (connected == ERROR_SUCCESS) Handle(pipe, event.get());
    ::DisconnectNamedPipe(pipe);
    // ERROR_NO_DATA: the client came and went before it was served.
    if (connected != ERROR_SUCCESS && connected != ERROR_NO_DATA &&
        ::WaitForSingleObject(FStop, kRetryPause) == WAIT_OBJECT_0) {
      break;
    }
  }
}

void TClockDoor::Handle(HANDLE pipe, HANDLE event) {
  // The request: one message of one byte. A longer message does not fit the
  // buffer (ERROR_MORE_DATA); a second one would be waiting behind it.
  char request[2];
  DWORD size = 0;
  if (Read(pipe, event, request, sizeof request, FStop, Milliseconds(FTimes.Silence), &size) !=
      ERROR_SUCCESS) {
    return;
  }
  const std::optional<int> server = ParseRequest(std::string_view(request, size));
  if (!server || Waiting(pipe).value_or(0) != 0) return;

  if (!TakeTurn()) return;
  std::string answer;
  bool answered = false;
  // Nobody to answer: no exchange.
  if (Waiting(pipe)) {
    try {
      answer = FExchange(*server) + '\n';
      answered = true;
    } catch (...) {
    }
  }
  EndTurn();
  if (!answered) return;

  // The answer, then the client's end closing (a read that fails), so that
  // the disconnection does not throw away an answer not yet taken.
  const ULONGLONG end = ::GetTickCount64() + Milliseconds(FTimes.Farewell);
  auto left = [end] {
    const ULONGLONG now = ::GetTickCount64();
    return now < end ? static_cast<DWORD>(end - now) : DWORD{0};
  };
  if (Write(pipe, event, answer, left()) != ERROR_SUCCESS) return;
  char rest[16];
  DWORD ignored = 0;
  while (left() > 0 &&
         Read(pipe, event, rest, sizeof rest, nullptr, left(), &ignored) == ERROR_SUCCESS) {
  }
}

bool TClockDoor::TakeTurn() {
  std::unique_lock lock(FMutex);
  if (FStopping) return false;
  const std::uint64_t ticket = FNextTicket++;
  FChanged.wait(lock, [&] { return FStopping || FServing == ticket; });
  if (FServing == ticket && !FStopping) return true;
  // Stopping: the turns left are given up, so nobody waits on them.
  return false;
}

void TClockDoor::EndTurn() {
  std::lock_guard lock(FMutex);
  ++FServing;
  FChanged.notify_all();
}

}  // namespace selvora::ajuste
