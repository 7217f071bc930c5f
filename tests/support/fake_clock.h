// Clocks for tests: the local clock is read and set through TLocalClock, so a
// test can move time itself and record every setting instead of making it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/datetime.h"
#include "platform/local_clock.h"

namespace selvora::testing {

// A clock that moves only when told to, and records what it is set to.
class TFakeClock final : public TLocalClock {
 public:
  std::int64_t Ms = 0;  // local milliseconds since 1899-12-30
  bool Refuse = false;  // Set answers that the system refused
  bool Throw = false;   // Set raises, as a clock that breaks
  std::vector<TSystemTime> Sets;
  std::vector<double> SteppedBy;  // steps reported by another process, in days

  TDateTime Now() override { return FromMilliseconds(Ms); }
  bool Set(const TSystemTime& t) override {
    if (Throw) throw std::runtime_error("clock broke");
    Sets.push_back(t);
    if (Refuse) return false;
    Ms = ToMilliseconds(*EncodeDateTime(t));
    return true;
  }
  void SteppedElsewhere(double offset) override { SteppedBy.push_back(offset); }
};

// A clock whose readings come from a function (a scripted sequence, a
// variable the test moves); it cannot be set.
class TReadingClock final : public TLocalClock {
 public:
  explicit TReadingClock(std::function<TDateTime()> read) : FRead(std::move(read)) {}
  TDateTime Now() override { return FRead(); }
  bool Set(const TSystemTime&) override { return false; }

 private:
  std::function<TDateTime()> FRead;
};

inline std::shared_ptr<TLocalClock> ClockReading(std::function<TDateTime()> read) {
  return std::make_shared<TReadingClock>(std::move(read));
}

}  // namespace selvora::testing
