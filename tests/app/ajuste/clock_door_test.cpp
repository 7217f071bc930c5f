// The clock service's door in this process, with a stand-in exchange: what
// a request is, the order of exchanges, a stop, the name held against
// others, the pipe's access list as read back, and the window's side
// (AskClockService).
#include "clock_door_windows.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock_service.h"

namespace selvora::ajuste {
namespace {

using namespace std::chrono_literals;
using TKind = TServiceAnswer::TKind;

constexpr auto kLimit = 20s;  // the client's, far beyond anything expected

std::wstring UniquePipe() {
  static std::atomic<int> next{0};
  return L"\\\\.\\pipe\\SelvoraAjusteTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(next++);
}

// Polls until done() holds, for up to 10 s.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A stand-in exchange that records its calls, can be held inside until
// released, and counts how many run at once.
class TExchanges {
 public:
  std::string operator()(int server) {
    std::unique_lock lock(FMutex);
    FCalls.push_back(server);
    ++FInside;
    FMostInside = std::max(FMostInside, FInside);
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return !FHeld; });
    --FInside;
    return "no-reply " + std::to_string(server);
  }
  void Hold() {
    std::lock_guard lock(FMutex);
    FHeld = true;
  }
  void Release() {
    std::lock_guard lock(FMutex);
    FHeld = false;
    FChanged.notify_all();
  }
  bool WaitInside(std::size_t calls) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, 10s, [&] { return FInside > 0 && FCalls.size() >= calls; });
  }
  std::vector<int> Calls() {
    std::lock_guard lock(FMutex);
    return FCalls;
  }
  int MostInside() {
    std::lock_guard lock(FMutex);
    return FMostInside;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<int> FCalls;
  int FInside = 0;
  int FMostInside = 0;
  bool FHeld = false;
};

// A door whose clients have 300 ms for their request.
class ClockDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    FDoor = std::make_unique<TClockDoor>(
        FPipe, [this](int server) { return FExchanges(server); }, TDoorTimes{300ms, 2s});
    ASSERT_EQ(FDoor->Open(DoorIdentity(L"SelvoraAjusteTest")), ERROR_SUCCESS);
    FDoor->Start();
  }
  void TearDown() override {
    FExchanges.Release();
    FDoor.reset();
  }
  TServiceAnswer Ask(int server) { return AskClockService(server, kLimit, FPipe); }

  const std::wstring FPipe = UniquePipe();
  TExchanges FExchanges;
  std::unique_ptr<TClockDoor> FDoor;
};

