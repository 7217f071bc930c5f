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

// SeSystemtimePrivilege enabled in the process token for as long as the
// object lives, then put back as it was. Held() is false when the token does
// not hold the privilege at all: the setting would be refused.
class TSystemtimeRight {
 public:
  TSystemtimeRight() {
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                            &FToken)) {
      FToken = nullptr;
      return;
    }
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &wanted.Privileges[0].Luid))
      return;
    DWORD size = sizeof FPrevious;
    // ERROR_NOT_ALL_ASSIGNED: the token has no such privilege to enable.
    FHeld = ::AdjustTokenPrivileges(FToken, FALSE, &wanted, sizeof FPrevious, &FPrevious, &size) &&
            ::GetLastError() == ERROR_SUCCESS;
  }
  TSystemtimeRight(const TSystemtimeRight&) = delete;
  TSystemtimeRight& operator=(const TSystemtimeRight&) = delete;
  ~TSystemtimeRight() {
    if (FHeld && FPrevious.PrivilegeCount != 0) {
      ::AdjustTokenPrivileges(FToken, FALSE, &FPrevious, 0, nullptr, nullptr);
    }
    if (FToken) ::CloseHandle(FToken);
  }
  bool Held() const { return FHeld; }

 private:
  HANDLE FToken = nullptr;
  TOKEN_PRIVILEGES FPrevious{};  // one privilege: room enough for the old state
  bool FHeld = false;
};

}  // namespace

std::chrono::sys_time<std::chrono::nanoseconds> UtcNowPrecise() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::int64_t ticks =
      static_cast<std::int64_t>(std::uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime);
  // FILETIME counts 100 ns from 1601-01-01; 11644473600 s lie before 1970.
  using namespace std::chrono;
  return sys_time<nanoseconds>{nanoseconds{ticks * 100} - seconds{11644473600}};
}

std::int64_t UtcNowMilliseconds() {
  using namespace std::chrono;
  return floor<milliseconds>(UtcNowPrecise().time_since_epoch()).count();
}

TPreciseTime NowLocalPrecise() {
  using namespace std::chrono;
  const sys_time<nanoseconds> utc = UtcNowPrecise();
  // The bias in force now: UTC = local time + bias, in minutes.
  TIME_ZONE_INFORMATION zone{};
  const DWORD status = ::GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;
  if (status == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (status == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  return utc - sys_days{year{1899} / December / 30} - minutes{bias};
}

std::chrono::nanoseconds BootTime() {
  // The tick count goes on while the computer sleeps (QueryInterruptTime
  // would be finer, but older systems and Wine lack it).
  return std::chrono::milliseconds{::GetTickCount64()};
}

TSystemTime GetLocalTime() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return FromSystemTime(st);
}

bool SetLocalTime(const TSystemTime& t) {
  if (!EncodeDateTime(t)) return false;
  const SYSTEMTIME st = ToSystemTime(t);
  // The privilege is disabled in every token that holds it (an
  // administrator's, LocalService's): enabled around the setting alone.
  const TSystemtimeRight right;
  if (!right.Held()) return false;
  return ::SetLocalTime(&st) != FALSE;
}

}  // namespace selvora
