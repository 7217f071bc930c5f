// The NTP timestamp conversions and the local offset from UTC.
#include <limits>

#include "sntp/IdSNTP.h"
#include "support/zone_fixture.h"

namespace selvora::testing {
namespace {

// The zone-status value for an unreadable zone, typed as unsigned so it sits in the same list as
// the other failing statuses below.
constexpr std::uint32_t kNoZone = TIME_ZONE_ID_INVALID;

// One zone record with the offset it should give. Rules apply only with status 1 or 2 and a
// nonzero month for that rule; otherwise only Bias counts.
struct TOffsetCase {
  const char* Name;
  TTimeZoneInformation Zone;
  std::int32_t OffsetMinutes;  // local minus UTC
};

class LocalTimeOffsetTest : public TZoneTest, public ::testing::WithParamInterface<TOffsetCase> {};

// The offset is in days, so minutes divide by 1440; 180 gives -0.125, and UtcBias is its negation,
// 0.125.
TEST_P(LocalTimeOffsetTest, FollowsTheZoneRecord) {
  FZone = GetParam().Zone;
  const double expected = GetParam().OffsetMinutes / 1440.0;
  EXPECT_DOUBLE_EQ(LocalTimeOffset(), expected);
  EXPECT_DOUBLE_EQ(UtcBias(), -expected);
}

// Status, Bias, StandardBias, DaylightBias, StandardMonth, DaylightMonth.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeOffsetTest,
    ::testing::Values(TOffsetCase{"ThreeHoursBehind", {0, 180, 0, 0, 0, 0}, -180},
                      TOffsetCase{"ThreeHoursBehindStandard", {1, 180, 0, -60, 2, 10}, -180},
                      TOffsetCase{"FiveAndAHalfAhead", {0, -330, 0, 0, 0, 0}, 330},
                      TOffsetCase{"ThreeAndAHalfBehind", {0, 210, 0, 0, 0, 0}, -210},
                      TOffsetCase{"DaylightInForce", {2, 180, 0, -60, 2, 10}, -120},
                      TOffsetCase{"DaylightWithoutChangeMonth", {2, 180, 0, -60, 2, 0}, -180},
                      TOffsetCase{"StandardBiasApplied", {1, 180, 30, -60, 2, 10}, -210},
                      TOffsetCase{"StandardWithoutChangeMonth", {1, 180, 30, -60, 0, 10}, -180},
                      TOffsetCase{"NoRulesIgnoresBothBiases", {0, 180, 30, -60, 2, 10}, -180},
                      TOffsetCase{"DaylightCrossesGreenwich", {2, 30, 0, -60, 3, 10}, 30},
                      TOffsetCase{"AlmostADayAhead", {0, -1439, 0, 0, 0, 0}, 1439},
                      TOffsetCase{"Utc", {0, 0, 0, 0, 0, 0}, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// Exact equality here, not DOUBLE_EQ: a zero bias must give exactly 0.0.
TEST_F(TZoneTest, UtcIsExactlyZero) {
  SetBias(0);
  EXPECT_EQ(LocalTimeOffset(), 0.0);
  EXPECT_EQ(UtcBias(), 0.0);
}

// A whole day either way (1440 minutes) is refused, as is the most negative bias, whose negation
// does not fit in 32 bits.
TEST_F(TZoneTest, BiasOfADayOrMoreIsNoTimeOfDay) {
  for (const std::int32_t bias : {1440, -1440, std::numeric_limits<std::int32_t>::min()}) {
    SetBias(bias);
    EXPECT_THROW(LocalTimeOffset(), std::invalid_argument) << bias;
  }
  // Biases summed past the 32-bit range still just fail.
  FZone = {TIME_ZONE_ID_DAYLIGHT,
           std::numeric_limits<std::int32_t>::max(),
           0,
           std::numeric_limits<std::int32_t>::max(),
           1,
           1};
  // Status daylight with both Bias and DaylightBias at the 32-bit maximum: their sum overflows,
  // yet the result must still be invalid_argument.
  EXPECT_THROW(LocalTimeOffset(), std::invalid_argument);
}

// Statuses 3 and 4 are neither standard nor daylight, so they count as unreadable just like
// TIME_ZONE_ID_INVALID.
TEST_F(TZoneTest, UnreadableZoneRaisesFromEveryRoutine) {
  for (const std::uint32_t status : {3u, 4u, kNoZone}) {
    FZone.Status = status;
    const auto expectFailure = [](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const EIdFailedToRetreiveTimeZoneInfo& e) {
        EXPECT_STREQ(e.what(), "Failed attempting to retrieve time zone information.");
        // The zone failure must also be catchable as the library's base exception type.
        EXPECT_NE(dynamic_cast<const EIdException*>(&e), nullptr);
      }
    };
    expectFailure([] { LocalTimeOffset(); });
    expectFailure([] { UtcBias(); });
    expectFailure([] { EncodeNtpTimestamp(45292.0); });
    // Decoding fails too, even for a well-formed timestamp, since it must read the zone before
    // converting.
    expectFailure([] { DecodeNtpTimestamp(3913056000u, 0); });
  }
  // Nothing is remembered: the next call succeeds once the zone is readable.
  SetBias(180);
  // Bias 180 gives -180 / 1440 = -0.125 days.
  EXPECT_DOUBLE_EQ(LocalTimeOffset(), -0.125);
}

// 3913056000 is midnight UTC at New Year 2024 (45292.0). Three hours behind, it decodes to
// 45291.875 local, and encoding 45291.875 maps back to the same seconds.
TEST_F(TZoneTest, EveryConversionReadsTheZoneAnew) {
  SetBias(0);
  EXPECT_EQ(DecodeNtpTimestamp(3913056000u, 0), 45292.0);
  SetBias(180);
  EXPECT_EQ(DecodeNtpTimestamp(3913056000u, 0), 45291.875);
  EXPECT_EQ(EncodeNtpTimestamp(45291.875), (TNtpTimestamp{3913056000u, 0}));
  SetBias(0);
  EXPECT_EQ(EncodeNtpTimestamp(45292.0), (TNtpTimestamp{3913056000u, 0}));
  // Four conversions made without an explicit offset, so the zone is read once per call.
  EXPECT_EQ(FZoneReads, 4);
  // With the offset given, the zone is not read.
  EXPECT_EQ(EncodeNtpTimestamp(45291.875, 0.125), (TNtpTimestamp{3913056000u, 0}));
  // A supplied offset of 0.125 days is added to the local time: 45291.875 + 0.125 = 45292.0 UTC.
  EXPECT_EQ(EncodeNtpTimestamp(45292.0, 0.0), (TNtpTimestamp{3913056000u, 0}));
  EXPECT_EQ(FZoneReads, 4);
}

// Expected is local time. The test compares it at millisecond precision.
struct TDecodeCase {
  const char* Name;
  std::uint32_t Seconds;
  std::uint32_t Fraction;
  std::int32_t Bias;
  TDateTime Expected;
};

class DecodeTest : public TZoneTest, public ::testing::WithParamInterface<TDecodeCase> {};

TEST_P(DecodeTest, GivesTheLocalMillisecond) {
  SetBias(GetParam().Bias);
  const TDateTime decoded = DecodeNtpTimestamp(GetParam().Seconds, GetParam().Fraction);
  // Milliseconds are compared rather than raw doubles, since the expected dates are built by At
  // and may differ below a millisecond.
  EXPECT_EQ(ToMilliseconds(decoded), ToMilliseconds(GetParam().Expected));
  // Whole milliseconds, nothing below.
  EXPECT_EQ(decoded, FromMilliseconds(ToMilliseconds(decoded)));
}

// A fraction is a count of 2^32ths of a second and is truncated to milliseconds. 0x80000000 gives
// 500 ms; 4294967 is just under 2^32 / 1000 and gives 0 ms; 0xFFFFFFFF gives 999 ms without
// carrying. Seconds at or above 0x80000000 fall from 1968 to 2036; lower values wrap to the era
// starting 2036-02-07 06:28:16.
INSTANTIATE_TEST_SUITE_P(
    Timestamps, DecodeTest,
    ::testing::Values(
        TDecodeCase{"NewYear2024", 3913056000u, 0, 0, 45292.0},
        TDecodeCase{"NewYear2024ThreeHoursBehind", 3913056000u, 0, 180, 45291.875},
        TDecodeCase{"NewYear2024FiveAndAHalfAhead", 3913056000u, 0, -330, At(2024, 1, 1, 5, 30)},
        TDecodeCase{"HalfSecond", 3913056000u, 0x80000000u, 0, At(2024, 1, 1, 0, 0, 0, 500)},
        TDecodeCase{"LastFractionIsNoCarry", 3913056000u, 0xFFFFFFFFu, 0,
                    At(2024, 1, 1, 0, 0, 0, 999)},
        TDecodeCase{"JustBelowOneMs", 3913056000u, 4294967u, 0, 45292.0},
        TDecodeCase{"OneMs", 3913056000u, 4294968u, 0, At(2024, 1, 1, 0, 0, 0, 1)},
        TDecodeCase{"FirstOfEraZeroRange", 0x80000000u, 0, 0, At(1968, 1, 20, 3, 14, 8)},
        TDecodeCase{"LastOfEraZero", 0xFFFFFFFFu, 0, 0, At(2036, 2, 7, 6, 28, 15)},
        TDecodeCase{"LastOfEraZeroThreeHoursBehind", 0xFFFFFFFFu, 0, 180,
                    At(2036, 2, 7, 3, 28, 15)},
        TDecodeCase{"FirstOfEraOne", 0, 0, 0, At(2036, 2, 7, 6, 28, 16)},
        TDecodeCase{"EraOne2040", 123010304u, 0, 0, At(2040, 1, 1)},
        TDecodeCase{"LastOfEraOneRange", 0x7FFFFFFFu, 0xFFFFFFFFu, 0,
                    At(2104, 2, 26, 9, 42, 23, 999)}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TEncodeCase {
  const char* Name;
  TDateTime Local;
  std::int32_t Bias;
  TNtpTimestamp Expected;
};

class EncodeTest : public TZoneTest, public ::testing::WithParamInterface<TEncodeCase> {};

// The expected seconds and fraction are compared as a pair, after subtracting the zone offset from
// the local time.
TEST_P(EncodeTest, GivesSecondsAndFraction) {
  SetBias(GetParam().Bias);
  EXPECT_EQ(EncodeNtpTimestamp(GetParam().Local), GetParam().Expected);
}

// Day 2.0 is the NTP epoch in this date scheme. Times from 2036-02-07 06:28:16 UTC restart the
// seconds count at zero.
INSTANTIATE_TEST_SUITE_P(
    DateTimes, EncodeTest,
    ::testing::Values(
        TEncodeCase{"NewYear2024", 45292.0, 0, {3913056000u, 0}},
        TEncodeCase{"NtpEpoch", 2.0, 0, {0, 0}},
        TEncodeCase{"ThreeHoursBehind", 45291.875, 180, {3913056000u, 0}},
        TEncodeCase{"HalfSecond", 45292.0 + 0.5 / 86400, 0, {3913056000u, 0x80000000u}},
        TEncodeCase{"LastSecondOfEraZero", At(2036, 2, 7, 6, 28, 15), 0, {0xFFFFFFFFu, 0}},
        TEncodeCase{"EraOneStartsAtZero", At(2036, 2, 7, 6, 28, 16), 0, {0, 0}},
        TEncodeCase{"EraOneWraps", At(2040, 1, 1), 0, {123010304u, 0}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Rounding in encoding can land just below a whole millisecond. Decoding truncates that, so at
// most 1 ms is lost and never gained.
TEST_F(TZoneTest, DecodingAnEncodedTimeLosesLessThanAMillisecond) {
  // Across both eras and zones either side of Greenwich; the encoding's
  // rounding may land just below the millisecond, which decoding drops.
  for (const std::int32_t bias : {0, 180, -330}) {
    SetBias(bias);
    // The 2036 values are the era boundary seen from local clocks: 03:28:15.500 three hours behind
    // is the last UTC second of the first era.
    for (const TDateTime local : {At(1999, 12, 31, 23, 59, 59, 999), At(2024, 6, 15, 10, 0, 5, 12),
                                  At(2036, 2, 7, 3, 28, 15, 500), At(2036, 2, 7, 9, 28, 16, 1),
                                  At(2051, 7, 1, 12, 34, 56, 789), At(2099, 12, 31, 23, 59, 59)}) {
      const TNtpTimestamp t = EncodeNtpTimestamp(local);
      const std::int64_t lost =
          ToMilliseconds(local) - ToMilliseconds(DecodeNtpTimestamp(t.Seconds, t.Fraction));
      EXPECT_GE(lost, 0) << local << " bias " << bias;
      EXPECT_LE(lost, 1) << local << " bias " << bias;
    }
  }
}

// NaN, infinity and 1e300 have no 32-bit seconds value in either era, so encoding must throw
// out_of_range instead of wrapping.
TEST_F(TZoneTest, EncodingRefusesValuesWithoutATimestamp) {
  SetBias(0);
  EXPECT_THROW(EncodeNtpTimestamp(std::numeric_limits<double>::quiet_NaN()), std::out_of_range);
  EXPECT_THROW(EncodeNtpTimestamp(std::numeric_limits<double>::infinity()), std::out_of_range);
  EXPECT_THROW(EncodeNtpTimestamp(1e300), std::out_of_range);
}

}  // namespace
}  // namespace selvora::testing
