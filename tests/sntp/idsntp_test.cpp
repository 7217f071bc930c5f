// The SNTP query, against a server on the loopback interface and against
// the in-memory network.
#ifdef _WIN32
#include <winsock2.h>  // windows.h comes with it, after it
#endif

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
        nullptr,
        ClockReading([this] { return FClockReads++ % 2 == 0 ? FExample.T1 : FExample.T4; }));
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
  // A late reply to one query cannot reach the next one.
  EXPECT_GT(ports.size(), 1u) << "the queries share a socket";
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

// Wine reports no ICMP port unreachable: a datagram to a closed port goes
// unanswered there. Linux and Windows report it.
bool PortUnreachableIsReported() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
  return true;
#endif
}

// The system's "port unreachable" ends the exchange with the only address
// at once.
TEST_F(SntpQueryTest, ClosedPortFailsAtOnce) {
  if (!PortUnreachableIsReported()) GTEST_SKIP() << "no port unreachable under Wine";
  TIdSNTP sntp(nullptr, ClockReading([this] { return FExample.T1; }));
  sntp.Host = "127.0.0.1";
  sntp.Port = UnusedLoopbackPort();
  sntp.ReceiveTimeout = 60000;  // reached only when the test fails
  try {
    sntp.DateTime();
    ADD_FAILURE() << "no exception";
  } catch (const EIdSocketError& e) {
#ifdef _WIN32
    EXPECT_TRUE(e.LastError() == WSAECONNRESET || e.LastError() == WSAECONNREFUSED)
        << e.LastError();
#else
    EXPECT_EQ(e.LastError(), ECONNREFUSED);
#endif
  }
}

// The Asio transport, with the addresses a host name leads to given.
class TGivenAddressesTransport final : public TUdpTransport {
 public:
  explicit TGivenAddressesTransport(std::vector<TUdpEndpoint> addresses)
      : FAddresses(std::move(addresses)) {}
  std::vector<TUdpEndpoint> Resolve(const std::string&, std::uint16_t) override {
    return FAddresses;
  }
  TOpened Open(const TUdpEndpoint& to) override { return FInner->Open(to); }

 private:
  std::vector<TUdpEndpoint> FAddresses;
  std::unique_ptr<TUdpTransport> FInner = MakeAsioTransport();
};

// The first address's closed port, as the system reports it on that
// address's socket, moves the exchange on to the second address.
TEST_F(SntpQueryTest, ClosedPortMovesOnToTheNextAddress) {
  if (!PortUnreachableIsReported()) GTEST_SKIP() << "no port unreachable under Wine";
  TLoopbackServer server(Answer(FReply));
  const TUdpEndpoint dead = TUdpEndpoint::IPv4({127, 0, 0, 1}, UnusedLoopbackPort());
  const TUdpEndpoint live = TUdpEndpoint::IPv4({127, 0, 0, 1}, server.Port());
  TIdSNTP sntp(std::make_unique<TGivenAddressesTransport>(std::vector{dead, live}),
               ClockReading([this] { return FClockReads++ % 2 == 0 ? FExample.T1 : FExample.T4; }));
  sntp.Host = "two.example";
  sntp.ReceiveTimeout = 60000;  // reached only when the test fails
  EXPECT_EQ(Ms(sntp.DateTime()), Ms(FExample.T3));
  EXPECT_EQ(server.Received().size(), 1u);
}

// Over IPv6 as over IPv4, the address given as it is.
TEST_F(SntpQueryTest, IPv6Loopback) {
  TLoopbackServer::TOptions options;
  options.Address = asio::ip::address_v6::loopback();
  std::unique_ptr<TLoopbackServer> server;
  try {
    server = std::make_unique<TLoopbackServer>(
        [reply = FReply](TLoopbackServer::TExchange& exchange) {
          exchange.Send({MakeNtpReply(exchange.Request(), reply)});
        },
        options);
  } catch (const asio::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback address here: " << e.what();
  }
  auto sntp = LoopbackClient(*server);
  sntp->Host = "::1";
  EXPECT_EQ(Ms(sntp->DateTime()), Ms(FExample.T3));
  EXPECT_NEAR(Seconds(sntp->AdjustmentTime()), 4.996, 1e-6);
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
    auto sntp = std::make_unique<TIdSNTP>(
        FNetwork->MakeTransport(),
        ClockReading([this] { return FClockReads++ % 2 == 0 ? FExample.T1 : FExample.T4; }));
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

// A host with several addresses, some of them unreachable.
const TUdpEndpoint kFirst = TUdpEndpoint::IPv4({192, 0, 2, 1}, 0);
const TUdpEndpoint kSecond = TUdpEndpoint::IPv4({198, 51, 100, 7}, 0);
const TUdpEndpoint kIPv6 =
    TUdpEndpoint::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7b}, 0);
