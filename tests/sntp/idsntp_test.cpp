// The SNTP query, against a server on the loopback interface and against
// the in-memory network.
#include <cerrno>
#include <chrono>
#include <set>

#include "fake_transport.h"
#include "sntp/IdSNTP.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/loopback_server.h"
#include "support/zone_fixture.h"

namespace selvora::testing {
namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;
using TOutgoing = TLoopbackServer::TOutgoing;

std::int64_t Ms(double days) { return ToMilliseconds(days); }
double Seconds(double days) { return days * 86400.0; }

// The timestamps of the worked example, local time, with the local clock
// reading T1 when the request leaves and T4 when the reply is in.
struct TExample {
  TDateTime T1 = At(2024, 3, 1, 10, 0, 0, 0);
  TDateTime T2 = At(2024, 3, 1, 10, 0, 5, 10);
  TDateTime T3 = At(2024, 3, 1, 10, 0, 5, 12);
  TDateTime T4 = At(2024, 3, 1, 10, 0, 0, 30);
};

class SntpQueryTest : public TZoneTest {
 protected:
  void SetUp() override {
    TZoneTest::SetUp();
    SetBias(180);  // three hours behind UTC
    FReply.Receive = ExactNtpTimestamp(FExample.T2);
    FReply.Transmit = ExactNtpTimestamp(FExample.T3);
  }

  // A client of the loopback server whose local clock reads T1, T4, T1, T4 ...
  std::unique_ptr<TIdSNTP> LoopbackClient(const TLoopbackServer& server) {
    auto sntp = std::make_unique<TIdSNTP>(
        nullptr, ClockReading([this] { return FClockReads++ % 2 == 0 ? FExample.T1 : FExample.T4; }));
    sntp->Host = "127.0.0.1";
    sntp->Port = server.Port();
    sntp->ReceiveTimeout = 5000;  // reached only when a test fails
    return sntp;
  }

  // A handler answering every request with one reply of these fields.
  TLoopbackServer::THandler Answer(TNtpReplyFields fields) {
    return [fields](const TBytes& request, std::size_t) {
      return std::vector<TOutgoing>{{MakeNtpReply(request, fields)}};
    };
  }

  TExample FExample;
  TNtpReplyFields FReply;  // the example's T2 and T3, leap 0, stratum 1
  int FClockReads = 0;
};

TEST_F(SntpQueryTest, RequestCarriesTheClockToTheMillisecondAndRandomBitsBelow) {
  TLoopbackServer server([](const TBytes&, std::size_t) { return std::vector<TOutgoing>{}; });
  TIdSNTP sntp(nullptr, ClockReading([] { return At(2023, 12, 31, 21, 0, 0, 0); }));
  sntp.Host = "127.0.0.1";
  sntp.Port = server.Port();
  sntp.ReceiveTimeout = 1;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sntp.DateTime(), 0.0);

  const auto received = server.WaitForReceived(4);
  ASSERT_EQ(received.size(), 4u);
  std::set<std::uint32_t> fractions;
  std::set<std::uint16_t> ports;
  for (const auto& [bytes, port] : received) {
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(bytes[0], 0x1B);
    EXPECT_EQ(TBytes(bytes.begin() + 1, bytes.begin() + 40), TBytes(39, 0));
    // Local 2023-12-31 21:00:00.000 three hours behind UTC.
    EXPECT_EQ(BigEndian32(bytes, 40), 0xE93C7F00u);
    EXPECT_LT(BigEndian32(bytes, 44), 4294967u);  // still millisecond 0
    fractions.insert(BigEndian32(bytes, 44));
    ports.insert(port);
  }
  EXPECT_GT(fractions.size(), 1u) << "the bits below the millisecond do not change";
  EXPECT_EQ(ports.size(), 1u) << "one socket serves all queries of an object";
}

TEST_F(SntpQueryTest, RequestDecodesBackToTheClockReading) {
  auto network = std::make_shared<TFakeUdpNetwork>();
  for (const TDateTime now :
       {At(2024, 3, 1, 10, 0, 0, 123), At(2024, 3, 1, 10, 0, 0, 999), At(2024, 3, 1, 10, 0, 1, 0),
        At(2036, 2, 7, 3, 28, 15, 999), At(2036, 2, 7, 3, 28, 16, 0), At(2040, 5, 5, 5, 5, 5, 5)}) {
    TIdSNTP sntp(network->MakeTransport(), ClockReading([now] { return now; }));
    sntp.DateTime();
    const TBytes& request = network->Requests.back().Bytes;
    EXPECT_EQ(Ms(DecodeNtpTimestamp(BigEndian32(request, 40), BigEndian32(request, 44))), Ms(now));
  }
}

