// The computer's local clock.
#pragma once

#include <chrono>

#include "platform/datetime.h"
#include "platform/local_clock.h"

namespace selvora {

// The local clock now, to the millisecond.
TSystemTime GetLocalTime();
TDateTime NowLocal();
// The local clock now at its full resolution (nanoseconds on Linux, 100 ns
// on Windows), with the zone's offset in force.
TPreciseTime NowLocalPrecise();

// Sets the computer's clock from local calendar fields (wDayOfWeek is
// ignored). Windows: SetLocalTime, which needs SeSystemtimePrivilege (false
// at once when the token does not hold it). POSIX: mktime with tm_isdst =
// -1, then clock_settime(CLOCK_REALTIME), which needs CAP_SYS_TIME. Returns
// false when the fields are invalid or the system refuses.
// The right to set the time is effective only for the duration of the call
// (see privilege.h).
bool SetLocalTime(const TSystemTime& t);

#ifndef _WIN32
// Moves CLOCK_REALTIME by offset, in the kernel, at the instant the call
// takes effect (clock_adjtime with ADJ_SETOFFSET), with CAP_SYS_TIME
// effective for the call alone. Refused without the right; Invalid when
// the kernel rejects the value.
TSetResult StepClock(std::chrono::nanoseconds offset);
#endif

// The real UTC time now, milliseconds since 1970-01-01.
std::int64_t UtcNowMilliseconds();
// The real UTC time now at the clock's full resolution.
std::chrono::sys_time<std::chrono::nanoseconds> UtcNowPrecise();

// Time since the computer started, the time it slept included, on a clock
// that nobody sets: CLOCK_BOOTTIME on Linux, the tick count on Windows
// (whole milliseconds, advanced every 10 to 16 ms).
std::chrono::nanoseconds BootTime();

}  // namespace selvora
