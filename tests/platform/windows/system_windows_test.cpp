// The clock, time-zone and regional functions of the platform layer against
// what Windows itself reports. The clock is only read here, never set.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>

#include "platform/clock.h"
#include "platform/regional.h"
#include "platform/timezone.h"
#include "support/dates.h"
#include "test_windows.h"

namespace selvora::testing {
namespace {

std::int64_t FileTimeMinutes(const SYSTEMTIME& st) {
  FILETIME ft{};
  EXPECT_TRUE(::SystemTimeToFileTime(&st, &ft));
  const auto ticks = static_cast<std::int64_t>(std::uint64_t{ft.dwHighDateTime} << 32 |
                                               ft.dwLowDateTime);
  return ticks / 600000000;  // 100 ns units per minute
}

// The bias the record means: UTC = local time + bias, as in force now.
std::int32_t EffectiveBias(const TTimeZoneInformation& z) {
  if (z.Status == 2 && z.DaylightMonth != 0) return z.Bias + z.DaylightBias;
  if (z.Status == 1 && z.StandardMonth != 0) return z.Bias + z.StandardBias;
  return z.Bias;
}

// The record our layer reports gives the distance between Windows' local
// and UTC clocks, in whatever zone the test runs (see CMakeLists.txt).
TEST(WindowsClock, TimeZoneRecordMatchesLocalMinusUtc) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SYSTEMTIME utc{}, local{};
    ::GetSystemTime(&utc);
    const TTimeZoneInformation zone = GetTimeZoneInformation();
    ::GetLocalTime(&local);
    if (utc.wSecond == 59) continue;  // a minute may have passed in between
    ASSERT_NE(zone.Status, 0xFFFFFFFFu);
    EXPECT_EQ(FileTimeMinutes(utc) - FileTimeMinutes(local), EffectiveBias(zone));
    return;
  }
}

TEST(WindowsClock, ClockReadingsAgree) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t utc = UtcNowMilliseconds();
  const TSystemTime local = GetLocalTime();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(utc, before - 20);
  EXPECT_LE(utc, after + 20);
  const auto encoded = EncodeDateTime(local);
  ASSERT_TRUE(encoded);
  // Local time minus UTC is a whole number of minutes within a day.
  const double days1970 = 25569.0;  // 1970-01-01 as a date-time
  const double utcDays = days1970 + static_cast<double>(utc) / kMsPerDay;
  const double minutes = (*encoded - utcDays) * 1440.0;
  EXPECT_LT(std::abs(minutes - std::round(minutes)), 0.05);
  EXPECT_LT(std::abs(minutes), 1440.0);
  EXPECT_NEAR(NowLocal(), *encoded, 1.0 / 86400);
}

// Formats of the user's locale; runs for the locales it knows (the test is
// registered once more under pt_BR, see CMakeLists.txt).
TEST(WindowsRegional, FollowsTheUsersLocale) {
  struct TFormats {
    const char* date;
    const char* time;
    const char* thousands;
  };
  const std::map<std::string, TFormats> known = {
      {"pt-BR", {"31/12/2024", "23:59:58", "."}},
      {"en-US", {"12/31/2024", "11:59:58 PM", ","}},
  };
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  const int n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  ASSERT_GT(n, 0);
  const std::string locale = Narrow(std::wstring_view(name, static_cast<std::size_t>(n - 1)));
  const auto at = known.find(locale);
  if (at == known.end()) GTEST_SKIP() << "no expectations for " << locale;
  const double d = At(2024, 12, 31, 23, 59, 58);
  EXPECT_EQ(FormatShortDate(d), at->second.date);
  EXPECT_EQ(FormatLongTime(d), at->second.time);
  EXPECT_EQ(ThousandSeparator(), at->second.thousands);
}

}  // namespace
}  // namespace selvora::testing
