// One synchronisation's exchange and the setting that follows it, and the
// line in which the clock helper reports them.
#include "sntp/SyncResult.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "fake_transport.h"
#include "platform/clock.h"
#include "sntp/IdSNTP.h"
#include "support/dates.h"
#include "support/fake_clock.h"
#include "support/loopback_server.h"
#include "support/zone_fixture.h"

namespace selvora::testing {
namespace {

using namespace std::chrono_literals;
using TKind = TSyncResult::TKind;

class SyncResultTest : public TZoneTest {
 public:
  void SetUp() override {
    TZoneTest::SetUp();
    SetBias(180);  // three hours behind UTC
    Serve(kOffsetMs, kOffsetMs);
  }

  // The first server ("a.example") runs first ms ahead of the clock, the
  // second ("b.example") second ms.
  void Serve(std::int64_t first, std::int64_t second) {
    network->ReplyWith([this, first, second](const std::vector<std::uint8_t>& request) {
      const bool isFirst = network->Requests.back().Host == "a.example";
      return MakeNtpReply(request, FromMilliseconds(clock->Ms + (isFirst ? first : second)));
    });
  }

  std::unique_ptr<TIdSNTP> Client(const char* host) {
    auto sntp = std::make_unique<TIdSNTP>(network->MakeTransport(), clock);
    sntp->Host = host;
    sntp->ReceiveTimeout = 5000;
    // The exchange takes this long on the clock that counts sleep.
    sntp->BootTimeNow = [this, reads = 0]() mutable {
      return reads++ % 2 == 0 ? std::chrono::nanoseconds{0} : exchange;
    };
    return sntp;
  }

  // One synchronisation with "a.example", "b.example" confirming.
  TSyncResult Run() {
    auto sntp = Client("a.example");
    return QueryAndSet(*sntp, *clock, [this] { return Client("b.example"); }, notBefore);
  }

  static constexpr std::int64_t kOffsetMs = 3600250;
  std::shared_ptr<TFakeClock> clock = MakeClock();
  std::shared_ptr<TFakeUdpNetwork> network = std::make_shared<TFakeUdpNetwork>();
  std::chrono::nanoseconds exchange = 20ms;
  TDateTime notBefore = 0.0;

