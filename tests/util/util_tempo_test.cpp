/*
 * Checks that FormataTempo splits seconds into hours, minutes and seconds, and groups the hour
 * digits with the given separator.
 */
#include <gtest/gtest.h>

#include "Util.h"

namespace selvora {
namespace {

// The last case is the largest uint32 value: 4294967295 / 3600 = 1193046 hours, with 1695 seconds
// left, which is 28:15.
TEST(FormataTempo, HoursMinutesAndSeconds) {
  const struct {
    std::uint32_t seconds;
    const char* dot;    // with "." between groups of hours
    const char* other;  // with a blank
  } cases[] = {
      {0, "00:00:00", "00:00:00"},
      {1, "00:00:01", "00:00:01"},
      {59, "00:00:59", "00:00:59"},
      {60, "00:01:00", "00:01:00"},
      {900, "00:15:00", "00:15:00"},
      {3599, "00:59:59", "00:59:59"},
      {3661, "01:01:01", "01:01:01"},
      {360000, "100:00:00", "100:00:00"},
      {3600000, "1.000:00:00", "1 000:00:00"},
      {4294967295u, "1.193.046:28:15", "1 193 046:28:15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormataTempo(c.seconds, "."), c.dot) << c.seconds;
    EXPECT_EQ(FormataTempo(c.seconds, " "), c.other) << c.seconds;
  }
  // An empty separator leaves the hour digits ungrouped.
  EXPECT_EQ(FormataTempo(3600000, ""), "1000:00:00");
}

}  // namespace
}  // namespace selvora