const TSocketError kRefused{ECONNREFUSED, "Connection refused"};
const TSocketError kNoRoute{ENETUNREACH, "Network is unreachable"};
const TSocketError kHostUnreachable{EHOSTUNREACH, "No route to host"};

using TStage = TFakeUdpNetwork::TStage;

struct TAddressFault {
  std::size_t Address;  // index into the host's addresses
  TStage Stage;
  TSocketError Error;
};

struct TAddressCase {
  const char* Name;
  std::vector<TUdpEndpoint> Addresses;
  std::vector<TAddressFault> Faults;
  std::vector<std::size_t> Silent;    // addresses that never answer
  std::vector<std::size_t> Asked;     // the addresses requests went to, in order
  std::optional<std::size_t> Answer;  // the address whose reply is taken
  std::optional<int> Raises;          // the error code raised, when every address failed
};

void PrintTo(const TAddressCase& c, std::ostream* os) { *os << c.Name; }

class SntpAddressListTest : public SntpFakeNetworkTest,
                            public ::testing::WithParamInterface<TAddressCase> {};

TEST_P(SntpAddressListTest, TriesTheNextAddressOnlyAfterAnImmediateFailure) {
  const TAddressCase& c = GetParam();
  FNetwork->Addresses = c.Addresses;
  for (const TAddressFault& f : c.Faults) FNetwork->Fail(f.Address, f.Stage, f.Error);
  // Each address answers with a time of its own: which reply was taken
  // shows in the result.
  auto timeOf = [&](const TUdpEndpoint& to) {
    for (std::size_t i = 0; i < c.Addresses.size(); ++i) {
      if (TFakeUdpNetwork::WithPort(c.Addresses[i], to.Port) == to) {
        return FExample.T3 + static_cast<double>(i) / 24;  // an hour apart
      }
    }
    return 0.0;
  };
  FNetwork->Responder = [&](const TFakeUdpNetwork::TRequest& request) {
    for (std::size_t silent : c.Silent) {
      if (TFakeUdpNetwork::WithPort(c.Addresses[silent], request.Port) == request.To)
        return std::vector<TUdpDatagram>{};
    }
    return std::vector<TUdpDatagram>{{MakeNtpReply(request.Bytes, timeOf(request.To)), request.To}};
  };
  auto sntp = FakeClient();
  sntp->ReceiveTimeout = 5000;

  if (c.Raises) {
    try {
      sntp->DateTime();
      ADD_FAILURE() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), *c.Raises);
    }
  } else if (c.Answer) {
    EXPECT_EQ(Ms(sntp->DateTime()), Ms(FExample.T3 + static_cast<double>(*c.Answer) / 24));
  } else {
    EXPECT_EQ(sntp->DateTime(), 0.0);
  }
  std::vector<TUdpEndpoint> asked, expected;
  for (const auto& r : FNetwork->Requests) asked.push_back(r.To);
  for (std::size_t i : c.Asked) expected.push_back(TFakeUdpNetwork::WithPort(c.Addresses[i], 123));
  EXPECT_EQ(asked, expected) << "one request to each address asked, in the resolver's order";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SntpAddressListTest,
    ::testing::Values(
        TAddressCase{"OneAddressAnswers", {kFirst}, {}, {}, {0}, 0, {}},
        TAddressCase{
            "FirstAnswersTheOthersAreNotAsked", {kFirst, kSecond, kIPv6}, {}, {}, {0}, 0, {}},
        TAddressCase{"FirstPortUnreachableSecondAnswers",
                     {kFirst, kSecond},
                     {{0, TStage::Receive, kRefused}},
                     {},
                     {0, 1},
                     1,
                     {}},
        TAddressCase{"FirstWithoutRouteSecondAnswers",
                     {kFirst, kSecond},
                     {{0, TStage::Open, kNoRoute}},
                     {},
                     {1},
                     1,
                     {}},
        TAddressCase{"FirstSendRefusedSecondAnswers",
                     {kFirst, kSecond},
                     {{0, TStage::Send, kHostUnreachable}},
                     {},
                     {1},
                     1,
                     {}},
        TAddressCase{"IPv6AfterIPv4WithoutRoute",
                     {kFirst, kIPv6},
                     {{0, TStage::Open, kNoRoute}},
                     {},
                     {1},
                     1,
                     {}},
        TAddressCase{"IPv6AfterIPv4PortUnreachable",
                     {kFirst, kIPv6},
                     {{0, TStage::Receive, kRefused}},
                     {},
                     {0, 1},
                     1,
                     {}},
        TAddressCase{"IPv4AfterIPv6WithoutRoute",
                     {kIPv6, kFirst},
                     {{0, TStage::Open, kNoRoute}},
                     {},
                     {1},
                     1,
                     {}},
        TAddressCase{"SilentFirstEndsTheWait", {kFirst, kSecond}, {}, {0}, {0}, {}, {}},
        TAddressCase{"UnreachableThenSilent",
                     {kFirst, kSecond},
                     {{0, TStage::Receive, kRefused}},
                     {1},
                     {0, 1},
                     {},
                     {}},
        TAddressCase{"EveryAddressUnreachableRaisesTheLastError",
                     {kFirst, kSecond, kIPv6},
                     {{0, TStage::Receive, kRefused},
                      {1, TStage::Send, kHostUnreachable},
                      {2, TStage::Open, kNoRoute}},
                     {},
                     {0},
                     {},
                     ENETUNREACH},
        TAddressCase{"OnlyAddressPortUnreachableRaises",
                     {kFirst},
                     {{0, TStage::Receive, kRefused}},
                     {},
                     {0},
                     {},
                     ECONNREFUSED}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SntpFakeNetworkTest, EachAddressHasASocketOfItsOwn) {
  FNetwork->Addresses = {kFirst, kIPv6};
  FNetwork->Fail(0, TStage::Receive, kRefused);
  FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, FReply); });
  EXPECT_EQ(Ms(FakeClient()->DateTime()), Ms(FExample.T3));
  EXPECT_EQ(FNetwork->Opened, (std::vector<TUdpEndpoint>{TFakeUdpNetwork::WithPort(kFirst, 123),
                                                         TFakeUdpNetwork::WithPort(kIPv6, 123)}));
}

