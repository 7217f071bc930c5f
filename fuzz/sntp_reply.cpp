// Fuzz target: one SNTP query answered by the fuzz input.
//
// Input: a header of 8 bytes, then datagrams, each as
//   [length] [flags] [length bytes]
// Header: byte 0 bit 0 turns the stratum check off; bytes 1-2 pick the zone
// (a bias of -840 to 840 minutes); bytes 3-7 the local clock (milliseconds
// within about 35 years from 2020, so both NTP eras are reached) and the
// local time at the reply's arrival (up to 64 s later).
// Datagram flags: bit 0 from another port, bit 1 from another address,
// bit 2 with the request's transmit timestamp copied in as the originate
// timestamp, so that the fuzzer gets past the echo check.
//
// The query's result is checked against what the rules say it must be: only
// the first datagram from the server that echoes the request counts; a short
// one ends the query with no time, a long one raises, and a reply with LI 3,
// a zero transmit time or (when checked) a bad stratum gives no time.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "fake_transport.h"
#include "platform/timezone.h"
#include "sntp/IdSNTP.h"
#include "support/bytes.h"
#include "support/dates.h"
#include "support/fake_clock.h"

using namespace selvora;
using selvora::testing::BigEndian32;
using selvora::testing::ClockReading;
using selvora::testing::TFakeUdpNetwork;
using selvora::testing::ZoneWithBias;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "sntp_reply: %s\n", what);
  std::abort();
}

struct TSent {
  std::vector<std::uint8_t> Bytes;
  std::uint8_t Flags = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const bool checkStratum = (data[0] & 1) == 0;
  const std::int32_t bias = static_cast<std::int32_t>((data[1] << 8 | data[2]) % 1681) - 840;
  SetTimeZoneSource([bias] { return ZoneWithBias(bias); });
  const std::uint64_t clockBits = std::uint64_t{data[3]} << 32 | std::uint64_t{data[4]} << 24 |
                                  std::uint64_t{data[5]} << 16 | std::uint64_t{data[6]} << 8 |
                                  data[7];
  // 2020-01-01 is day 43831 of the date-time scale.
  const std::int64_t t1 =
      std::int64_t{43831} * 86400000 + static_cast<std::int64_t>(clockBits >> 10);
  const std::int64_t t4 = t1 + static_cast<std::int64_t>(clockBits & 0x3FF) * 64;

  std::vector<TSent> datagrams;
  for (std::size_t at = 8; at + 2 <= size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 2);
    datagrams.push_back({{data + at + 2, data + at + 2 + length}, data[at + 1]});
    at += 2 + length;
  }

  auto network = std::make_shared<TFakeUdpNetwork>();
  network->Responder = [&](const TFakeUdpNetwork::TRequest& request) {
    std::vector<TUdpDatagram> out;
    for (TSent sent : datagrams) {
      if ((sent.Flags & 4) && sent.Bytes.size() >= 32 && request.Bytes.size() >= 48) {
        std::copy(request.Bytes.begin() + 40, request.Bytes.begin() + 48, sent.Bytes.begin() + 24);
      }
      TUdpEndpoint from = network->ServerEndpoint(request.Port);
      if (sent.Flags & 1) from.Port = static_cast<std::uint16_t>(from.Port + 1);
      if (sent.Flags & 2) from.Address[3] ^= 0x80;
      out.push_back({std::move(sent.Bytes), from});
    }
    return out;
  };
  int clockReads = 0;
  TIdSNTP sntp(network->MakeTransport(),
               ClockReading([&] { return FromMilliseconds(clockReads++ == 0 ? t1 : t4); }));
  sntp.Host = "ntp.example";
  sntp.SetCheckStratum(checkStratum);

  std::optional<TDateTime> result;
  bool raised = false;
  try {
    result = sntp.DateTime();
  } catch (const EIdSocketError&) {
    raised = true;
  }
  SetTimeZoneSource({});

  // What the query had to give.
  if (network->Requests.size() != 1) Fail("not exactly one request");
  const std::vector<std::uint8_t>& request = network->Requests.front().Bytes;
  if (request.size() != 48) Fail("request is not 48 bytes");
  const TUdpEndpoint server = network->ServerEndpoint(123);
  std::optional<TDateTime> expected = 0.0;  // empty: must raise
  std::vector<std::uint8_t> accepted;
  for (const TUdpDatagram& d : network->Responder(network->Requests.front())) {
    if (d.From != server) continue;
    if (d.Bytes.size() < 48) break;
    if (d.Bytes.size() > 48) {
      expected.reset();
      break;
    }
    if (!std::equal(d.Bytes.begin() + 24, d.Bytes.begin() + 32, request.begin() + 40)) continue;
    accepted = d.Bytes;
    break;
  }
  if (!accepted.empty()) {
    const std::uint32_t seconds = BigEndian32(accepted, 40), fraction = BigEndian32(accepted, 44);
    const bool li3 = (accepted[0] >> 6) == 3;
    const bool notServer = (accepted[0] & 7) != 4;
    const bool zero = seconds == 0 && fraction == 0;
    const bool badStratum = checkStratum && (accepted[1] == 0 || accepted[1] > 15);
    if (!li3 && !notServer && !zero && !badStratum) {
      SetTimeZoneSource([bias] { return ZoneWithBias(bias); });
      expected = DecodeNtpTimestamp(seconds, fraction);
      SetTimeZoneSource({});
    }
    // Offset and delay come from four timestamps of at most two eras apart.
    const double offset = sntp.AdjustmentTime(), delay = sntp.RoundTripDelay();
    if (!std::isfinite(offset) || !std::isfinite(delay)) Fail("offset or delay not finite");
    if (std::fabs(offset) > 2 * 49710.3 || std::fabs(delay) > 4 * 49710.3)
      Fail("offset or delay beyond two NTP eras");
  }
  if (!expected) {
    if (!raised) Fail("a datagram longer than 48 bytes did not raise");
  } else {
    if (raised) Fail("raised without a long datagram");
    if (ToMilliseconds(*result) != ToMilliseconds(*expected) ||
        (*result == 0.0) != (*expected == 0.0))
      Fail("result differs from the reply's transmit time");
  }
  return 0;
}
