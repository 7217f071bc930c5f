#include "platform/clock.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace selvora {
namespace {

SYSTEMTIME ToSystemTime(const TSystemTime& t) {
  SYSTEMTIME st{};
  st.wYear = t.wYear;
  st.wMonth = t.wMonth;
  st.wDayOfWeek = t.wDayOfWeek;
  st.wDay = t.wDay;
  st.wHour = t.wHour;
  st.wMinute = t.wMinute;
  st.wSecond = t.wSecond;
  st.wMilliseconds = t.wMilliseconds;
  return st;
}

TSystemTime FromSystemTime(const SYSTEMTIME& st) {
  return {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
          st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
}

}  // namespace

std::int64_t UtcNowMilliseconds() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::int64_t ticks =
      static_cast<std::int64_t>(std::uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime);
  // FILETIME counts 100 ns from 1601-01-01; 11644473600 s lie before 1970.
  return ticks / 10000 - std::int64_t{11644473600} * 1000;
}

TSystemTime GetLocalTime() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return FromSystemTime(st);
}

bool SetLocalTime(const TSystemTime& t) {
  if (!EncodeDateTime(t)) return false;
  const SYSTEMTIME st = ToSystemTime(t);
  return ::SetLocalTime(&st) != FALSE;
}

}  // namespace selvora