// The reply of one address is no reply to a request sent to another, even
// when it echoes that request: it came from where the request did not go.
TEST_F(SntpFakeNetworkTest, ReplyFromAnotherOfTheHostsAddressesIsDropped) {
  FNetwork->Addresses = {kFirst, kSecond};
  FNetwork->Fail(0, TStage::Receive, kRefused);
  TNtpReplyFields bogus = FReply;
  bogus.Transmit = ExactNtpTimestamp(At(2030, 1, 1));
  FNetwork->Responder = [&](const TFakeUdpNetwork::TRequest& request) {
    const TUdpEndpoint other = TFakeUdpNetwork::WithPort(kFirst, request.Port);
    return std::vector<TUdpDatagram>{{MakeNtpReply(request.Bytes, bogus), other},
                                     {MakeNtpReply(request.Bytes, FReply), request.To}};
  };
  EXPECT_EQ(Ms(FakeClient()->DateTime()), Ms(FExample.T3));

  // Asked alone, the second address's words from the first are no answer.
  FNetwork->Faults.clear();
  FNetwork->Addresses = {kSecond};
  FNetwork->Responder = [&](const TFakeUdpNetwork::TRequest& request) {
    return std::vector<TUdpDatagram>{
        {MakeNtpReply(request.Bytes, FReply), TFakeUdpNetwork::WithPort(kFirst, request.Port)}};
  };
  EXPECT_EQ(FakeClient()->DateTime(), 0.0);
}

