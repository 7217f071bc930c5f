// The date-time value: days since 1899-12-30 00:00 in local time, the
// fraction being the time of day; 0.0 stands for "no time".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace selvora {

using TDateTime = double;

// A local time at the clock's full resolution: nanoseconds since
// 1899-12-30 00:00 local time (the date-time's scale; good to the year 2192).
using TPreciseTime = std::chrono::nanoseconds;

constexpr double kMsPerDay = 86400000.0;
constexpr double kSecondsPerDay = 86400.0;

// Calendar fields of a local time, laid out like the Windows SYSTEMTIME.
struct TSystemTime {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;  // 0 = Sunday; filled by DecodeDateTime
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;

  friend bool operator==(const TSystemTime&, const TSystemTime&) = default;
};

// Fields to date-time. Empty when a field is out of range (month 13,
// 31 February, hour 24, year 0 ...). Exact to the millisecond.
std::optional<TDateTime> EncodeDateTime(const TSystemTime& t);

// Date-time to fields, rounded to the nearest millisecond, for the
// years 1 to 9999; empty outside them or for a value that is not finite.
std::optional<TSystemTime> DecodeDateTime(TDateTime d);

// Whole milliseconds since 1899-12-30, rounded to the nearest; the exact
// integer form of a date-time for arithmetic and comparison.
std::int64_t ToMilliseconds(TDateTime d);
TDateTime FromMilliseconds(std::int64_t ms);

// A precise time as a date-time: its millisecond, the part below dropped
// (as the clock reads whole milliseconds). A date-time as a precise time.
TDateTime FromPrecise(TPreciseTime t);
TPreciseTime ToPrecise(TDateTime d);

}  // namespace selvora