  static std::shared_ptr<TFakeClock> MakeClock() {
    auto clock = std::make_shared<TFakeClock>();
    clock->Ms = LocalMs(2024, 3, 1, 10, 0, 0);
    return clock;
  }
};

TEST_F(SyncResultTest, AnsweredExchangeStepsTheClockAtOnce) {
  const TSyncResult r = Run();
  EXPECT_EQ(r.Kind, TKind::Set);
  EXPECT_EQ(ToMilliseconds(r.Reply), LocalMs(2024, 3, 1, 11, 0, 0, 250));
  EXPECT_EQ(r.Step, std::chrono::milliseconds{kOffsetMs});
  ASSERT_EQ(clock->Sets.size(), 1u);
  EXPECT_EQ(ToMilliseconds(*EncodeDateTime(clock->Sets[0])), LocalMs(2024, 3, 1, 11, 0, 0, 250));
}

TEST_F(SyncResultTest, EachOutcomeOfTheExchangeAndTheSetting) {
  struct TCase {
    const char* Name;
    std::function<void(SyncResultTest&)> Arrange;
    TKind Kind;
    bool Set;  // the clock was asked to take a value
  };
  const TCase cases[] = {
      {"refused", [](SyncResultTest& t) { t.clock->Refuse = true; }, TKind::Refused, true},
      {"clock breaks", [](SyncResultTest& t) { t.clock->Throw = true; }, TKind::Failed, false},
      {"silent", [](SyncResultTest& t) { t.network->Silence(); }, TKind::NoReply, false},
      {"exception",
       [](SyncResultTest& t) { t.network->FailWith(EIdSocketError("Socket Error # 101", 101)); },
       TKind::Exception, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    clock = MakeClock();
    Serve(kOffsetMs, kOffsetMs);
    c.Arrange(*this);
    const TSyncResult r = Run();
    EXPECT_EQ(r.Kind, c.Kind);
    EXPECT_EQ(clock->Sets.size(), c.Set ? 1u : 0u);
    EXPECT_EQ(r.Answered(), r.Reply != 0.0);
    if (c.Kind == TKind::Exception) {
      EXPECT_EQ(r.Text, "Socket Error # 101");
    }
  }
}

// The exchange is timed on the clock that counts the time the computer
// slept, and the local clock must agree with it: a pause of the process (a
// stop signal) or a suspend inside the exchange would shift the offset by
// half its length, a jump of the local clock by all of it.
TEST_F(SyncResultTest, TheExchangeIsTimedOnBothClocks) {
  struct TCase {
    const char* Name;
    std::chrono::nanoseconds Boot;   // the exchange by the clock that counts sleep
    std::chrono::nanoseconds Local;  // T4 - T1
    bool Set;
  };
  const TCase cases[] = {
      {"quick", 20ms, 20ms, true},
      {"one second", 1000ms, 1000ms, true},
      {"longer", 1001ms, 1001ms, false},
      {"suspended two hours", 2h, 2h, false},
      {"the local clock jumped ahead", 20ms, 2h, false},
      {"the local clock stepped back", 20ms, -1s, false},
      {"disagreeing by 50 ms", 20ms, 70ms, true},
      {"disagreeing by more", 20ms, 71ms, false},
      {"disagreeing the other way", 80ms, 29ms, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    clock = MakeClock();
    Serve(250, 250);
    exchange = c.Boot;
    // The reply arrives when the local clock has moved by Local.
    network->OnWait = [this, c](const TUdpEndpoint&) {
      clock->BelowMs += c.Local;
      network->OnWait = nullptr;
    };
    const TSyncResult r = Run();
    EXPECT_EQ(r.Kind, c.Set ? TKind::Set : TKind::NoReply);
    EXPECT_EQ(clock->Sets.size(), c.Set ? 1u : 0u);
  }
}

// No server's time is earlier than the program's release: such a reply is
// no reply, however well formed.
TEST_F(SyncResultTest, RepliesBeforeTheReleaseDateAreNotUsed) {
  Serve(250, 250);
  const TDateTime reply = FromMilliseconds(LocalMs(2024, 3, 1, 13, 0, 0, 250));  // UTC
  for (const auto& [floor, kind] : {std::pair{reply + 1.0 / kMsPerDay, TKind::NoReply},
                                    std::pair{reply, TKind::Set}}) {
    clock = MakeClock();
    notBefore = floor;
    EXPECT_EQ(Run().Kind, kind);
  }
  EXPECT_LT(ReleaseDate(), FromMilliseconds(LocalMs(2100, 1, 1)));
  EXPECT_GT(ReleaseDate(), FromMilliseconds(LocalMs(2026, 1, 1)));
}

// A step of more than 1000 s either way is taken only when the next server,
// asked at once, measures an offset within 2 s of it; otherwise nothing is
// set, and the result says so.
TEST_F(SyncResultTest, ALargeStepNeedsTheNextServersWord) {
  constexpr std::int64_t kTwentyYears = 631151999999;  // ms
  struct TCase {
    const char* Name;
    std::int64_t First, Second;  // ms ahead of the clock
    std::function<void(SyncResultTest&)> Arrange;
    TKind Kind;
    std::size_t Requests;
  };
  const auto none = [](SyncResultTest&) {};
  const TCase cases[] = {
      {"small step", 1000000, 0, none, TKind::Set, 1},
      {"small step back", -1000000, 0, none, TKind::Set, 1},
      {"agreeing", kOffsetMs, kOffsetMs + 1999, none, TKind::Set, 2},
      {"agreeing, behind", -kTwentyYears, -kTwentyYears - 2000, none, TKind::Set, 2},
      {"disagreeing", kOffsetMs, kOffsetMs + 2001, none, TKind::Unconfirmed, 2},
      {"the next one right", kTwentyYears, 0, none, TKind::Unconfirmed, 2},
      {"the next one silent", kOffsetMs, kOffsetMs,
       [](SyncResultTest& t) {
         t.network->Responder = [&t, first = t.network->Responder](const auto& request) {
           return request.Host == "a.example" ? first(request) : std::vector<TUdpDatagram>{};
         };
       },
       TKind::Unconfirmed, 2},
      {"the next one raises", kOffsetMs, kOffsetMs,
       [](SyncResultTest& t) {
         t.network->Responder = [first = t.network->Responder](const auto& request) {
           if (request.Host == "b.example") throw EIdSocketError("Socket Error # 111", 111);
           return first(request);
         };
       },
       TKind::Unconfirmed, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    clock = MakeClock();
    network = std::make_shared<TFakeUdpNetwork>();
    Serve(c.First, c.Second);
    c.Arrange(*this);
    const std::int64_t before = clock->Ms;
    const TSyncResult r = Run();
    EXPECT_EQ(r.Kind, c.Kind);
    EXPECT_EQ(network->Requests.size(), c.Requests);
    EXPECT_EQ(r.Step, std::chrono::milliseconds{c.First}) << "the first server's step";
    EXPECT_EQ(ToMilliseconds(r.Reply), before + c.First);
    EXPECT_EQ(clock->Sets.size(), c.Kind == TKind::Set ? 1u : 0u);
  }
  // Without a server to ask, a large step is not taken.
  clock = MakeClock();
  Serve(kOffsetMs, kOffsetMs);
  auto sntp = Client("a.example");
  EXPECT_EQ(QueryAndSet(*sntp, *clock, {}, notBefore).Kind, TKind::Unconfirmed);
  EXPECT_TRUE(clock->Sets.empty());
}

// Whatever sets the clock asks the server it is told to and, for a large
// step, the next one in the list (in turn), over real sockets.
TEST_F(SyncResultTest, SynchroniseClockAsksTheServerAndTheNextOne) {
  using TBytes = std::vector<std::uint8_t>;
  // Each server runs its own way ahead of the clock, which stands still.
  auto server = [this](std::int64_t aheadMs) {
    return std::make_unique<TLoopbackServer>([this, aheadMs](const TBytes& request, std::size_t) {
      return std::vector<TLoopbackServer::TOutgoing>{
          {MakeNtpReply(request, FromMilliseconds(clock->Ms + aheadMs))}};
    });
  };
  constexpr std::int64_t kFar = 631151999999;  // twenty years, in ms
  struct TCase {
    const char* Name;
    std::vector<std::int64_t> Ahead;  // each server's lead
    std::size_t Index;
    TKind Kind;
    std::vector<std::size_t> Asked;  // requests each server received
  };
  const TCase cases[] = {
      {"near", {250, kFar}, 0, TKind::Set, {1, 0}},
      {"far, the next one right", {250, kFar}, 1, TKind::Unconfirmed, {1, 1}},
      {"far, the next one in turn (the first) agreeing", {kFar, 0, kFar + 1000}, 2, TKind::Set,
       {1, 0, 1}},
      {"far, and no other server", {kFar}, 0, TKind::Unconfirmed, {1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    clock = MakeClock();
    clock->Ms = ToMilliseconds(NowLocal());  // after the release, whatever it is
    std::vector<std::unique_ptr<TLoopbackServer>> running;
    std::vector<TServidor> servers;
    for (std::int64_t ahead : c.Ahead) {
      running.push_back(server(ahead));
      servers.push_back({"127.0.0.1", running.back()->Port()});
    }
    const TSyncResult r = SynchroniseClock(servers, c.Index, *clock);
    EXPECT_EQ(r.Kind, c.Kind) << r.Text;
    EXPECT_EQ(clock->Sets.size(), c.Kind == TKind::Set ? 1u : 0u);
    for (std::size_t i = 0; i < running.size(); ++i) {
      EXPECT_EQ(running[i]->WaitForReceived(c.Asked[i]).size(), c.Asked[i]) << i;
    }
  }
  const TServidor one[] = {{"127.0.0.1", 1}};
  EXPECT_EQ(SynchroniseClock(one, 1, *clock).Kind, TKind::Exception);
}

TEST_F(SyncResultTest, LinesCarryTheReplyInUtcAndComeBackInLocalTime) {
  TSyncResult set;
  set.Kind = TKind::Set;
  set.Reply = At(2024, 3, 1, 10, 0, 5, 12);  // 13:00:05.012 UTC
  set.Step = -1234500123ns;  // below the microsecond: dropped
  EXPECT_EQ(FormatSyncResult(set), "set 2024-03-01T13:00:05.012Z -1234.500");

  TSyncResult exception;
  exception.Kind = TKind::Exception;
  exception.Text = "Host not found\nagain";
  EXPECT_EQ(FormatSyncResult(exception), "exception Host not found again");
  EXPECT_EQ(FormatSyncResult(TSyncResult{}), "no-reply");

  TSyncResult unconfirmed = set;
  unconfirmed.Kind = TKind::Unconfirmed;
  unconfirmed.Step = 631151999999500us;
  EXPECT_EQ(FormatSyncResult(unconfirmed), "unconfirmed 2024-03-01T13:00:05.012Z +631151999999.500");

  for (TKind kind : {TKind::Set, TKind::Refused, TKind::Failed, TKind::NoReply, TKind::Exception,
                     TKind::Unconfirmed}) {
    TSyncResult r = kind == TKind::Exception ? exception : set;
    r.Kind = kind;
    if (kind == TKind::NoReply) r = TSyncResult{};
    const auto back = ParseSyncResult(FormatSyncResult(r) + "\n");
    ASSERT_TRUE(back) << FormatSyncResult(r);
    EXPECT_EQ(back->Kind, kind);
    EXPECT_EQ(ToMilliseconds(back->Reply), ToMilliseconds(r.Reply));
    EXPECT_EQ(back->Step, std::chrono::duration_cast<std::chrono::microseconds>(r.Step));
    if (kind == TKind::Exception) {
      EXPECT_EQ(back->Text, "Host not found again");
    }
  }
  // Read in another zone, the same instant.
  SetBias(-60);
  EXPECT_EQ(ToMilliseconds(ParseSyncResult("set 2024-03-01T13:00:05.012Z +0.000")->Reply),
            LocalMs(2024, 3, 1, 14, 0, 5, 12));
}

TEST_F(SyncResultTest, AnythingElseIsUnreadable) {
  const std::string tooLong = "exception " + std::string(2000, 'x');
  for (const std::string& line :
       std::vector<std::string>{"",
                                "set",
                                "no-reply ",
                                "no-reply x",
                                "exception",
                                "unconfirmed",
                                "unconfirmed 2024-03-01T13:00:05.012Z",
                                "bogus 2024-03-01T13:00:05.012Z +1.0",
                                "set 2024-03-01T13:00:05.012Z",
                                "set 2024-03-01T13:00:05.012Z ",
                                "set 2024-03-01T13:00:05.012 +1.000",
                                "set 2024-03-01 13:00:05.012Z +1.000",
                                "set 2024-13-01T13:00:05.012Z +1.000",
                                "set 2024-02-30T13:00:05.012Z +1.000",
                                "set 2024-03-01T24:00:05.012Z +1.000",
                                "set 2024-03-01T13:00:05.012Z 1.000",
                                "set 2024-03-01T13:00:05.012Z +nan",
                                "set 2024-03-01T13:00:05.012Z +inf",
                                "set 2024-03-01T13:00:05.012Z +1e9",
                                "set 2024-03-01T13:00:05.012Z +1.0 x",
                                "set  2024-03-01T13:00:05.012Z +1.0",
                                "set +024-03-01T13:00:05.012Z +1.0",
                                "set 2024-03-01T13:00:05.012Z +-1.0",
                                "SET 2024-03-01T13:00:05.012Z +1.0",
                                "exception one\ntwo",
                                "set 2024-03-01T13:00:05.012Z +8640000000001.000",
                                "no-reply\n\n",
                                "no-reply\r\n",
                                tooLong}) {
    EXPECT_FALSE(ParseSyncResult(line)) << line;
  }
}

}  // namespace
}  // namespace selvora::testing