// The offsets come from the request that was answered: its own T1, and the
// exchange timed from just before that T1 was read.
TEST_F(SntpFakeNetworkTest, TheAnsweredRequestIsTheOneMeasured) {
  FNetwork->Addresses = {kFirst, kSecond};
  FNetwork->Fail(0, TStage::Receive, kRefused);
  const TDateTime firstT1 = FExample.T1 - 1.0 / 86400;  // a second before the second's
  int reads = 0;
  TIdSNTP sntp(FNetwork->MakeTransport(), ClockReading([&] {
                 const int read = reads++;
                 return read == 0 ? firstT1 : read == 1 ? FExample.T1 : FExample.T4;
               }));
  sntp.Host = "a.example";
  sntp.ReceiveTimeout = 5000;
  std::chrono::nanoseconds booted{0};
  sntp.BootTimeNow = [&] { return booted; };
  // The first address's refusal takes 400 ms; the second answers in 30 ms.
  FNetwork->OnWait = [&](const TUdpEndpoint& at) {
    booted += at.Address == kFirst.Address ? 400ms : 30ms;
  };
  FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, FReply); });

  EXPECT_EQ(Ms(sntp.DateTime()), Ms(FExample.T3));
  EXPECT_NEAR(Seconds(sntp.RoundTripDelay()), 0.028, 1e-6);
  EXPECT_NEAR(Seconds(sntp.AdjustmentTime()), 4.996, 1e-6);
  EXPECT_EQ(sntp.ExchangeTime(), 30ms);
  ASSERT_EQ(FNetwork->Requests.size(), 2u);
  const TBytes& first = FNetwork->Requests[0].Bytes;
  const TBytes& second = FNetwork->Requests[1].Bytes;
  EXPECT_EQ(Ms(DecodeNtpTimestamp(BigEndian32(first, 40), BigEndian32(first, 44))), Ms(firstT1));
  EXPECT_EQ(Ms(DecodeNtpTimestamp(BigEndian32(second, 40), BigEndian32(second, 44))),
            Ms(FExample.T1));
}

// ReceiveTimeout bounds the whole wait, over every address: one deadline
// from the first request on, and no request once it has passed.
TEST_F(SntpFakeNetworkTest, OneDeadlineOverEveryAddress) {
  FNetwork->Addresses = {kFirst, kSecond, kIPv6};
  for (std::size_t i = 0; i < 3; ++i) FNetwork->Fail(i, TStage::Receive, kRefused);
  FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, FReply); });
  auto sntp = FakeClient();
  sntp->ReceiveTimeout = 5000;
  const TUdpTransport::TClock::time_point start{std::chrono::hours(1)};
  TUdpTransport::TClock::time_point monotonic = start;
  sntp->MonotonicNow = [&] { return monotonic; };
  FNetwork->OnWait = [&](const TUdpEndpoint&) { monotonic += 3s; };  // each refusal comes late

  EXPECT_EQ(sntp->DateTime(), 0.0);  // out of time, not every address failed
  ASSERT_EQ(FNetwork->Requests.size(), 2u);
  EXPECT_EQ(FNetwork->Deadlines,
            (std::vector<TUdpTransport::TDeadline>{start + 5000ms, start + 5000ms}));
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

// Only a server's reply is one (RFC 4330, section 5): a client's packet
// echoed back, a broadcast or a symmetric peer's are not.
TEST_F(SntpFakeNetworkTest, OnlyModeFourIsAReply) {
  for (std::uint8_t mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(int{mode});
    FReply.Mode = mode;
    FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, FReply); });
    const TDateTime result = FakeClient()->DateTime();
    if (mode == 4) {
      EXPECT_EQ(Ms(result), Ms(FExample.T3));
    } else {
      EXPECT_EQ(result, 0.0);
    }
  }
}

