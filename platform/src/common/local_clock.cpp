#include "platform/local_clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "platform/clock.h"

namespace selvora {
namespace {

class TSystemClock final : public TLocalClock {
 public:
  TDateTime Now() override { return NowLocal(); }
  bool Set(const TSystemTime& t) override { return SetLocalTime(t); }
#ifndef _WIN32
  TSetResult Step(double offset) override {
    // The target must be a calendar time; the kernel adds the offset to the
    // instant it takes effect.
    if (!DecodeDateTime(Now() + offset)) return TSetResult::Invalid;
    return StepClock(std::chrono::nanoseconds(std::llround(offset * kSecondsPerDay * 1e9)));
  }
#endif
};

// Records each setting instead of making it, and from then on reads as a
// clock that was set would: the real clock plus the last setting's step.
// Without that, a program whose server runs ahead would see its clock's date
// lag the server's near midnight, and take it for a change of date.
class TClockSink final : public TLocalClock {
 public:
  explicit TClockSink(std::string path) : FPath(std::move(path)) {}
  TDateTime Now() override { return NowLocal() + FStep; }
  bool Set(const TSystemTime& t) override {
    using namespace std::chrono;
    const auto value = EncodeDateTime(t);
    if (!value) return false;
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
    if (!out.flush()) return false;
    FStep = *value - NowLocal();
    return true;
  }

 private:
  void SteppedElsewhere(double offset) override { FStep = offset; }

  std::string FPath;
  double FStep = 0.0;  // days
};

class TRefusingClock final : public TLocalClock {
 public:
  explicit TRefusingClock(std::shared_ptr<TLocalClock> clock) : FClock(std::move(clock)) {}
  TDateTime Now() override { return FClock->Now(); }
  bool Set(const TSystemTime&) override { return false; }
  TSetResult Step(double offset) override {
    return DecodeDateTime(Now() + offset) ? TSetResult::Refused : TSetResult::Invalid;
  }
  void SteppedElsewhere(double offset) override { FClock->SteppedElsewhere(offset); }

 private:
  std::shared_ptr<TLocalClock> FClock;
};

}  // namespace

TSetResult TLocalClock::Step(double offset) {
  const std::optional<TSystemTime> fields = DecodeDateTime(Now() + offset);
  if (!fields) return TSetResult::Invalid;
  return Set(*fields) ? TSetResult::Done : TSetResult::Refused;
}

std::unique_ptr<TLocalClock> MakeSystemClock() { return std::make_unique<TSystemClock>(); }

std::unique_ptr<TLocalClock> MakeClockSink(std::string path) {
  return std::make_unique<TClockSink>(std::move(path));
}

std::unique_ptr<TLocalClock> MakeRefusingClock(std::shared_ptr<TLocalClock> clock) {
  return std::make_unique<TRefusingClock>(std::move(clock));
}

std::string FormatSinkTime(const TSystemTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute},
                unsigned{t.wSecond}, unsigned{t.wMilliseconds});
  return text;
}

}  // namespace selvora
