// The clock sink: what the real program uses in tests instead of setting the
// clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/clock.h"
#include "platform/local_clock.h"

namespace selvora {
namespace {

// A setting is recorded, not made, and the sink then reads like a clock
// that was set: a day ahead here, as a server far ahead would make it.
TEST(ClockSink, RecordsTheSettingAndReadsAsASetClockWould) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("sink-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt");
  std::filesystem::remove(file);
  auto sink = MakeClockSink(file.string());
  EXPECT_NEAR(sink->Now(), NowLocal(), 1.0 / 86400);

  const TDateTime tomorrow = NowLocal() + 1.0;
  const TSystemTime fields = *DecodeDateTime(tomorrow);
  ASSERT_TRUE(sink->Set(fields));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str().substr(0, 24), FormatSinkTime(fields) + ' ');
  EXPECT_EQ(text.str().back(), '\n');
  EXPECT_NEAR(sink->Now(), tomorrow, 1.0 / 86400);  // within a second
  EXPECT_NEAR(NowLocal(), tomorrow - 1.0, 1.0 / 86400) << "the real clock moved";
  std::filesystem::remove(file);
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
  EXPECT_FALSE(clock->Set(*DecodeDateTime(NowLocal() + 1.0)));
  EXPECT_EQ(clock->Step(1.0), TSetResult::Refused);
  EXPECT_EQ(clock->Step(1e9), TSetResult::Invalid);  // no calendar time
  EXPECT_FALSE(std::filesystem::exists(file)) << "the clock beneath was set";
  clock->SteppedElsewhere(1.0);
  EXPECT_NEAR(clock->Now(), NowLocal() + 1.0, 1.0 / 86400);
  EXPECT_NEAR(sink->Now(), NowLocal() + 1.0, 1.0 / 86400);
}

}  // namespace
}  // namespace selvora
