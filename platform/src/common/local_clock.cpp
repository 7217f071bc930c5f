#include "platform/local_clock.h"

#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/clock.h"

namespace selvora {
namespace {

using namespace std::chrono;

// 1899-12-30, where the date-time's scale starts.
constexpr sys_days kDateTimeEpoch{year{1899} / December / 30};

// The computer's local clock at an instant of its real-time clock: the
// instant with the zone's offset now in force, taken from a reading of
// both (to the whole second, so that the time between the two readings
// does not count).
TPreciseTime LocalAt(sys_time<nanoseconds> instant) {
  const TPreciseTime local = NowLocalPrecise();
  const nanoseconds real = UtcNowPrecise() - kDateTimeEpoch;
  return (instant - kDateTimeEpoch) + round<seconds>(local - real);
}

class TSystemClock final : public TLocalClock {
 public:
  TDateTime Now() override { return NowLocal(); }
  TPreciseTime NowPrecise() override { return NowLocalPrecise(); }
  std::optional<TPreciseTime> AtRealTime(sys_time<nanoseconds> instant) override {
    return LocalAt(instant);
  }
  bool Set(const TSystemTime& t) override { return SetLocalTime(t); }
#ifndef _WIN32
  TSetResult Step(nanoseconds offset) override {
    // The target must be a calendar time; the kernel adds the offset to the
    // instant it takes effect.
    if (!DecodeDateTime(FromPrecise(NowPrecise() + offset))) return TSetResult::Invalid;
    return StepClock(offset);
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
  TDateTime Now() override { return FromPrecise(NowPrecise()); }
  TPreciseTime NowPrecise() override { return NowLocalPrecise() + FStep; }
  std::optional<TPreciseTime> AtRealTime(sys_time<nanoseconds> instant) override {
    return LocalAt(instant) + FStep;
  }
  bool Set(const TSystemTime& t) override {
    const auto value = EncodeDateTime(t);
    if (!value) return false;
    const TPreciseTime target = ToPrecise(*value);
    if (!Record(target)) return false;
    FStep = target - NowLocalPrecise();
    return true;
  }
  TSetResult Step(nanoseconds offset) override {
    // The value and the real time beside it from one reading, so that the
    // line's difference is the step itself.
    const sys_time<nanoseconds> real = UtcNowPrecise();
    const TPreciseTime target = LocalAt(real) + FStep + offset;
    if (!DecodeDateTime(FromPrecise(target))) return TSetResult::Invalid;
    if (!Record(target, real)) return TSetResult::Refused;
    FStep += offset;
    return TSetResult::Done;
  }

 private:
  void SteppedElsewhere(nanoseconds offset) override { FStep = offset; }

  // One line: the value and the real UTC time (now, unless given).
  bool Record(TPreciseTime value, sys_time<nanoseconds> real = UtcNowPrecise()) {
    std::ofstream out(FPath, std::ios::app);
    out << FormatSinkTime(value) << ' ' << FormatSinkTime(real - kDateTimeEpoch) << "Z\n";
    return static_cast<bool>(out.flush());
  }

  std::string FPath;
  nanoseconds FStep{0};
};

class TRefusingClock final : public TLocalClock {
 public:
  explicit TRefusingClock(std::shared_ptr<TLocalClock> clock) : FClock(std::move(clock)) {}
  TDateTime Now() override { return FClock->Now(); }
  TPreciseTime NowPrecise() override { return FClock->NowPrecise(); }
  std::optional<TPreciseTime> AtRealTime(sys_time<nanoseconds> instant) override {
    return FClock->AtRealTime(instant);
  }
  bool Set(const TSystemTime&) override { return false; }
  TSetResult Step(nanoseconds offset) override {
    return DecodeDateTime(FromPrecise(NowPrecise() + offset)) ? TSetResult::Refused
                                                              : TSetResult::Invalid;
  }
  void SteppedElsewhere(nanoseconds offset) override { FClock->SteppedElsewhere(offset); }

 private:
  std::shared_ptr<TLocalClock> FClock;
};

}  // namespace

TSetResult TLocalClock::Step(nanoseconds offset) {
  const TPreciseTime target = NowPrecise() + offset;
  // To the nearest millisecond, which is what calendar fields hold.
  const std::optional<TSystemTime> fields =
      DecodeDateTime(FromPrecise(target + microseconds{500}));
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

std::string FormatSinkTime(TPreciseTime t) {
  const auto fields = DecodeDateTime(FromPrecise(t));
  if (!fields) return {};
  const auto micro = (floor<microseconds>(t) - floor<milliseconds>(t)).count();
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u%03u",
                unsigned{fields->wYear}, unsigned{fields->wMonth}, unsigned{fields->wDay},
                unsigned{fields->wHour}, unsigned{fields->wMinute}, unsigned{fields->wSecond},
                unsigned{fields->wMilliseconds}, static_cast<unsigned>(micro));
  return text;
}

}  // namespace selvora