TEST_F(SntpQueryTest, OffsetsOfTheWorkedExample) {
  TLoopbackServer server(Answer(FReply));
  auto sntp = LoopbackClient(server);
  const TDateTime result = sntp->DateTime();
  EXPECT_EQ(Ms(result), Ms(FExample.T3));
  EXPECT_EQ(result, FromMilliseconds(Ms(result)));
  EXPECT_NEAR(Seconds(sntp->RoundTripDelay()), 0.028, 1e-6);
  EXPECT_NEAR(Seconds(sntp->AdjustmentTime()), 4.996, 1e-6);
}

TEST_F(SntpQueryTest, LastFractionGivesMillisecond999) {
  FReply.Transmit->Fraction = 0xFFFFFFFFu;
  TLoopbackServer server(Answer(FReply));
  EXPECT_EQ(Ms(LoopbackClient(server)->DateTime()), Ms(At(2024, 3, 1, 10, 0, 5, 999)));
}

struct TReplyCase {
  const char* Name;
  std::uint8_t Leap;
  std::uint8_t Stratum;
  bool CheckStratum;
  bool ZeroTransmit;
  bool Accepted;
};

class SntpReplyRulesTest : public SntpQueryTest,
                           public ::testing::WithParamInterface<TReplyCase> {};

TEST_P(SntpReplyRulesTest, AcceptsOrRejectsTheReply) {
  const TReplyCase& c = GetParam();
  FReply.Leap = c.Leap;
  FReply.Stratum = c.Stratum;
  if (c.ZeroTransmit) FReply.Transmit = TNtpTimestamp{0, 0};
  TLoopbackServer server(Answer(FReply));
  auto sntp = LoopbackClient(server);
  sntp->SetCheckStratum(c.CheckStratum);

  const TDateTime result = sntp->DateTime();
  if (c.Accepted) {
    EXPECT_EQ(Ms(result), Ms(FExample.T3));
  } else {
    EXPECT_EQ(result, 0.0);
  }
  if (!c.ZeroTransmit) {
    // A whole reply is measured even when it is rejected.
    EXPECT_NEAR(Seconds(sntp->RoundTripDelay()), 0.028, 1e-6);
    EXPECT_NEAR(Seconds(sntp->AdjustmentTime()), 4.996, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SntpReplyRulesTest,
    ::testing::Values(TReplyCase{"Stratum1", 0, 1, true, false, true},
                      TReplyCase{"Stratum15", 0, 15, true, false, true},
                      TReplyCase{"Stratum0", 0, 0, true, false, false},
                      TReplyCase{"Stratum16", 0, 16, true, false, false},
                      TReplyCase{"Stratum255", 0, 255, true, false, false},
                      TReplyCase{"Stratum0Unchecked", 0, 0, false, false, true},
                      TReplyCase{"Stratum255Unchecked", 0, 255, false, false, true},
                      TReplyCase{"LeapSecondPending", 1, 2, true, false, true},
                      TReplyCase{"Unsynchronised", 3, 1, true, false, false},
                      TReplyCase{"UnsynchronisedUnchecked", 3, 1, false, false, false},
                      TReplyCase{"ZeroTransmit", 0, 1, true, true, false},
                      TReplyCase{"ZeroTransmitUnchecked", 0, 1, false, true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SntpQueryTest, OnlyTheGenuineReplyIsTaken) {
  TNtpReplyFields bogus = FReply;
  bogus.Transmit = ExactNtpTimestamp(At(2030, 1, 1));
  TLoopbackServer server([&](const TBytes& request, std::size_t) {
    TBytes wrongOriginate = MakeNtpReply(request, bogus);
    wrongOriginate[31] ^= 0x01;  // one bit of the echoed fraction
    TBytes unechoed = MakeNtpReply(request, bogus);
    std::fill(unechoed.begin() + 24, unechoed.begin() + 32, 0);
    return std::vector<TOutgoing>{
        {MakeNtpReply(request, bogus), true},  // right echo, wrong port
        {TBytes(47, 0), true},                 // short, wrong port
        {TBytes(49, 0), true},                 // long, wrong port
        {wrongOriginate},
        {unechoed},
        {MakeNtpReply(request, FReply)},
    };
  });
  auto sntp = LoopbackClient(server);
  EXPECT_EQ(Ms(sntp->DateTime()), Ms(FExample.T3));
  EXPECT_NEAR(Seconds(sntp->AdjustmentTime()), 4.996, 1e-6);
}

TEST_F(SntpQueryTest, ShortReplyGivesZeroAndKeepsTheLastMeasurement) {
  TLoopbackServer server([&](const TBytes& request, std::size_t index) {
    TBytes reply = MakeNtpReply(request, FReply);
    if (index == 1) reply.resize(47);
    return std::vector<TOutgoing>{{reply}};
  });
  auto sntp = LoopbackClient(server);
  ASSERT_NE(sntp->DateTime(), 0.0);
  FExample.T4 = FExample.T1 + 1.0;  // would change the offsets if measured
  EXPECT_EQ(sntp->DateTime(), 0.0);
  EXPECT_NEAR(Seconds(sntp->AdjustmentTime()), 4.996, 1e-6);
  EXPECT_NEAR(Seconds(sntp->RoundTripDelay()), 0.028, 1e-6);
}

TEST_F(SntpQueryTest, LongReplyRaisesMessageTooLong) {
  TLoopbackServer server([&](const TBytes& request, std::size_t) {
    TBytes reply = MakeNtpReply(request, FReply);
    reply.push_back(0);
    return std::vector<TOutgoing>{{reply}};
  });
  auto sntp = LoopbackClient(server);
  try {
    sntp->DateTime();
    ADD_FAILURE() << "no exception";
  } catch (const EIdSocketError& e) {
#ifndef _WIN32
    EXPECT_EQ(e.LastError(), EMSGSIZE);
#endif
    EXPECT_STRNE(e.what(), "");
  }
  EXPECT_EQ(sntp->AdjustmentTime(), 0.0);
}

TEST_F(SntpQueryTest, SilentServerGivesZeroAfterTheTimeout) {
  TLoopbackServer server([](const TBytes&, std::size_t) { return std::vector<TOutgoing>{}; });
  auto sntp = LoopbackClient(server);
  sntp->ReceiveTimeout = 200;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sntp->DateTime(), 0.0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(sntp->AdjustmentTime(), 0.0);
  EXPECT_EQ(sntp->RoundTripDelay(), 0.0);
  EXPECT_EQ(server.Received().size(), 1u);
}

// Windows may answer a datagram to a closed port with a connection reset on
// the next read; that is no reply, as elsewhere.
TEST_F(SntpQueryTest, ClosedPortGivesZeroAfterTheTimeout) {
  const std::uint16_t closedPort = UnusedLoopbackPort();
  TIdSNTP sntp(nullptr, ClockReading([this] { return FExample.T1; }));
  sntp.Host = "127.0.0.1";
  sntp.Port = closedPort;
  sntp.ReceiveTimeout = 200;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sntp.DateTime(), 0.0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(sntp.DateTime(), 0.0);  // the socket goes on working
}

TEST_F(SntpQueryTest, UnresolvableNameRaisesBeforeSending) {
  TLoopbackServer server(Answer(FReply));
  auto sntp = LoopbackClient(server);
  sntp->Host = "nonexistent.invalid";
  EXPECT_THROW(sntp->DateTime(), EIdSocketError);
  // The same object goes on working; the server saw only the later request.
  sntp->Host = "127.0.0.1";
  EXPECT_EQ(Ms(sntp->DateTime()), Ms(FExample.T3));
  EXPECT_EQ(server.Received().size(), 1u);
}

TEST_F(SntpQueryTest, HostNameIsResolved) {
  TLoopbackServer server(Answer(FReply));
  auto sntp = LoopbackClient(server);
  sntp->Host = "localhost";
  EXPECT_EQ(Ms(sntp->DateTime()), Ms(FExample.T3));
}

// The same query over the in-memory network: the cases that need no socket.
class SntpFakeNetworkTest : public SntpQueryTest {
 protected:
  std::unique_ptr<TIdSNTP> FakeClient() {
    auto sntp = std::make_unique<TIdSNTP>(FNetwork->MakeTransport(), ClockReading([this] {
      return FClockReads++ % 2 == 0 ? FExample.T1 : FExample.T4;
    }));
    sntp->Host = "a.example";
    return sntp;
  }
  std::shared_ptr<TFakeUdpNetwork> FNetwork = std::make_shared<TFakeUdpNetwork>();
};

TEST_F(SntpFakeNetworkTest, DefaultsAndTheRequestsDestination) {
  auto sntp = FakeClient();
  EXPECT_EQ(sntp->Port, 123);
  EXPECT_EQ(sntp->ReceiveTimeout, -2);
  EXPECT_TRUE(sntp->CheckStratum());
  EXPECT_EQ(sntp->AdjustmentTime(), 0.0);
  EXPECT_EQ(sntp->RoundTripDelay(), 0.0);
  EXPECT_EQ(sntp->DateTime(), 0.0);  // silent network
  ASSERT_EQ(FNetwork->Requests.size(), 1u);
  EXPECT_EQ(FNetwork->Requests[0].Host, "a.example");
  EXPECT_EQ(FNetwork->Requests[0].Port, 123);
}

TEST_F(SntpFakeNetworkTest, ChosenServerTimeComesBack) {
  const TDateTime chosen = At(2025, 7, 14, 8, 30, 0, 0);
  FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, chosen); });
  EXPECT_EQ(FakeClient()->DateTime(), chosen);
}

// The time a name lookup takes is no network delay: the request is stamped
// after the lookup, so the offset and the delay come out as with a quick one.
TEST_F(SntpFakeNetworkTest, SlowLookupDoesNotCountAsDelay) {
  const std::int64_t start = Ms(FExample.T1);
  constexpr std::int64_t kServerAhead = 5000, kOneWay = 10;  // ms
  for (const std::int64_t lookup : {0, 80, 3000}) {
    std::int64_t now = start;  // the local clock, in ms
    FNetwork->OnLookup = [&](const std::string&, std::uint16_t) { now += lookup; };
    // Each way takes kOneWay; the server stamps receipt and transmission
    // with its clock, kServerAhead ahead of ours, at the same instant.
    FNetwork->ReplyWith([&](const TBytes& request) {
      now += kOneWay;
      const TDateTime serverTime = FromMilliseconds(now + kServerAhead);
      now += kOneWay;
      return MakeNtpReply(request, serverTime);
    });
    TIdSNTP sntp(FNetwork->MakeTransport(), ClockReading([&] { return FromMilliseconds(now); }));
    sntp.Host = "slow.example";

    EXPECT_EQ(Ms(sntp.DateTime()), start + lookup + kOneWay + kServerAhead) << lookup;
    EXPECT_NEAR(Seconds(sntp.AdjustmentTime()), 5.0, 1e-6) << lookup;
    EXPECT_NEAR(Seconds(sntp.RoundTripDelay()), 0.020, 1e-6) << lookup;
    const TBytes& request = FNetwork->Requests.back().Bytes;
    EXPECT_EQ(Ms(DecodeNtpTimestamp(BigEndian32(request, 40), BigEndian32(request, 44))),
              start + lookup)
        << lookup;
  }
}

TEST_F(SntpFakeNetworkTest, LookupFailureRaisesBeforeSending) {
  FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, FReply); });
  FNetwork->OnLookup = [](const std::string& host, std::uint16_t) {
    if (host == "nonexistent.invalid") throw EIdSocketError("Host not found", 1);
  };
  auto sntp = FakeClient();
  sntp->Host = "nonexistent.invalid";
  EXPECT_THROW(sntp->DateTime(), EIdSocketError);
  EXPECT_TRUE(FNetwork->Requests.empty());
  sntp->Host = "a.example";  // the same object goes on working
  EXPECT_NE(sntp->DateTime(), 0.0);
  ASSERT_EQ(FNetwork->Requests.size(), 1u);
  EXPECT_EQ(FNetwork->Requests[0].Host, "a.example");
}

