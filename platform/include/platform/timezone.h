// The operating system's time-zone record, as Windows reports it.
#pragma once

#include <cstdint>
#include <functional>

namespace selvora {

// <windows.h> defines these names as macros with the same values; where it
// came first, they stand for the macros.
#ifndef TIME_ZONE_ID_INVALID
constexpr std::uint32_t TIME_ZONE_ID_UNKNOWN = 0;   // no daylight-saving rules
constexpr std::uint32_t TIME_ZONE_ID_STANDARD = 1;  // standard time in force
constexpr std::uint32_t TIME_ZONE_ID_DAYLIGHT = 2;  // daylight time in force
constexpr std::uint32_t TIME_ZONE_ID_INVALID = 0xFFFFFFFF;
#endif

// Biases in minutes, defined by UTC = local time + bias. A month of 0
// means the zone defines no change to standard or to daylight time.
struct TTimeZoneInformation {
  std::uint32_t Status = TIME_ZONE_ID_INVALID;
  std::int32_t Bias = 0;
  std::int32_t StandardBias = 0;
  std::int32_t DaylightBias = 0;
  std::uint16_t StandardMonth = 0;
  std::uint16_t DaylightMonth = 0;
};

// Asks the system anew at every call. Windows: GetTimeZoneInformation.
// POSIX: localtime_r for now; the effective bias is always -tm_gmtoff/60.
TTimeZoneInformation GetTimeZoneInformation();

// Replaces the system as the source of GetTimeZoneInformation, for tests;
// an empty function puts the system back.
void SetTimeZoneSource(std::function<TTimeZoneInformation()> source);

}  // namespace selvora
