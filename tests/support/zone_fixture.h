// Fakes the operating system's time-zone record for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include "platform/timezone.h"
#include "support/dates.h"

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
  void SetBias(std::int32_t biasMinutes) { FZone = ZoneWithBias(biasMinutes); }

  TTimeZoneInformation FZone = ZoneWithBias(0);
  int FZoneReads = 0;
};

}  // namespace selvora::testing
