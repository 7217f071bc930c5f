/*
 * Time zone information comes from the system unless SetTimeZoneSource has stored a function,
 * which is then called instead.
 */
#include "platform/timezone.h"

#include <utility>

namespace selvora {

TTimeZoneInformation SystemTimeZoneInformation();  // per operating system

namespace {
std::function<TTimeZoneInformation()>& Source() {
  static std::function<TTimeZoneInformation()> source;
  return source;
}
}  // namespace

TTimeZoneInformation GetTimeZoneInformation() {
  return Source() ? Source()() : SystemTimeZoneInformation();
}

// An empty function brings back the system's information.
void SetTimeZoneSource(std::function<TTimeZoneInformation()> source) {
  Source() = std::move(source);
}

}  // namespace selvora
