// Fuzz target: NTP timestamp decoding and encoding.
// Input: seconds (4 bytes), fraction (4 bytes), zone bias (2 bytes), and
// optionally 8 bytes taken as a date-time to encode.
// Decoding gives whole milliseconds; encoding that back gives the same
// seconds of the era (or the one before, with the fraction just below the
// millisecond), and decoding that is at most 1 ms off.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/timezone.h"
#include "sntp/IdSNTP.h"
#include "support/bytes.h"
#include "support/dates.h"

using namespace selvora;
using selvora::testing::BigEndian32;
using selvora::testing::ZoneWithBias;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "ntp_timestamp: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  const std::uint32_t seconds = BigEndian32({data, size}), fraction = BigEndian32({data, size}, 4);
  const std::int32_t bias = static_cast<std::int32_t>((data[8] << 8 | data[9]) % 1681) - 840;
  SetTimeZoneSource([bias] { return ZoneWithBias(bias); });

  const TDateTime d = DecodeNtpTimestamp(seconds, fraction);
  const std::int64_t ms = ToMilliseconds(d);
  if (FromMilliseconds(ms) != d) Fail("decoded value is not whole milliseconds");
  const TNtpTimestamp t = EncodeNtpTimestamp(d);
  if (!(t.Seconds == seconds || (t.Seconds == seconds - 1 && t.Fraction > 0xFFFF0000u)))
    Fail("encoding the decoded value changed the seconds");
  const std::int64_t back = ToMilliseconds(DecodeNtpTimestamp(t.Seconds, t.Fraction));
  if (back != ms && back != ms - 1) Fail("round trip off by more than 1 ms");

  if (size >= 18) {
    double local;
    std::memcpy(&local, data + 10, sizeof local);
    try {
      const TNtpTimestamp e = EncodeNtpTimestamp(local);
      (void)DecodeNtpTimestamp(e.Seconds, e.Fraction);
    } catch (const std::out_of_range&) {
      if (std::isfinite(local) && std::fabs(local) < 1e9) Fail("a date-time in range was refused");
    }
  }
  SetTimeZoneSource({});
  return 0;
}
