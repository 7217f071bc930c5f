#include <ctime>

#include "platform/timezone.h"

namespace selvora {

TTimeZoneInformation SystemTimeZoneInformation() {
  TTimeZoneInformation info;
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    return info;  // TIME_ZONE_ID_INVALID
  }
  const auto effective = static_cast<std::int32_t>(-local.tm_gmtoff / 60);
  if (local.tm_isdst > 0) {
    // The standard bias comes from the zone's standard offset; the record's
    // sum must still give the offset in force now.
    info.Status = TIME_ZONE_ID_DAYLIGHT;
    info.Bias = static_cast<std::int32_t>(timezone / 60);
    info.DaylightBias = effective - info.Bias;
    info.StandardMonth = info.DaylightMonth = 1;
  } else if (daylight) {
    info.Status = TIME_ZONE_ID_STANDARD;
    info.Bias = effective;
    info.StandardMonth = info.DaylightMonth = 1;
  } else {
    info.Status = TIME_ZONE_ID_UNKNOWN;
    info.Bias = effective;
  }
  return info;
}

}  // namespace selvora
