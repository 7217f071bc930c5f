/*
 * Copies the system's time-zone record into the platform's own type: the biases and the month of
 * each changeover.
 */
#include "platform/timezone.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace selvora {

TTimeZoneInformation SystemTimeZoneInformation() {
  TIME_ZONE_INFORMATION tzi{};
  TTimeZoneInformation info;
  // Keeps the call's return value, which tells whether daylight time is in force or the call
  // failed.
  info.Status = ::GetTimeZoneInformation(&tzi);
  info.Bias = tzi.Bias;
  info.StandardBias = tzi.StandardBias;
  info.DaylightBias = tzi.DaylightBias;
  info.StandardMonth = tzi.StandardDate.wMonth;
  info.DaylightMonth = tzi.DaylightDate.wMonth;
  return info;
}

}  // namespace selvora
