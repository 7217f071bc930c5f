// The local clock as an object that can be read and set: the computer's own,
// or one that records each setting in a file instead of making it. Code that
// sets the clock takes a TLocalClock, so that another one can stand in.
#pragma once

#include <memory>
#include <string>

#include "platform/datetime.h"

namespace selvora {

class TLocalClock {
 public:
  virtual ~TLocalClock() = default;
  // The local clock now, to the millisecond.
  virtual TDateTime Now() = 0;
  // Sets the clock to these local fields; false when the system refuses.
  virtual bool Set(const TSystemTime& t) = 0;
};

// The computer's clock (needs the right to set the time).
std::unique_ptr<TLocalClock> MakeSystemClock();

// Instead of setting the clock, appends one line per setting to the file:
// the local value it would set and the real UTC time at that instant,
// "YYYY-MM-DDTHH:MM:SS.mmm YYYY-MM-DDTHH:MM:SS.mmmZ". Reads the real clock
// until the first setting, then the real clock moved by the last setting's
// step, as the clock would read had it been set.
std::unique_ptr<TLocalClock> MakeClockSink(std::string path);

// Text of a local value as it appears in the sink.
std::string FormatSinkTime(const TSystemTime& t);

}  // namespace selvora