// A client of the pipe that sends what it likes.
class TRawClient {
 public:
  explicit TRawClient(const std::wstring& pipe) {
    if (::WaitNamedPipeW(pipe.c_str(), 10000)) {
      FPipe = ::CreateFileW(pipe.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
    }
  }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  ~TRawClient() { Close(); }
  bool Open() const { return FPipe != INVALID_HANDLE_VALUE; }
  void Close() {
    if (Open()) ::CloseHandle(FPipe);
    FPipe = INVALID_HANDLE_VALUE;
  }
  bool Send(const std::string& message) {
    DWORD written = 0;
    return ::WriteFile(FPipe, message.data(), static_cast<DWORD>(message.size()), &written,
                       nullptr) &&
           written == message.size();
  }
  // Everything up to a line end, or until the door closes the pipe.
  std::string ReadLine() {
    std::string text;
    char buffer[256];
    DWORD n = 0;
    while (text.find('\n') == std::string::npos &&
           ::ReadFile(FPipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      text.append(buffer, n);
    }
    return text;
  }
  HANDLE get() const { return FPipe; }

 private:
  HANDLE FPipe = INVALID_HANDLE_VALUE;
};

TEST_F(ClockDoor, AnswersEachServerWithItsExchangesLine) {
  for (int server : {1, 2, 1}) {
    const TServiceAnswer answer = Ask(server);
    EXPECT_EQ(answer.Kind, TKind::Answered) << answer.Text;
    EXPECT_EQ(answer.Text, "no-reply " + std::to_string(server));
  }
  EXPECT_EQ(FExchanges.Calls(), (std::vector<int>{1, 2, 1}));
  // The line and its end, nothing more, then the pipe is closed.
  TRawClient client(FPipe);
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.Send("2"));
  EXPECT_EQ(client.ReadLine(), "no-reply 2\n");
}

TEST_F(ClockDoor, AnythingButOneByteOneOrTwoIsClosedWithNoExchange) {
  struct TCase {
    const char* name;
    std::vector<std::string> messages;
  } const cases[] = {
      {"another byte", {"3"}},
      {"a zero", {"0"}},
      {"the digit as a number", {std::string(1, '\x01')}},
      {"two bytes", {"12"}},
      {"a line", {"1\n"}},
      {"a long message", {std::string(1000, '1')}},
      {"an empty message", {""}},
      {"silence", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRawClient client(FPipe);
    ASSERT_TRUE(client.Open());
    for (const std::string& message : c.messages) client.Send(message);
    // Silence: closed once the door has waited 300 ms for the request.
    EXPECT_EQ(client.ReadLine(), "");
  }
  EXPECT_TRUE(FExchanges.Calls().empty());
  // The door still serves.
  EXPECT_EQ(Ask(2).Text, "no-reply 2");
}

TEST_F(ClockDoor, TwoClientsAtOnceGetOneExchangeEachOneAfterTheOther) {
  FExchanges.Hold();
  auto first = std::async(std::launch::async, [this] { return Ask(1); });
  ASSERT_TRUE(FExchanges.WaitInside(1));
  auto second = std::async(std::launch::async, [this] { return Ask(2); });
  // The second request waits for the first exchange to end.
  ASSERT_TRUE(Eventually([this] { return FDoor->Counts().Requests == 2; }));
  EXPECT_EQ(FExchanges.Calls(), (std::vector<int>{1}));
  FExchanges.Release();
  EXPECT_EQ(first.get().Text, "no-reply 1");
  EXPECT_EQ(second.get().Text, "no-reply 2");
  EXPECT_EQ(FExchanges.Calls(), (std::vector<int>{1, 2}));
  EXPECT_EQ(FExchanges.MostInside(), 1);
}

TEST_F(ClockDoor, AClientGoneBeforeItsTurnGetsNoExchange) {
  FExchanges.Hold();
  auto first = std::async(std::launch::async, [this] { return Ask(1); });
  ASSERT_TRUE(FExchanges.WaitInside(1));
  {
    TRawClient gone(FPipe);
    ASSERT_TRUE(gone.Send("2"));
    ASSERT_TRUE(Eventually([this] { return FDoor->Counts().Requests == 2; }));
  }
  FExchanges.Release();
  EXPECT_EQ(first.get().Text, "no-reply 1");
  ASSERT_TRUE(Eventually([this] { return FDoor->Counts().Turns == 2; }));
  EXPECT_EQ(FExchanges.Calls(), (std::vector<int>{1}));
}

TEST_F(ClockDoor, AStopEndsTheRunningExchangeAndClosesTheWaitingClients) {
  FExchanges.Hold();
  auto running = std::async(std::launch::async, [this] { return Ask(1); });
  ASSERT_TRUE(FExchanges.WaitInside(1));
  auto waiting = std::async(std::launch::async, [this] { return Ask(2); });
  ASSERT_TRUE(Eventually([this] { return FDoor->Counts().Requests == 2; }));
  TRawClient silent(FPipe);  // connected, no request yet
  ASSERT_TRUE(silent.Open());

  FDoor->Stop();
  // The waiting and the silent client are let go at once, the running
  // exchange goes on.
  const TServiceAnswer closed = waiting.get();
  EXPECT_EQ(closed.Kind, TKind::Failed) << closed.Text;
  EXPECT_EQ(silent.ReadLine(), "");
  EXPECT_FALSE(FDoor->Wait(0ms));
  FExchanges.Release();
  EXPECT_EQ(running.get().Text, "no-reply 1");
  EXPECT_TRUE(FDoor->Wait(10s));
  EXPECT_EQ(FExchanges.Calls(), (std::vector<int>{1}));
  // Stopped: no new client is served.
  EXPECT_NE(AskClockService(1, 500ms, FPipe).Kind, TKind::Answered);
}

TEST_F(ClockDoor, AnotherDoorCannotTakeTheNameWhileThisOneHoldsIt) {
  TClockDoor other(FPipe, [](int) { return std::string("set"); });
  EXPECT_NE(other.Open(DoorIdentity(L"SelvoraAjusteTest")), ERROR_SUCCESS);
  EXPECT_EQ(Ask(1).Text, "no-reply 1");
}

TEST_F(ClockDoor, ThePipesAccessListIsReadBackAsMade) {
  TRawClient client(FPipe);
  ASSERT_TRUE(client.Open());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the access list must inherit nothing";
  ASSERT_NE(dacl, nullptr);

  // Full access: generic, or mapped to the pipe's own rights.
  auto full = [](DWORD mask) { return mask == GENERIC_ALL || mask == FILE_ALL_ACCESS; };
  const std::wstring self = DoorIdentity(L"SelvoraAjusteTest");
  std::vector<std::wstring> seen;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << "no other kind of entry";
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &text));
    const std::wstring sid(text);
    ::LocalFree(text);
    seen.push_back(sid);
    const DWORD mask = ace->Mask;
    if (sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == self) {
      EXPECT_TRUE(full(mask)) << std::hex << mask;
    } else if (sid == L"S-1-5-4") {
      // Local interactive users read and write, and may do nothing else:
      // no new instances of the pipe (FILE_CREATE_PIPE_INSTANCE), no change
      // of the access list or the owner.
      EXPECT_EQ(mask, static_cast<DWORD>(FILE_GENERIC_READ | FILE_WRITE_DATA)) << std::hex << mask;
      EXPECT_EQ(mask & (FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER | DELETE), 0u);
    } else if (sid == L"S-1-3-4") {
      EXPECT_EQ(mask, static_cast<DWORD>(READ_CONTROL)) << "the owner only reads the list";
    } else {
      ADD_FAILURE() << "an entry for someone else: " << std::string(sid.begin(), sid.end());
    }
  }
  EXPECT_EQ(seen.size(), 5u);
  ::LocalFree(descriptor);
}

