/*
 * Reads and sets the real-time clock through the POSIX clock calls. It converts each
 * seconds-and-nanoseconds reading into the program's types: milliseconds or nanoseconds since 1970
 * UTC, a local time counted from 1899-12-30, or calendar fields. Setting and stepping the clock
 * both wrap their one system call in RaiseClockRight(true) and RaiseClockRight(false), and they
 * lower the right only when raising it succeeded.
 */
#include <sys/timex.h>

#include <cerrno>
#include <ctime>

#include "clock_right.h"
#include "platform/clock.h"

namespace selvora {

std::int64_t UtcNowMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Truncates to whole milliseconds: tv_sec 10 with tv_nsec 999999999 gives 10999.
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::chrono::sys_time<std::chrono::nanoseconds> UtcNowPrecise() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::sys_time<std::chrono::nanoseconds>{std::chrono::seconds{ts.tv_sec} +
                                                         std::chrono::nanoseconds{ts.tv_nsec}};
}

TPreciseTime NowLocalPrecise() {
  using namespace std::chrono;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  // 1899-12-30 lies 25569 days before 1970-01-01.
  constexpr auto kEpoch = sys_days{year{1970} / January / 1} - sys_days{year{1899} / December / 30};
  // Adding tm_gmtoff turns UTC seconds into local wall-clock seconds: at UTC+2, tm_gmtoff is 7200,
  // so 12:00 UTC counts as 14:00.
  return kEpoch + seconds{ts.tv_sec + local.tm_gmtoff} + nanoseconds{ts.tv_nsec};
}

std::chrono::nanoseconds BootTime() {
  timespec ts{};
#ifdef CLOCK_BOOTTIME
  // CLOCK_BOOTTIME, where it is defined, keeps counting while the system is suspended; the
  // CLOCK_MONOTONIC fallback does not on Linux.
  clock_gettime(CLOCK_BOOTTIME, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

TSystemTime GetLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  TSystemTime t;
  t.wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
  t.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
  t.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
  t.wDay = static_cast<std::uint16_t>(local.tm_mday);
  t.wHour = static_cast<std::uint16_t>(local.tm_hour);
  t.wMinute = static_cast<std::uint16_t>(local.tm_min);
  // A leap second reads as tm_sec 60; it is clamped to 59 so that the field stays within 0 to 59.
  t.wSecond = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  t.wMilliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
  return t;
}

bool SetLocalTime(const TSystemTime& t) {
  // EncodeDateTime serves here only to reject fields it cannot encode, before anything is
  // converted.
  if (!EncodeDateTime(t)) return false;
  std::tm local{};
  local.tm_year = t.wYear - 1900;
  local.tm_mon = t.wMonth - 1;
  local.tm_mday = t.wDay;
  local.tm_hour = t.wHour;
  local.tm_min = t.wMinute;
  local.tm_sec = t.wSecond;
  // With tm_isdst at -1, mktime decides from the zone rules whether daylight time applies to this
  // local time.
  local.tm_isdst = -1;
  const std::time_t seconds = mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return false;
  const timespec ts{seconds, static_cast<long>(t.wMilliseconds) * 1000000L};
  // The right to set the clock is effective for this one call only.
  const bool raised = RaiseClockRight(true);
  const bool set = clock_settime(CLOCK_REALTIME, &ts) == 0;
  if (raised) RaiseClockRight(false);
  return set;
}

}  // namespace selvora

namespace selvora {

TSetResult StepClock(std::chrono::nanoseconds offset) {
  using namespace std::chrono;
  // ADJ_NANO: time.tv_usec holds nanoseconds, 0 to 999999999.
  const auto whole = floor<seconds>(offset);
  timex tx{};
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  tx.time.tv_sec = static_cast<time_t>(whole.count());
  // floor rounds toward minus infinity, so the nanosecond part is never negative: -1.5 s gives
  // tv_sec -2 and tv_usec 500000000.
  tx.time.tv_usec = static_cast<long>((offset - whole).count());
  const bool raised = RaiseClockRight(true);
  const int result = clock_adjtime(CLOCK_REALTIME, &tx);
  // errno is saved before RaiseClockRight runs, because its own calls may overwrite it.
  const int error = errno;
  if (raised) RaiseClockRight(false);
  if (result != -1) return TSetResult::Done;
  // Only EPERM counts as a refusal; any other error means the offset was rejected.
  return error == EPERM ? TSetResult::Refused : TSetResult::Invalid;
}

}  // namespace selvora