// The offset and the round trip from the readings at full resolution: T1
// and T4 as the clock read them, T2 and T3 to the nanosecond, none of them
// cut to the millisecond.
TEST_F(SntpFakeNetworkTest, OffsetBelowTheMillisecond) {
  using std::chrono::nanoseconds;
  constexpr std::uint32_t kSecond = 3918192000u;  // 2024-03-01 00:00:00 UTC
  struct TCase {
    const char* Name;
    nanoseconds T1, T4;           // after kSecond, by the local clock
    TNtpTimestamp T2, T3;         // the server's
    nanoseconds Offset, RoundTrip;
  };
  const TCase cases[] = {
      // Whole milliseconds would give 1.5 s and 0 s.
      {"below the millisecond", nanoseconds{100000}, nanoseconds{900000},
       {kSecond + 1, 0x80000000u}, {kSecond + 1, 0x80010000u},  // + 15258.789 ns
       nanoseconds{1499507629}, nanoseconds{784741}},
      {"server behind", nanoseconds{1}, nanoseconds{3}, {kSecond - 1, 0}, {kSecond - 1, 0},
       nanoseconds{-1000000002}, nanoseconds{2}},
      // The last fraction is the next second to the nanosecond, not 999 ms.
      {"last fraction", nanoseconds{0}, nanoseconds{0}, {kSecond, 0xFFFFFFFFu},
       {kSecond, 0xFFFFFFFFu}, nanoseconds{1000000000}, nanoseconds{0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPreciseTime second = DecodeNtpTimestampPrecise(kSecond, 0);
    int reads = 0;
    TIdSNTP sntp(FNetwork->MakeTransport(),
                 ClockReadingPrecisely([&] { return second + (reads++ == 0 ? c.T1 : c.T4); }));
    sntp.Host = "a.example";
    TNtpReplyFields fields;
    fields.Receive = c.T2;
    fields.Transmit = c.T3;
    FNetwork->ReplyWith([&](const TBytes& request) { return MakeNtpReply(request, fields); });
    EXPECT_NE(sntp.DateTime(), 0.0);
    EXPECT_EQ(sntp.Offset(), c.Offset);
    EXPECT_EQ(sntp.RoundTrip(), c.RoundTrip);
    EXPECT_EQ(sntp.LocalExchangeTime(), c.T4 - c.T1);
  }
}

// Where the system stamped the request as it left and the reply as it came
// in, and the clock can tell its readings then, those are T1 and T4; not
// when they fall out of order with the readings around them.
TEST_F(SntpFakeNetworkTest, SystemStampsStandForTheReadings) {
  using std::chrono::microseconds;
  using TRealTime = TReadingClock::TRealTime;
  constexpr std::uint32_t kSecond = 3918192000u;  // 2024-03-01 00:00:00 UTC
  const TPreciseTime second = DecodeNtpTimestampPrecise(kSecond, 0);
  // The real-time clock's instant for a reading of the local clock.
  const TRealTime realBase{std::chrono::seconds{1709251200}};
  const auto real = [&](microseconds afterSecond) { return realBase + afterSecond; };
  struct TCase {
    const char* Name;
    std::optional<microseconds> Sent, Arrived;  // after second, by the local clock
    bool ClockTells;
    microseconds T1, T4;  // what the exchange takes
  };
  // The clock reads 100 us after the second before the send and 900 us
  // after it once the reply is in.
  const microseconds read1{100}, read4{900};
  const TCase cases[] = {
      {"no stamps", {}, {}, true, read1, read4},
      {"both stamps", microseconds{300}, microseconds{400}, true, microseconds{300},
       microseconds{400}},
      {"the send's stamp only", microseconds{300}, {}, true, microseconds{300}, read4},
      {"the arrival's stamp only", {}, microseconds{400}, true, read1, microseconds{400}},
      {"stamps as the readings", read1, read4, true, read1, read4},
      {"sent before the reading", microseconds{50}, microseconds{400}, true, read1, read4},
      {"arrived after the reading", microseconds{300}, microseconds{950}, true, read1, read4},
      {"arrived before it was sent", microseconds{500}, microseconds{400}, true, read1, read4},
      {"a clock that cannot tell", microseconds{300}, microseconds{400}, false, read1, read4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int reads = 0;
    auto clock =
        std::make_shared<TReadingClock>([&] { return second + (reads++ == 0 ? read1 : read4); },
                                        [&](TRealTime instant) -> std::optional<TPreciseTime> {
                                          if (!c.ClockTells) return std::nullopt;
                                          return second + (instant - realBase);
                                        });
    TIdSNTP sntp(FNetwork->MakeTransport(), clock);
    sntp.Host = "a.example";
    FNetwork->SentStamp = c.Sent ? std::optional{real(*c.Sent)} : std::nullopt;
    // The server's clock one second ahead, receiving and sending at once.
    TNtpReplyFields fields;
    fields.Transmit = TNtpTimestamp{kSecond + 1, 0};
    FNetwork->Responder = [&](const TFakeUdpNetwork::TRequest& request) {
      TUdpDatagram reply{MakeNtpReply(request.Bytes, fields), request.To};
      if (c.Arrived) reply.Arrived = real(*c.Arrived);
      return std::vector<TUdpDatagram>{reply};
    };
    EXPECT_NE(sntp.DateTime(), 0.0);
    EXPECT_EQ(sntp.Offset(), std::chrono::seconds{1} - (c.T1 + c.T4) / 2);
    EXPECT_EQ(sntp.RoundTrip(), c.T4 - c.T1);
    EXPECT_EQ(sntp.LocalExchangeTime(), c.T4 - c.T1);
  }
}

// Nothing reads the zone between T1 and the send: the reading of the zone
// (the loading of its rules, the first time) would count as the way out.
TEST_F(SntpFakeNetworkTest, TheZoneIsReadBeforeTheClock) {
  int zoneReadsAtT1 = -1, zoneReadsAtSend = -1, reads = 0;
  TIdSNTP sntp(FNetwork->MakeTransport(), ClockReading([&] {
                 if (reads++ == 0) zoneReadsAtT1 = FZoneReads;
                 return FExample.T1;
               }));
  sntp.Host = "a.example";
  FNetwork->Responder = [&](const TFakeUdpNetwork::TRequest&) {
    zoneReadsAtSend = FZoneReads;
    return std::vector<TUdpDatagram>{};
  };
  EXPECT_EQ(sntp.DateTime(), 0.0);
  EXPECT_GT(zoneReadsAtT1, 0) << "the request's time needs the zone";
  EXPECT_EQ(zoneReadsAtSend, zoneReadsAtT1);
  // The request still carries T1 in UTC (three hours ahead of local time).
  const TBytes& request = FNetwork->Requests.back().Bytes;
  EXPECT_EQ(Ms(DecodeNtpTimestamp(BigEndian32(request, 40), BigEndian32(request, 44))),
            Ms(FExample.T1));
}

// The Asio transport on Linux reports when the system sent the request and
// when the reply came in, on the real-time clock; elsewhere neither.
TEST_F(SntpQueryTest, TheSystemStampsTheDatagrams) {
  TLoopbackServer server(
      [](const TBytes& request, std::size_t) { return std::vector<TOutgoing>{{request}}; });
  auto transport = MakeAsioTransport();
  auto opened = transport->Open(TUdpEndpoint::IPv4({127, 0, 0, 1}, server.Port()));
  auto* connection = std::get_if<std::unique_ptr<TUdpTransport::TConnection>>(&opened);
  ASSERT_NE(connection, nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TBytes request(48, static_cast<std::uint8_t>(i));
    const auto beforeSend = UtcNowPrecise();
    ASSERT_FALSE((*connection)->Send(request));
    const auto afterSend = UtcNowPrecise();
    const auto sent = (*connection)->LastSent();
    const TUdpReceipt receipt = (*connection)->Receive(std::chrono::steady_clock::now() + 5s);
    const auto received = UtcNowPrecise();
    const auto* datagram = std::get_if<TUdpDatagram>(&receipt);
    ASSERT_NE(datagram, nullptr);
    EXPECT_EQ(datagram->Bytes, request);
#ifdef __linux__
    ASSERT_TRUE(sent && datagram->Arrived);
    EXPECT_LE(beforeSend, *sent);
    EXPECT_LE(*sent, afterSend);
    EXPECT_LE(*sent, *datagram->Arrived);
    EXPECT_LE(*datagram->Arrived, received);
#else
    EXPECT_FALSE(sent);
    EXPECT_FALSE(datagram->Arrived);
    (void)beforeSend, (void)afterSend, (void)received;
#endif
  }
}

}  // namespace
}  // namespace selvora::testing
