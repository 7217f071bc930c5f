// Local date-times and time zones from plain numbers.
#pragma once

#include <cstdint>

#include "platform/datetime.h"
#include "platform/timezone.h"

namespace selvora::testing {

// Calendar fields; the day of the week is left at 0.
inline TSystemTime SystemTime(int year, int month, int day, int hour = 0, int minute = 0,
                              int second = 0, int ms = 0) {
  TSystemTime t;
  t.wYear = static_cast<std::uint16_t>(year);
  t.wMonth = static_cast<std::uint16_t>(month);
  t.wDay = static_cast<std::uint16_t>(day);
  t.wHour = static_cast<std::uint16_t>(hour);
  t.wMinute = static_cast<std::uint16_t>(minute);
  t.wSecond = static_cast<std::uint16_t>(second);
  t.wMilliseconds = static_cast<std::uint16_t>(ms);
  return t;
}

// A local date-time from calendar fields (which must be valid).
inline TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                    int ms = 0) {
  return EncodeDateTime(SystemTime(year, month, day, hour, minute, second, ms)).value();
}

// The same in local milliseconds since 1899-12-30.
inline std::int64_t LocalMs(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0, int ms = 0) {
  return ToMilliseconds(At(year, month, day, hour, minute, second, ms));
}

// A zone without daylight rules, biasMinutes west of Greenwich.
inline TTimeZoneInformation ZoneWithBias(std::int32_t biasMinutes) {
  TTimeZoneInformation zone;
  zone.Status = TIME_ZONE_ID_UNKNOWN;
  zone.Bias = biasMinutes;
  return zone;
}

}  // namespace selvora::testing
