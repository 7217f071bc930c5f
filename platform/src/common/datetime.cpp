/*
 * Converts between calendar fields (TSystemTime), TDateTime and TPreciseTime. A TDateTime counts
 * days from 1899-12-30 as a double, with the time of day as the fraction. Each conversion goes
 * through whole milliseconds, so fields, days and precise times round-trip to the millisecond.
 * Only years 1 to 9999 are accepted either way.
 */
#include "platform/datetime.h"

#include <chrono>
#include <cmath>

namespace selvora {
namespace {

using namespace std::chrono;

// 1899-12-30 counted in days since 1970-01-01.
constexpr sys_days kEpoch = sys_days{year{1899} / December / 30};
constexpr std::int64_t kMsPerDayInt = 86400000;

}  // namespace

std::optional<TDateTime> EncodeDateTime(const TSystemTime& t) {
  const year_month_day ymd{year{t.wYear}, month{t.wMonth}, day{t.wDay}};
  // Out-of-range fields give nullopt rather than rolling over; ymd.ok() rejects days such as
  // February 30.
  if (t.wYear < 1 || t.wYear > 9999 || !ymd.ok() || t.wHour > 23 || t.wMinute > 59 ||
      t.wSecond > 59 || t.wMilliseconds > 999) {
    return std::nullopt;
  }
  const std::int64_t days = (sys_days{ymd} - kEpoch).count();
  // For example, 12:34:56.789 gives ((12*60+34)*60+56)*1000+789 = 45296789.
  const std::int64_t ms_of_day =
      ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000LL + t.wMilliseconds;
  return FromMilliseconds(days * kMsPerDayInt + ms_of_day);
}

std::optional<TSystemTime> DecodeDateTime(TDateTime d) {
  if (!std::isfinite(d) || d < -693593.0 || d >= 2958466.0) return std::nullopt;
  const std::int64_t ms = ToMilliseconds(d);
  std::int64_t days = ms / kMsPerDayInt;
  // Integer division truncates toward zero, so a negative remainder is moved into the previous
  // day: ms = -1 gives days -1 and ms_of_day 86399999, which is 1899-12-29 23:59:59.999.
  std::int64_t ms_of_day = ms % kMsPerDayInt;
  if (ms_of_day < 0) {
    ms_of_day += kMsPerDayInt;
    --days;
  }
  const sys_days date = kEpoch + std::chrono::days{days};
  const year_month_day ymd{date};
  if (!ymd.ok() || int(ymd.year()) < 1 || int(ymd.year()) > 9999) return std::nullopt;
  TSystemTime t;
  t.wYear = static_cast<std::uint16_t>(int(ymd.year()));
  t.wMonth = static_cast<std::uint16_t>(unsigned(ymd.month()));
  t.wDay = static_cast<std::uint16_t>(unsigned(ymd.day()));
  // c_encoding counts Sunday as 0.
  t.wDayOfWeek = static_cast<std::uint16_t>(weekday{date}.c_encoding());
  t.wHour = static_cast<std::uint16_t>(ms_of_day / 3600000);
  t.wMinute = static_cast<std::uint16_t>(ms_of_day / 60000 % 60);
  t.wSecond = static_cast<std::uint16_t>(ms_of_day / 1000 % 60);
  t.wMilliseconds = static_cast<std::uint16_t>(ms_of_day % 1000);
  return t;
}

std::int64_t ToMilliseconds(TDateTime d) { return std::llround(d * kMsPerDay); }

TDateTime FromMilliseconds(std::int64_t ms) {
  // Whole days plus the fraction keeps the day part exact and the time of
  // day within half a millisecond's rounding of the integer form.
  const std::int64_t days = ms / kMsPerDayInt;
  // For negative ms, days and rest are both zero or negative, so their sum is still the exact
  // linear value.
  const std::int64_t rest = ms % kMsPerDayInt;
  return static_cast<double>(days) + static_cast<double>(rest) / kMsPerDay;
}

TDateTime FromPrecise(TPreciseTime t) {
  // Rounds down, so a time half a millisecond before the epoch becomes -1 ms, not 0.
  return FromMilliseconds(floor<milliseconds>(t).count());
}

TPreciseTime ToPrecise(TDateTime d) { return milliseconds{ToMilliseconds(d)}; }

}  // namespace selvora
