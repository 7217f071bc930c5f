// Clocks for tests: the local clock is read and set through TLocalClock, so a
// test can move time itself and record every setting instead of making it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  std::chrono::nanoseconds BelowMs{0};  // read at full resolution beside Ms
  bool Refuse = false;  // Set answers that the system refused
  bool Throw = false;   // Set raises, as a clock that breaks
  std::vector<TSystemTime> Sets;
  std::vector<std::chrono::nanoseconds> SteppedBy;  // steps reported by another process

  TDateTime Now() override { return FromMilliseconds(Ms); }
  TPreciseTime NowPrecise() override { return std::chrono::milliseconds{Ms} + BelowMs; }
  bool Set(const TSystemTime& t) override {
    if (Throw) throw std::runtime_error("clock broke");
    Sets.push_back(t);
    if (Refuse) return false;
    Ms = ToMilliseconds(*EncodeDateTime(t));
    BelowMs = {};
    return true;
  }
  void SteppedElsewhere(std::chrono::nanoseconds offset) override {
    SteppedBy.push_back(offset);
  }
};

// A clock whose readings come from a function (a scripted sequence, a
// variable the test moves); it cannot be set. What it read at an instant
// of the real-time clock comes from another function, if given.
class TReadingClock final : public TLocalClock {
 public:
  using TRealTime = std::chrono::sys_time<std::chrono::nanoseconds>;
  explicit TReadingClock(std::function<TPreciseTime()> read,
                         std::function<std::optional<TPreciseTime>(TRealTime)> atRealTime = {})
      : FRead(std::move(read)), FAtRealTime(std::move(atRealTime)) {}
  TDateTime Now() override { return FromPrecise(FRead()); }
  TPreciseTime NowPrecise() override { return FRead(); }
  std::optional<TPreciseTime> AtRealTime(TRealTime instant) override {
    return FAtRealTime ? FAtRealTime(instant) : std::nullopt;
  }
  bool Set(const TSystemTime&) override { return false; }

 private:
  std::function<TPreciseTime()> FRead;
  std::function<std::optional<TPreciseTime>(TRealTime)> FAtRealTime;
};

inline std::shared_ptr<TLocalClock> ClockReading(std::function<TDateTime()> read) {
  return std::make_shared<TReadingClock>([read = std::move(read)] { return ToPrecise(read()); });
}

// The same, read at full resolution.
inline std::shared_ptr<TLocalClock> ClockReadingPrecisely(std::function<TPreciseTime()> read) {
  return std::make_shared<TReadingClock>(std::move(read));
}

}  // namespace selvora::testing