TEST(ClockServiceClient, NoPipeIsNoDoorAndABadServerIsNoRequest) {
  EXPECT_EQ(AskClockService(1, 1s, UniquePipe()).Kind, TKind::NoDoor);
  EXPECT_EQ(AskClockService(3, 1s, UniquePipe()).Kind, TKind::Failed);
  EXPECT_EQ(ParseRequest("1"), 1);
  EXPECT_EQ(ParseRequest("2"), 2);
  for (const char* other : {"", "0", "3", "12", "1\n", " 1"}) EXPECT_FALSE(ParseRequest(other));
}

TEST(ClockServiceClient, AnAnswerThatDoesNotComeInTimeIsAFailure) {
  const std::wstring pipe = UniquePipe();
  TExchanges exchanges;
  exchanges.Hold();
  TClockDoor door(pipe, [&](int server) { return exchanges(server); });
  ASSERT_EQ(door.Open(DoorIdentity(L"SelvoraAjusteTest")), ERROR_SUCCESS);
  door.Start();
  const TServiceAnswer answer = AskClockService(1, 300ms, pipe);
  EXPECT_EQ(answer.Kind, TKind::Failed);
  EXPECT_NE(answer.Text.find("in time"), std::string::npos) << answer.Text;
  exchanges.Release();
}

}  // namespace
}  // namespace selvora::ajuste
