// One synchronisation's exchange and the setting that follows it, and the
// line in which the clock helper reports them.
#include "sntp/SyncResult.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "fake_transport.h"
#include "sntp/IdSNTP.h"
#include "support/dates.h"
#include "support/fake_clock.h"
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
    clock->Ms = LocalMs(2024, 3, 1, 10, 0, 0);
    network->ReplyWith([this](const std::vector<std::uint8_t>& request) {
      return MakeNtpReply(request, FromMilliseconds(clock->Ms + kOffsetMs));
    });
  }

  // The exchange takes `exchange` by the monotonic clock.
  TSyncResult Run(std::chrono::milliseconds exchange = 20ms) {
    TIdSNTP sntp(network->MakeTransport(), clock);
    sntp.Host = "a.example";
    sntp.ReceiveTimeout = 5000;
    int reads = 0;
    sntp.MonotonicNow = [&reads, exchange] {
      return TUdpTransport::TClock::time_point{} + (reads++ == 0 ? 0ms : exchange);
    };
    return QueryAndSet(sntp, *clock);
  }

  static constexpr std::int64_t kOffsetMs = 3600250;
  std::shared_ptr<TFakeClock> clock = std::make_shared<TFakeClock>();
  std::shared_ptr<TFakeUdpNetwork> network = std::make_shared<TFakeUdpNetwork>();
};

TEST_F(SyncResultTest, AnsweredExchangeStepsTheClockAtOnce) {
  const TSyncResult r = Run();
  EXPECT_EQ(r.Kind, TKind::Set);
  EXPECT_EQ(ToMilliseconds(r.Reply), LocalMs(2024, 3, 1, 11, 0, 0, 250));
  EXPECT_EQ(ToMilliseconds(r.Step), kOffsetMs);
  ASSERT_EQ(clock->Sets.size(), 1u);
  EXPECT_EQ(ToMilliseconds(*EncodeDateTime(clock->Sets[0])), LocalMs(2024, 3, 1, 11, 0, 0, 250));
}

TEST_F(SyncResultTest, EachOutcomeOfTheExchangeAndTheSetting) {
  struct TCase {
    const char* Name;
    std::function<void(SyncResultTest&)> Arrange;
    std::chrono::milliseconds Exchange;
    TKind Kind;
    bool Set;  // the clock was asked to take a value
  };
  const TCase cases[] = {
      {"refused", [](SyncResultTest& t) { t.clock->Refuse = true; }, 20ms, TKind::Refused, true},
      {"clock breaks", [](SyncResultTest& t) { t.clock->Throw = true; }, 20ms, TKind::Failed,
       false},
      {"silent", [](SyncResultTest& t) { t.network->Silence(); }, 20ms, TKind::NoReply, false},
      {"exception",
       [](SyncResultTest& t) { t.network->FailWith(EIdSocketError("Socket Error # 101", 101)); },
       20ms, TKind::Exception, false},
      // A pause of the process inside the exchange (a stop signal) would
      // shift the offset by half its length: not trusted beyond one second.
      {"one second", [](SyncResultTest&) {}, 1000ms, TKind::Set, true},
      {"longer", [](SyncResultTest&) {}, 1001ms, TKind::NoReply, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    clock = std::make_shared<TFakeClock>();
    clock->Ms = LocalMs(2024, 3, 1, 10, 0, 0);
    network->ReplyWith([this](const std::vector<std::uint8_t>& request) {
      return MakeNtpReply(request, FromMilliseconds(clock->Ms + kOffsetMs));
    });
    c.Arrange(*this);
    const TSyncResult r = Run(c.Exchange);
    EXPECT_EQ(r.Kind, c.Kind);
    EXPECT_EQ(clock->Sets.size(), c.Set ? 1u : 0u);
    EXPECT_EQ(r.Answered(), r.Reply != 0.0);
    if (c.Kind == TKind::Exception) {
      EXPECT_EQ(r.Text, "Socket Error # 101");
    }
  }
}

TEST_F(SyncResultTest, LinesCarryTheReplyInUtcAndComeBackInLocalTime) {
  TSyncResult set;
  set.Kind = TKind::Set;
  set.Reply = At(2024, 3, 1, 10, 0, 5, 12);  // 13:00:05.012 UTC
  set.Step = -1234.5 / kMsPerDay;
  EXPECT_EQ(FormatSyncResult(set), "set 2024-03-01T13:00:05.012Z -1234.500");

  TSyncResult exception;
  exception.Kind = TKind::Exception;
  exception.Text = "Host not found\nagain";
  EXPECT_EQ(FormatSyncResult(exception), "exception Host not found again");
  EXPECT_EQ(FormatSyncResult(TSyncResult{}), "no-reply");

  for (TKind kind : {TKind::Set, TKind::Refused, TKind::Failed, TKind::NoReply, TKind::Exception}) {
    TSyncResult r = kind == TKind::Exception ? exception : set;
    r.Kind = kind;
    if (kind == TKind::NoReply) r = TSyncResult{};
    const auto back = ParseSyncResult(FormatSyncResult(r) + "\n");
    ASSERT_TRUE(back) << FormatSyncResult(r);
    EXPECT_EQ(back->Kind, kind);
    EXPECT_EQ(ToMilliseconds(back->Reply), ToMilliseconds(r.Reply));
    EXPECT_NEAR(back->Step * kMsPerDay, r.Step * kMsPerDay, 1e-6);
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