TEST_F(SntpFakeNetworkTest, DatagramsFromElsewhereAreDropped) {
  FNetwork->Responder = [&](const TFakeUdpNetwork::TRequest& request) {
    const TUdpEndpoint server = FNetwork->ServerEndpoint(request.Port);
    TUdpEndpoint otherHost = server;
    otherHost.Address[3] ^= 1;
    TUdpEndpoint otherPort = server;
    otherPort.Port = 124;
    TNtpReplyFields bogus = FReply;
    bogus.Transmit = ExactNtpTimestamp(At(2030, 1, 1));
    return std::vector<TUdpDatagram>{{MakeNtpReply(request.Bytes, bogus), otherHost},
                                     {MakeNtpReply(request.Bytes, bogus), otherPort},
                                     {TBytes(49, 0), otherHost},
                                     {MakeNtpReply(request.Bytes, FReply), server}};
  };
  EXPECT_EQ(Ms(FakeClient()->DateTime()), Ms(FExample.T3));
}

TEST_F(SntpFakeNetworkTest, OneDeadlineForTheWholeWait) {
  FNetwork->Responder = [&](const TFakeUdpNetwork::TRequest& request) {
    TBytes wrong = MakeNtpReply(request.Bytes, FReply);
    wrong[24] ^= 0x80;
    const TUdpEndpoint server = FNetwork->ServerEndpoint(request.Port);
    return std::vector<TUdpDatagram>{{wrong, server}, {wrong, server}, {wrong, server}};
  };
  auto sntp = FakeClient();
  sntp->ReceiveTimeout = 5000;
  const auto before = TUdpTransport::TClock::now();
  EXPECT_EQ(sntp->DateTime(), 0.0);  // the wrong replies run out, then time out
  const auto after = TUdpTransport::TClock::now();
  ASSERT_EQ(FNetwork->Deadlines.size(), 4u);
  for (const auto& deadline : FNetwork->Deadlines) {
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(*deadline, *FNetwork->Deadlines[0]);
  }
  EXPECT_GE(*FNetwork->Deadlines[0], before + 5000ms);
  EXPECT_LE(*FNetwork->Deadlines[0], after + 5000ms);
}

