// Fakes the operating system's time-zone record for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include "platform/datetime.h"
#include "platform/timezone.h"

namespace selvora::testing {

class TZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimeZoneSource([this] {
      ++FZoneReads;
      return FZone;
    });
  }
  void TearDown() override { SetTimeZoneSource({}); }

  // A zone without daylight rules, biasMinutes west of Greenwich.
  void SetBias(std::int32_t biasMinutes) {
    FZone = {};
    FZone.Status = TIME_ZONE_ID_UNKNOWN;
    FZone.Bias = biasMinutes;
  }

  TTimeZoneInformation FZone{TIME_ZONE_ID_UNKNOWN, 0, 0, 0, 0, 0};
  int FZoneReads = 0;
};

// A local date-time from calendar fields.
inline TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                    int ms = 0) {
  TSystemTime t;
  t.wYear = static_cast<std::uint16_t>(year);
  t.wMonth = static_cast<std::uint16_t>(month);
  t.wDay = static_cast<std::uint16_t>(day);
  t.wHour = static_cast<std::uint16_t>(hour);
  t.wMinute = static_cast<std::uint16_t>(minute);
  t.wSecond = static_cast<std::uint16_t>(second);
  t.wMilliseconds = static_cast<std::uint16_t>(ms);
  return EncodeDateTime(t).value();
}

}  // namespace selvora::testing
