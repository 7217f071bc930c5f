#include "sntp/NtpTimestamp.h"

#include <cmath>
#include <stdexcept>

#include "platform/timezone.h"
#include "sntp/IdException.h"

namespace selvora {
namespace {

constexpr std::int64_t kMsPerDayInt = 86400000;
constexpr double kTwoTo32 = 4294967296.0;
// NTP second 0 (1900-01-01) is day 2 of the date-time scale.
constexpr std::int64_t kNtpEpochMs = 2 * kMsPerDayInt;
// Seconds with the top bit clear belong to the era that starts at
// 2036-02-07 06:28:16 UTC.
constexpr std::uint32_t kEraZeroBit = 0x80000000u;
constexpr std::int64_t kEraSeconds = std::int64_t{1} << 32;

// The bias in force now, in minutes: UTC = local time + bias.
std::int64_t EffectiveBias() {
  const TTimeZoneInformation info = GetTimeZoneInformation();
  const std::int64_t bias = info.Bias;
  switch (info.Status) {
    case TIME_ZONE_ID_UNKNOWN:
      return bias;
    case TIME_ZONE_ID_STANDARD:
      return info.StandardMonth != 0 ? bias + info.StandardBias : bias;
    case TIME_ZONE_ID_DAYLIGHT:
      return info.DaylightMonth != 0 ? bias + info.DaylightBias : bias;
    default:
      throw EIdFailedToRetreiveTimeZoneInfo();
  }
}

// Local time minus UTC now, in whole milliseconds.
std::int64_t LocalOffsetMilliseconds() {
  const std::int64_t bias = EffectiveBias();
  const std::int64_t magnitude = bias < 0 ? -bias : bias;
  const std::int64_t hours = magnitude / 60;
  const std::int64_t minutes = magnitude % 60;
  // The offset must be a time of day.
  if (hours >= 24) throw std::invalid_argument("Invalid argument to time encode");
  const std::int64_t span = hours * 3600000 + minutes * 60000;
  return bias <= 0 ? span : -span;
}

}  // namespace

double LocalTimeOffset() { return static_cast<double>(LocalOffsetMilliseconds()) / kMsPerDay; }

double UtcBias() { return -LocalTimeOffset(); }

TNtpTimestamp EncodeNtpTimestamp(TDateTime local) { return EncodeNtpTimestamp(local, UtcBias()); }

TNtpTimestamp EncodeNtpTimestamp(TDateTime local, double utcBias) {
  const double v = (local + utcBias - 2.0) * kSecondsPerDay;
  // Far outside the timestamp's range the arithmetic below is meaningless.
  if (!std::isfinite(v) || std::fabs(v) >= 0x1p52) {
    throw std::out_of_range("Date-time out of the range of NTP timestamps");
  }
  const double whole = std::floor(v);  // v >= 0 in the served range: the same as truncation
  const auto seconds = static_cast<std::int64_t>(whole);
  const double fraction = std::floor((v - whole) * kTwoTo32);
  TNtpTimestamp result;
  result.Seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFu);
  result.Fraction = fraction >= kTwoTo32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(fraction);
  return result;
}

namespace {

// Seconds since 1900-01-01 00:00:00 UTC, in the era the top bit tells.
std::int64_t EraSeconds(std::uint32_t seconds) {
  std::int64_t s = seconds;
  if ((seconds & kEraZeroBit) == 0) s += kEraSeconds;
  return s;
}

}  // namespace

TDateTime DecodeNtpTimestamp(std::uint32_t seconds, std::uint32_t fraction) {
  const std::int64_t s = EraSeconds(seconds);
  // Whole milliseconds of the fraction; the rest is dropped, never rounded.
  const auto ms = static_cast<std::int64_t>((std::uint64_t{fraction} * 1000) >> 32);
  return FromMilliseconds(kNtpEpochMs + s * 1000 + ms + LocalOffsetMilliseconds());
}

TPreciseTime DecodeNtpTimestampPrecise(std::uint32_t seconds, std::uint32_t fraction) {
  const auto ns =
      static_cast<std::int64_t>((std::uint64_t{fraction} * 1000000000 + (1u << 31)) >> 32);
  return std::chrono::milliseconds{kNtpEpochMs + LocalOffsetMilliseconds()} +
         std::chrono::seconds{EraSeconds(seconds)} + std::chrono::nanoseconds{ns};
}

}  // namespace selvora
