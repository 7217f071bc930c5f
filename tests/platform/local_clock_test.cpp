// The clock sink: what the real program uses in tests instead of setting the
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/clock.h"
#include "platform/local_clock.h"

namespace selvora {
namespace {

constexpr std::chrono::sys_days kEpoch{std::chrono::year{1899} / 12 / 30};

class ClockSink : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(FFile); }
  void TearDown() override { std::filesystem::remove(FFile); }
  std::string Text() const {
    std::stringstream text;
    text << std::ifstream(FFile).rdbuf();
    return text.str();
  }

  const std::filesystem::path FFile =
      std::filesystem::temp_directory_path() /
      ("sink-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt");
};

// A setting is recorded, not made, and the sink then reads like a clock
// that was set: a day ahead here, as a server far ahead would make it.
TEST_F(ClockSink, RecordsTheSettingAndReadsAsASetClockWould) {
  auto sink = MakeClockSink(FFile.string());
  EXPECT_NEAR(sink->Now(), NowLocal(), 1.0 / 86400);

  const TDateTime tomorrow = NowLocal() + 1.0;
  const TSystemTime fields = *DecodeDateTime(tomorrow);
  ASSERT_TRUE(sink->Set(fields));
  EXPECT_EQ(Text().substr(0, 27), FormatSinkTime(ToPrecise(*EncodeDateTime(fields))) + ' ');
  EXPECT_EQ(Text().substr(23, 4), "000 ") << "calendar fields hold whole milliseconds";
  EXPECT_EQ(Text().back(), '\n');
  EXPECT_NEAR(sink->Now(), tomorrow, 1.0 / 86400);  // within a second
  EXPECT_NEAR(NowLocal(), tomorrow - 1.0, 1.0 / 86400) << "the real clock moved";
}

// A step is recorded to the microsecond: the value minus the real time
// beside it is the step, and steps add up.
TEST_F(ClockSink, RecordsAStepToTheMicrosecond) {
  using namespace std::chrono;
  // The value is local, the real time UTC: they differ by the zone's offset.
  const auto zone = round<minutes>(NowLocalPrecise() - (UtcNowPrecise() - kEpoch));
  auto sink = MakeClockSink(FFile.string());
  ASSERT_EQ(sink->Step(3600s + 250123us), TSetResult::Done);
  ASSERT_EQ(sink->Step(-1s), TSetResult::Done);
  std::istringstream lines(Text());
  std::vector<nanoseconds> offsets;
  for (std::string value, real; lines >> value >> real;) {
    ASSERT_EQ(value.size(), 26u) << value;
    ASSERT_EQ(real, real.substr(0, 26) + "Z");
    auto read = [](const std::string& text) {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
      long us = 0;
      EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%ld", &y, &mo, &d, &h, &mi, &s, &us),
                7)
          << text;
      return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
    };
    offsets.push_back(read(value) - read(real.substr(0, 26)));
  }
  ASSERT_EQ(offsets.size(), 2u);
  // The value and the real time come from one reading: to the microsecond.
  EXPECT_EQ(offsets[0] - zone, 3600s + 250123us);
  EXPECT_EQ(offsets[1] - zone, 3599s + 250123us);
  EXPECT_NEAR(duration<double>(sink->NowPrecise() - NowLocalPrecise()).count(), 3599.250123,
              200e-6);
}

// What the computer's clock read at an instant of the real-time clock (a
// datagram's stamp): that instant in local time, to the nanosecond; the
// sink's reading then is the same moved by its step.
TEST_F(ClockSink, ReadingAtARealTimeInstant) {
  using namespace std::chrono;
  const auto system = MakeSystemClock();
  const auto now = UtcNowPrecise();
  const auto atNow = system->AtRealTime(now);
  ASSERT_TRUE(atNow);
  EXPECT_NEAR(duration<double>(*atNow - system->NowPrecise()).count(), 0.0, 1.0);
  EXPECT_EQ(system->AtRealTime(now - 1234567ns), *atNow - 1234567ns);

  auto sink = MakeClockSink(FFile.string());
  EXPECT_EQ(sink->AtRealTime(now), atNow);
  ASSERT_EQ(sink->Step(3600s + 250123us), TSetResult::Done);
  EXPECT_EQ(sink->AtRealTime(now), *atNow + 3600s + 250123us);
}

// The clock of a process that may not set the computer's: every setting is
// refused and leaves the clock beneath as it was, while a step made
// elsewhere still reaches it.
TEST(RefusingClock, RefusesEverySettingAndPassesTheRestOn) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("refusing-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt");
  std::filesystem::remove(file);
  std::shared_ptr<TLocalClock> sink = MakeClockSink(file.string());
  const auto clock = MakeRefusingClock(sink);
  EXPECT_NEAR(clock->Now(), NowLocal(), 1.0 / 86400);
  const auto now = UtcNowPrecise();
  EXPECT_EQ(clock->AtRealTime(now), sink->AtRealTime(now));
  EXPECT_FALSE(clock->Set(*DecodeDateTime(NowLocal() + 1.0)));
  EXPECT_EQ(clock->Step(std::chrono::hours{24}), TSetResult::Refused);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the clock beneath was set";
  clock->SteppedElsewhere(std::chrono::hours{24});
  EXPECT_NEAR(clock->Now(), NowLocal() + 1.0, 1.0 / 86400);
  EXPECT_NEAR(sink->Now(), NowLocal() + 1.0, 1.0 / 86400);
}

}  // namespace
}  // namespace selvora
