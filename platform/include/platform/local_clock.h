// The local clock as an object that can be read and set: the computer's own,
// or one that records each setting in a file instead of making it. Code that
// sets the clock takes a TLocalClock, so that another one can stand in.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/datetime.h"

namespace selvora {

// How a setting of the clock ended.
enum class TSetResult {
  Done,
  Refused,  // the system refused (no right to set the clock)
  Invalid,  // no calendar time the clock could take
};

class TLocalClock {
 public:
  virtual ~TLocalClock() = default;
  // The local clock now, to the millisecond.
  virtual TDateTime Now() = 0;
  // The local clock now at its full resolution; by default Now()'s
  // millisecond.
  virtual TPreciseTime NowPrecise() { return ToPrecise(Now()); }
  // What the clock read at an instant of the computer's real-time clock (a
  // time the system stamped a datagram with); empty when it cannot tell,
  // as by default.
  virtual std::optional<TPreciseTime> AtRealTime(
      std::chrono::sys_time<std::chrono::nanoseconds> instant) {
    (void)instant;
    return std::nullopt;
  }
  // Sets the clock to these local fields; false when the system refuses.
  virtual bool Set(const TSystemTime& t) = 0;
  // Moves the clock by offset: to its own reading at the instant of the
  // setting plus offset. By default Set(NowPrecise() + offset), to the
  // nearest millisecond; the computer's clock on Linux steps in the kernel,
  // to the nanosecond, so that no pause between the reading and the setting
  // can shift the value. Set may raise.
  virtual TSetResult Step(std::chrono::nanoseconds offset);
  // Another process (the clock helper) has just stepped the computer's
  // clock by offset, measured against this clock's reading. The computer's
  // own clock already shows it; a stand-in follows.
  virtual void SteppedElsewhere(std::chrono::nanoseconds offset) { (void)offset; }
};

// The computer's clock (needs the right to set the time).
std::unique_ptr<TLocalClock> MakeSystemClock();

// Instead of setting the clock, appends one line per setting to the file:
// the local value it would set and the real UTC time at that instant, both
// to the microsecond, "YYYY-MM-DDTHH:MM:SS.uuuuuu YYYY-MM-DDTHH:MM:SS.uuuuuuZ"
// (a setting from calendar fields has whole milliseconds). Reads the real
// clock until the first setting, then the real clock moved by the last
// setting's step (its own, or one reported by SteppedElsewhere), as the
// clock would read had it been set.
std::unique_ptr<TLocalClock> MakeClockSink(std::string path);

// Reads as clock does, and refuses every setting (TSetResult::Refused): the
// clock of a process that may not set the computer's. A step made
// elsewhere still reaches clock.
std::unique_ptr<TLocalClock> MakeRefusingClock(std::shared_ptr<TLocalClock> clock);

// Text of a time as it appears in the sink, to the microsecond (the part
// below dropped); empty outside the years 1 to 9999.
std::string FormatSinkTime(TPreciseTime t);

}  // namespace selvora
