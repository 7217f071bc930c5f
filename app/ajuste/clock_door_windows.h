// The clock service's door: the named pipe through which windows ask for a
// synchronisation (clock_service.h), served by a few threads, one exchange at
// a time.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace selvora::ajuste {

struct TDoorTimes {
  // From a client's connection to its request; a client silent that long
  // is closed.
  std::chrono::milliseconds Silence{2000};
  // For the answer to be taken and the client to close its end of the pipe.
  std::chrono::milliseconds Farewell{2000};
};

// The pipe's security descriptor, as SDDL: full access for SYSTEM,
// Administrators and self (the service's own SID, as text); reading and
// writing, but not making instances of the pipe, for local interactive
// users; for the owner (the service's account, shared with other services)
// no more than reading the descriptor. Nobody else has any access, and
// nothing is inherited.
std::wstring DoorSecurity(const std::wstring& self);

// The SID the door gives full access to as "itself": the service's own SID
// (NT SERVICE\<service>) where the system knows it, else the process's user.
// As text; empty when neither can be read.
std::wstring DoorIdentity(const std::wstring& service);

class TClockDoor {
 public:
  // One synchronisation with the server (1 or 2): the report line, without
  // its line end. What it raises closes that client's pipe unanswered.
  using TExchange = std::function<std::string(int server)>;
  // Instances of the pipe, each served by a thread of its own: clients
  // beyond them wait for one in WaitNamedPipe.
  static constexpr DWORD kInstances = 4;

  TClockDoor(std::wstring pipe, TExchange exchange, TDoorTimes times = {});
  TClockDoor(const TClockDoor&) = delete;
  TClockDoor& operator=(const TClockDoor&) = delete;
  ~TClockDoor();  // Stop(), then waits for every thread

  // Makes every instance of the pipe with DoorSecurity(self), the first
  // with FILE_FLAG_FIRST_PIPE_INSTANCE and all rejecting remote clients:
  // ERROR_SUCCESS, or the system's error (ERROR_ACCESS_DENIED when another
  // process already holds the name). Every instance stays open until the
  // door is destroyed, so the name is never free for another process.
  DWORD Open(const std::wstring& self);
  // Serves the instances until Stop. A request is one message holding the
  // byte '1' or '2', sent within TDoorTimes::Silence of the connection;
  // anything else closes the pipe with no exchange. Exchanges run one at a
  // time, in the order their requests came; a client whose turn comes after
  // it has gone gets none. The answer is the exchange's line and '\n'.
  void Start();
  // From any thread; returns at once. The running exchange ends and its
  // client gets the answer; clients waiting for their turn, or still to
  // send their request, get their pipe closed; no new client is served.
  void Stop();
  // Whether every thread has ended, waiting up to limit for it.
  bool Wait(std::chrono::milliseconds limit);

  // Well-formed requests taken so far, and the turns they have ended (with
  // an exchange or without one).
  struct TCounts {
    std::uint64_t Requests = 0;
    std::uint64_t Turns = 0;
  };
  TCounts Counts();

 private:
  void Serve(HANDLE pipe);
  void Handle(HANDLE pipe, HANDLE event);
  bool TakeTurn();
  void EndTurn();

  std::wstring FPipe;
  TExchange FExchange;
  TDoorTimes FTimes;
  std::vector<HANDLE> FInstances;
  std::vector<std::thread> FThreads;
  HANDLE FStop = nullptr;  // manual-reset event, set by Stop()

  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FStopping = false;
  std::size_t FRunning = 0;       // threads not yet ended
  std::uint64_t FNextTicket = 0;  // the turn the next request takes
  std::uint64_t FServing = 0;     // the turn whose exchange may run
};

}  // namespace selvora::ajuste
