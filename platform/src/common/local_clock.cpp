#include "platform/local_clock.h"

#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/clock.h"

namespace selvora {
namespace {

class TSystemClock final : public TLocalClock {
 public:
  TDateTime Now() override { return NowLocal(); }
  bool Set(const TSystemTime& t) override { return SetLocalTime(t); }
};

class TClockSink final : public TLocalClock {
 public:
  explicit TClockSink(std::string path) : FPath(std::move(path)) {}
  TDateTime Now() override { return NowLocal(); }
  bool Set(const TSystemTime& t) override {
    using namespace std::chrono;
    const sys_time<milliseconds> utc{milliseconds{UtcNowMilliseconds()}};
    const auto day = floor<days>(utc);
    const year_month_day ymd{day};
    const hh_mm_ss hms{utc - day};
    TSystemTime real;
    real.wYear = static_cast<std::uint16_t>(int(ymd.year()));
    real.wMonth = static_cast<std::uint16_t>(unsigned(ymd.month()));
    real.wDay = static_cast<std::uint16_t>(unsigned(ymd.day()));
    real.wHour = static_cast<std::uint16_t>(hms.hours().count());
    real.wMinute = static_cast<std::uint16_t>(hms.minutes().count());
    real.wSecond = static_cast<std::uint16_t>(hms.seconds().count());
    real.wMilliseconds = static_cast<std::uint16_t>(hms.subseconds().count());
    std::ofstream out(FPath, std::ios::app);
    out << FormatSinkTime(t) << ' ' << FormatSinkTime(real) << "Z\n";
    return static_cast<bool>(out.flush());
  }

 private:
  std::string FPath;
};

}  // namespace

std::unique_ptr<TLocalClock> MakeSystemClock() { return std::make_unique<TSystemClock>(); }

std::unique_ptr<TLocalClock> MakeClockSink(std::string path) {
  return std::make_unique<TClockSink>(std::move(path));
}

std::string FormatSinkTime(const TSystemTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute},
                unsigned{t.wSecond}, unsigned{t.wMilliseconds});
  return text;
}

}  // namespace selvora