TEST_F(SntpFakeNetworkTest, ReceiveTimeoutValues) {
  for (const std::int32_t timeout : {0, -1, -2}) {
    auto sntp = FakeClient();
    sntp->ReceiveTimeout = timeout;
    sntp->DateTime();
    EXPECT_FALSE(FNetwork->Deadlines.back().has_value()) << timeout;
  }
  for (const std::int32_t timeout : {-3, std::numeric_limits<std::int32_t>::min()}) {
    auto sntp = FakeClient();
    sntp->ReceiveTimeout = timeout;
    const auto sent = FNetwork->Requests.size();
    EXPECT_THROW(sntp->DateTime(), EIdException) << timeout;
    EXPECT_EQ(FNetwork->Requests.size(), sent) << timeout;
  }
}

TEST_F(SntpFakeNetworkTest, FailuresPassThrough) {
  FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, FReply); });
  FNetwork->FailWith(EIdSocketError("Connection reset by peer", ECONNRESET));
  auto sntp = FakeClient();
  try {
    sntp->DateTime();
    ADD_FAILURE() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
    EXPECT_STREQ(e.what(), "Connection reset by peer");
  }

  FNetwork->SendFailure = EIdSocketError("Host not found", 1);
  EXPECT_THROW(sntp->DateTime(), EIdSocketError);
  EXPECT_EQ(FNetwork->Requests.size(), 1u);
}

TEST_F(SntpFakeNetworkTest, UnreadableZoneRaisesBeforeSending) {
  FZone.Status = TIME_ZONE_ID_INVALID;
  auto sntp = FakeClient();
  EXPECT_THROW(sntp->DateTime(), EIdFailedToRetreiveTimeZoneInfo);
  EXPECT_TRUE(FNetwork->Requests.empty());
}

TEST_F(SntpFakeNetworkTest, EraOneReplyDecodes) {
  // After 2036-02-07 the server's seconds have wrapped; the answer is still
  // the server's time, not a date in 1900.
  const TDateTime later = At(2037, 1, 1, 12, 0, 0, 250);
  FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, later); });
  EXPECT_EQ(FakeClient()->DateTime(), later);
}

}  // namespace
}  // namespace selvora::testing
