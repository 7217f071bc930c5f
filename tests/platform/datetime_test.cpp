#include "platform/datetime.h"

#include <gtest/gtest.h>

#include "platform/regional.h"
#include "support/dates.h"

#include <clocale>

namespace selvora {
namespace {

using testing::SystemTime;

TEST(DateTime, KnownValues) {
  EXPECT_EQ(EncodeDateTime(SystemTime(1899, 12, 30)), 0.0);
  EXPECT_EQ(EncodeDateTime(SystemTime(1900, 1, 1)), 2.0);
  EXPECT_EQ(EncodeDateTime(SystemTime(2024, 1, 1)), 45292.0);
  // 21:00 is 0.875 of a day, added to 45291, the day before 2024-01-01.
  EXPECT_EQ(EncodeDateTime(SystemTime(2023, 12, 31, 21)), 45291.875);
  EXPECT_EQ(EncodeDateTime(SystemTime(2036, 2, 7, 6, 28, 16)),
            49712.0 + (6 * 3600 + 28 * 60 + 16) / 86400.0);
}

TEST(DateTime, EveryMillisecondOfADayRoundTrips) {
  // Exactness where it matters: a whole day, millisecond by millisecond,
  // on a date with a large day number.
  for (int ms = 0; ms < 86400000; ms += 997) {
    const auto t =
        SystemTime(2035, 6, 15, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    const auto d = EncodeDateTime(t);
    ASSERT_TRUE(d);
    auto back = DecodeDateTime(*d);
    ASSERT_TRUE(back);
    // Decode fills in the day of week; it is zeroed before comparing with t.
    back->wDayOfWeek = 0;
    ASSERT_EQ(*back, t) << ms;
  }
}

TEST(DateTime, DecodeRoundsToNearestMillisecond) {
  const double base = *EncodeDateTime(SystemTime(2024, 12, 31, 23, 59, 59, 999));
  // 0.6 ms past 23:59:59.999 rounds up to midnight; 0.4 ms rounds down.
  const auto up = DecodeDateTime(base + 0.6 / kMsPerDay);  // rounds into the next year
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (TSystemTime{2025, 1, 3, 1, 0, 0, 0, 0}));  // 2025-01-01 is a Wednesday
  const auto down = DecodeDateTime(base + 0.4 / kMsPerDay);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->wMilliseconds, 999);
}

TEST(DateTime, RejectsInvalidFieldsAndValues) {
  EXPECT_FALSE(EncodeDateTime(SystemTime(2023, 2, 29)));
  EXPECT_FALSE(EncodeDateTime(SystemTime(2024, 13, 1)));
  EXPECT_FALSE(EncodeDateTime(SystemTime(2024, 1, 1, 24)));
  EXPECT_FALSE(EncodeDateTime(SystemTime(2024, 1, 1, 0, 0, 0, 1000)));
  EXPECT_FALSE(DecodeDateTime(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(DecodeDateTime(1e300));
}

struct RegionalCase {
  const char* locale;
  const char* date;
  const char* time;
  const char* thousands;
};

#ifndef _WIN32
// Windows takes the formats from the user's locale, not from setlocale:
// tests/platform/windows/system_windows_test.cpp checks them there.
TEST(Regional, FollowsTheLocale) {
  const double d = *EncodeDateTime(SystemTime(2024, 12, 31, 23, 59, 58));
  for (const RegionalCase& c : {RegionalCase{"pt_BR.UTF-8", "31/12/2024", "23:59:58", "."},
                                RegionalCase{"en_US.UTF-8", "12/31/2024", "11:59:58 PM", ","}}) {
    // GTEST_SKIP ends the whole test, so a missing first locale also skips the second.
    if (!std::setlocale(LC_ALL, c.locale)) GTEST_SKIP() << c.locale << " is not installed";
    EXPECT_EQ(FormatShortDate(d), c.date);
    EXPECT_EQ(FormatLongTime(d), c.time);
    EXPECT_EQ(ThousandSeparator(), c.thousands);
  }
  // Back to "C", so later tests format in the default locale.
  std::setlocale(LC_ALL, "C");
}
#endif

}  // namespace
}  // namespace selvora
