// The load a fleet of installed copies puts on the two built-in time servers
// over one day.
//
// Every copy runs the window's schedule (app/ufrmPrincipal.cpp) as it is:
// the synchronisation at start-up, Timer1 every 15 minutes from the copy's
// own start, the change of date at the first one-second tick of a new local
// date, the retries after a failure (Timer2 at the next tick while FNow
// differs from today and fewer than two fetches failed since the last Timer1
// tick), the alternation between the servers, and the two triggers beside
// them: a network change after a failed synchronisation starts one within
// 5 s (at most one per 60 s), a resume from sleep starts one as soon as the
// network is usable. The copies start, sleep and stop as their users do
// (README.md beside this file says how and why). Each copy is simulated on
// its own, event by event; every query lands in a one-second bin of the
// server it went to.
//
// Printed per server: the queries a second over the day (mean, 99th
// percentile, peak and the peak's second), and the highest second in the
// half hour after each zone's midnight as a multiple of the mean, without a
// delay before the date-change synchronisation and with one drawn from
// [0, N] s. With --sweep, the worst of those multiples for each N of a list,
// over several seeds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Seconds = double;  // UTC seconds from the simulated day's 00:00

constexpr Seconds kMinute = 60;
constexpr Seconds kHour = 3600;
constexpr Seconds kDay = 86400;
constexpr int kDaySeconds = 86400;
constexpr Seconds kNever = std::numeric_limits<double>::infinity();
constexpr Seconds kEpsilon = 1e-6;

// --- The window's schedule ---------------------------------------------------

constexpr Seconds kTimer1 = 900;           // Timer1's interval
constexpr Seconds kBeforeQuery = 1.0;      // "Conectando" twice, 500 ms each
constexpr Seconds kAfterExchange = 1.0;    // "Finalizando" and "Parado", or the error twice
constexpr Seconds kRoundTrip = 0.05;       // a reply's way there and back
constexpr Seconds kReceiveTimeout = 5.0;   // an unanswered query
constexpr int kMaxFailures = 2;            // kMaxFalhas
constexpr Seconds kNetworkSettle = 5;      // a network change: one synchronisation within 5 s
constexpr Seconds kNetworkSpacing = 60;    // at most one a minute
constexpr Seconds kMidnightWindow = 1800;  // "around midnight": the half hour after it

const char* const kServers[] = {"pool.ntp.br", "time.nist.gov"};

// --- Random numbers that repeat on every system and compiler ----------------

// xoshiro256**, seeded through splitmix64, with distributions of its own (the
// standard library's differ between implementations).
class TRandom {
 public:
  TRandom(std::uint64_t seed, std::uint64_t copy, std::uint64_t stream) {
    std::uint64_t x = seed;
    x = Mix(x) ^ copy;
    x = Mix(x) ^ stream;
    for (std::uint64_t& word : FState) word = Mix(x);
  }
  std::uint64_t Next() {
    const std::uint64_t result = Rotl(FState[1] * 5, 7) * 9;
    const std::uint64_t t = FState[1] << 17;
    FState[2] ^= FState[0];
    FState[3] ^= FState[1];
    FState[1] ^= FState[2];
    FState[0] ^= FState[3];
    FState[2] ^= t;
    FState[3] = Rotl(FState[3], 45);
    return result;
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double Uniform(double from, double to) { return from + (to - from) * Uniform(); }
  bool Chance(double p) { return Uniform() < p; }
  std::int64_t Integer(std::int64_t from, std::int64_t to) {  // [from, to]
    return from + static_cast<std::int64_t>(Uniform() * static_cast<double>(to - from + 1));
  }
  double Normal(double mean, double sd) {
    const double u1 = 1.0 - Uniform();
    const double u2 = Uniform();
    return mean + sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
  double Normal(double mean, double sd, double least, double most) {
    return std::clamp(Normal(mean, sd), least, most);
  }
  double LogNormal(double median, double sigma, double least, double most) {
    return std::clamp(median * std::exp(Normal(0.0, sigma)), least, most);
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t Mix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::array<std::uint64_t, 4> FState{};
};

// --- The fleet ---------------------------------------------------------------

struct TZoneShare {
  int OffsetHours;  // east of Greenwich
  double Share;
};

// Where the copies are (README.md: the choice and its grounds).
constexpr TZoneShare kZones[] = {
    {-3, 0.860},  // Brasília time
    {-4, 0.060},  // Amazonas, Mato Grosso (do Sul), Rondônia, Roraima
    {-5, 0.005},  // Acre
    {0, 0.030},   // Portugal
    {1, 0.015},   // the rest of western Europe
    {-5, 0.020},  // the east of North America
    {9, 0.010},   // Japan
};

// How a copy's computer is used.
enum class TUse {
  Office,        // switched on at work, shut down when leaving
  OfficeSleeps,  // left on at work, asleep at lunch and overnight
  AlwaysOn,      // never shut down and never asleep
  Home,          // switched on at home now and then
};

struct TUseShare {
  TUse Use;
  double Share;
};

// The shares of the uses; --always-on moves copies between the machines that
// are shut down at the end of the working day and those never shut down.
std::array<TUseShare, 4> gUses = {{
    {TUse::Office, 0.50},
    {TUse::OfficeSleeps, 0.15},
    {TUse::AlwaysOn, 0.12},
    {TUse::Home, 0.23},
}};

void SetAlwaysOn(double share) {
  const double both = gUses[0].Share + gUses[2].Share;
  gUses[2].Share = std::clamp(share, 0.0, both);
  gUses[0].Share = both - gUses[2].Share;
}

constexpr double kWireless = 0.45;      // share of computers on Wi-Fi
constexpr double kLostQuery = 0.01;     // a query whose reply never comes
constexpr double kOutagePerDay = 0.03;  // chance of a network outage on a day of use
constexpr double kOfficeShifts = 0.15;  // office logons at any hour (shifts, half days)
constexpr double kLunchSleep = 0.5;     // machines left on that sleep over lunch

struct TSpan {
  Seconds From;
  Seconds To;
};

// One run of the program: from its start to its end, with the computer's
// sleeps and the moments without a usable network.
struct TRun {
  Seconds Start = 0;
  Seconds End = 0;
  bool RunningBefore = false;  // started days ago: synchronised, timers at any phase
  std::vector<TSpan> Sleeps;
  std::vector<TSpan> Offline;
};

// The life of one copy over the simulated UTC day and the local days around
// it, drawn from its own random stream.
class TLife {
 public:
  TLife(TRandom& random) : FRandom(random) {
    double pick = FRandom.Uniform();
    for (const TZoneShare& zone : kZones) {
      FOffset = zone.OffsetHours * kHour;
      if ((pick -= zone.Share) < 0) break;
    }
    pick = FRandom.Uniform();
    for (const TUseShare& use : gUses) {
      FUse = use.Use;
      if ((pick -= use.Share) < 0) break;
    }
    FWireless = FRandom.Chance(kWireless);
  }

  Seconds Offset() const { return FOffset; }

  // The runs that can reach the simulated day: those of the local days
  // before it, on it and after it.
  std::vector<TRun> Runs() {
    std::vector<TRun> runs;
    switch (FUse) {
      case TUse::Office:
        for (int day = -1; day <= 1; ++day) {
          const Seconds logon = Midnight(day) + OfficeArrival();
          runs.push_back(Session(logon, logon + FRandom.Normal(9, 1.25, 4, 13) * kHour));
        }
        break;
      case TUse::Home:
        for (int day = -1; day <= 1; ++day) {
          const Seconds midnight = Midnight(day);
          Seconds busyUntil = -kNever;
          if (FRandom.Chance(0.35)) {  // some time during the day
            const Seconds logon = midnight + FRandom.Uniform(8, 17) * kHour;
            busyUntil = logon + FRandom.LogNormal(1.25, 0.7, 0.25, 6) * kHour;
            runs.push_back(Session(logon, busyUntil));
          }
          if (FRandom.Chance(0.75)) {  // the evening
            const Seconds logon = std::max(midnight + FRandom.Normal(19.75, 1.75, 16, 23.9) * kHour,
                                           busyUntil + 10 * kMinute);
            runs.push_back(Session(logon, logon + FRandom.LogNormal(2.25, 0.6, 0.25, 8) * kHour));
          }
        }
        break;
      case TUse::AlwaysOn: {
        TRun run;  // only the hours around the day matter
        run.Start = -3 * kHour;
        run.End = kDay + kHour;
        run.RunningBefore = true;
        AddOutages(run);
        runs.push_back(std::move(run));
        break;
      }
      case TUse::OfficeSleeps: {
        // Asleep from the evening of the day before the day before; awake
        // from each morning's arrival until half an hour (Windows' idle
        // sleep on mains) after leaving.
        TRun run;
        run.RunningBefore = true;
        Seconds asleep = Midnight(-2) + FRandom.Normal(18, 1.25, 14, 23) * kHour;
        run.Start = asleep;
        for (int day = -1; day <= 1; ++day) {
          const Seconds arrival = Midnight(day) + OfficeArrival();
          const Seconds awake = std::max(arrival, asleep + kHour);
          run.Sleeps.push_back({asleep, awake});
          run.Offline.push_back({awake, awake + NetworkReady(false)});
          const Seconds leave = awake + FRandom.Normal(9, 1.25, 4, 13) * kHour;
          if (FRandom.Chance(kLunchSleep)) {
            const Seconds lunch = Midnight(day) + FRandom.Normal(12.4, 0.4, 11, 14) * kHour;
            const Seconds back = lunch + FRandom.Normal(0.75, 0.2, 0.2, 1.5) * kHour;
            if (lunch > awake + kHour && back < leave) {
              run.Sleeps.push_back({lunch, back});
              run.Offline.push_back({back, back + NetworkReady(false)});
            }
          }
          asleep = leave + 30 * kMinute;
        }
        run.End = asleep;
        AddOutages(run);
        runs.push_back(std::move(run));
        break;
      }
    }
    return runs;
  }

 private:
  Seconds Midnight(int localDay) const { return localDay * kDay - FOffset; }

  Seconds OfficeArrival() {
    if (FRandom.Chance(kOfficeShifts)) return FRandom.Uniform(0, 24) * kHour;
    return FRandom.Normal(8.25, 0.8, 5.5, 12) * kHour;
  }

  // How long the network takes to become usable after a logon or a resume.
  Seconds NetworkReady(bool logon) {
    if (!FWireless) return 0;
    return logon ? FRandom.Uniform(3, 30) : FRandom.Uniform(2, 12);
  }

  // A program started at logon by the logon task, some seconds after it.
  TRun Session(Seconds logon, Seconds logoff) {
    TRun run;
    run.Start = logon + FRandom.Uniform(5, 45);
    run.End = std::max(logoff, run.Start + kMinute);
    run.Offline.push_back({logon, logon + NetworkReady(true)});
    AddOutages(run);
    return run;
  }

  // Now and then the network goes away for a while: a chance a day of use.
  void AddOutages(TRun& run) {
    const auto days = std::max<std::int64_t>(1, std::llround((run.End - run.Start) / kDay));
    for (std::int64_t day = 0; day < days; ++day) {
      if (!FRandom.Chance(kOutagePerDay)) continue;
      const Seconds from = FRandom.Uniform(run.Start, run.End);
      run.Offline.push_back({from, from + FRandom.LogNormal(5 * kMinute, 1.0, 10, 4 * kHour)});
    }
  }

  TRandom& FRandom;
  Seconds FOffset = 0;
  TUse FUse = TUse::Office;
  bool FWireless = false;
};

// --- The load on the servers -------------------------------------------------

struct TLoad {
  std::array<std::vector<std::int32_t>, 2> Bins{std::vector<std::int32_t>(kDaySeconds),
                                                std::vector<std::int32_t>(kDaySeconds)};
  std::int64_t Queries = 0;

  void Add(int server, Seconds at) {
    if (at < 0 || at >= kDay) return;
    ++Bins[static_cast<std::size_t>(server)][static_cast<std::size_t>(at)];
    ++Queries;
  }
};

// --- One copy's window over one run -----------------------------------------

enum class TSource { StartUp, Timer1, Timer2, NetworkChange, Resume };

class TWindow {
 public:
  TWindow(const TRun& run, Seconds offset, std::int64_t maxDelay, TRandom& luck, TRandom& delays,
          TLoad& load)
      : FRun(run),
        FOffset(offset),
        FMaxDelay(maxDelay),
        FLuck(luck),
        FDelays(delays),
        FLoad(load) {}

  void Run() {
    Seconds t = FRun.Start;
    FTimer1Base = t;
    if (FRun.RunningBefore) {
      FNowDay = LocalDay(t);
      FLastSet = true;
      FHasFetched = true;
      FCount = FLuck.Chance(0.5) ? 1 : 2;
      FTimer1Base = t + FLuck.Uniform(0, kTimer1);
      FTimer1Next = FTimer1Base;
      FTimer2Running = true;
      FPhase = FLuck.Uniform();
    } else {
      FTimer1Next = t + kTimer1;  // started before the start-up synchronisation
      Fetch(t, TSource::StartUp);
    }
    std::size_t sleep = 0;
    // A run of a few days has a few thousand events; far more means the model
    // stopped moving forward.
    for (long events = 0;; ++events) {
      if (events > 10000000) {
        std::fprintf(stderr, "a copy's simulation is stuck at %.6f s\n", t);
        std::abort();
      }
      // The next thing that happens, in this order on a tie.
      const Seconds fetchEnd = FBusy ? FFetchEnd : kNever;
      const Seconds timer2 = Timer2Due(t);
      const Seconds networkUp = NetworkChangeAfter(t);
      const Seconds asleep = sleep < FRun.Sleeps.size()
                                 ? std::max(FRun.Sleeps[sleep].From, FBusy ? FFetchEnd : t)
                                 : kNever;
      const Seconds next =
          std::min({fetchEnd, FTimer1Next, timer2, FNetworkDue, FResumeDue, networkUp, asleep});
      if (next >= FRun.End) break;
      t = next;
      if (next == fetchEnd) {
        FetchEnded();
      } else if (next == asleep) {
        t = Sleep(FRun.Sleeps[sleep++]);
      } else if (next == networkUp) {
        // The network came back: after a failed synchronisation, one more
        // within a few seconds.
        if (FHasFetched && !FLastSet && FNetworkDue == kNever) {
          FNetworkDue = t + FLuck.Uniform(0, kNetworkSettle);
        }
      } else if (next == FTimer1Next) {
        Timer1Timer(t);
      } else if (next == timer2) {
        Timer2Timer(t);
      } else if (next == FNetworkDue) {
        FNetworkDue = kNever;
        if (!FBusy && !FLastSet && t - FLastNetworkSync >= kNetworkSpacing) {
          FLastNetworkSync = t;
          Fetch(t, TSource::NetworkChange);
        }
      } else {
        FResumeDue = kNever;
        if (!FBusy) Fetch(t, TSource::Resume);
      }
    }
  }

 private:
  std::int64_t LocalDay(Seconds t) const {
    return static_cast<std::int64_t>(std::floor((t + FOffset) / kDay));
  }
  Seconds NextMidnight(Seconds t) const {
    return static_cast<double>(LocalDay(t) + 1) * kDay - FOffset;
  }
  // Timer2's ticks fall at FPhase + k seconds.
  Seconds TickAfter(Seconds t) const { return FPhase + std::floor(t - FPhase + kEpsilon) + 1; }
  Seconds TickFrom(Seconds t) const { return FPhase + std::ceil(t - FPhase - kEpsilon); }
  // The first tick at or after t, never a rounding error before it (midnight).
  Seconds TickNotBefore(Seconds t) const {
    const Seconds tick = FPhase + std::ceil(t - FPhase);
    return tick < t ? tick + 1 : tick;
  }

  bool Online(Seconds t) const {
    return std::none_of(FRun.Offline.begin(), FRun.Offline.end(),
                        [t](const TSpan& s) { return t >= s.From && t < s.To; });
  }
  // The first moment after t at which the network becomes usable again.
  Seconds NetworkChangeAfter(Seconds t) const {
    Seconds first = kNever;
    for (const TSpan& s : FRun.Offline) {
      if (s.To > t && s.To < first && s.To > s.From && Online(s.To)) first = s.To;
    }
    return first;
  }
  Seconds OnlineFrom(Seconds t) const {
    while (!Online(t)) {
      for (const TSpan& s : FRun.Offline) {
        if (t >= s.From && t < s.To) t = s.To;
      }
    }
    return t;
  }

  // The next tick at which Timer2 has something to do, if nothing else
  // happens before: the first of a new date (even during a fetch), the end of
  // a wait, or a retry.
  Seconds Timer2Due(Seconds t) const {
    if (!FTimer2Running) return kNever;
    // Ticks during a fetch start nothing; a tick at the moment it ends comes
    // after it.
    const Seconds idle = std::max(TickFrom(FBusy ? FFetchEnd : t), TickAfter(FLastTick));
    if (FWaiting) return FFetchInWait ? idle : std::max(idle, TickFrom(FDeadline));
    if (LocalDay(t) == FNowDay) return TickNotBefore(NextMidnight(t));
    return FMaxErrors < kMaxFailures ? idle : kNever;
  }

  // The tick before this one: a second earlier, or the last before a sleep.
  bool PreviousTick(Seconds tick, Seconds& previous) const {
    if (tick - 1 >= FAwakeSince - kEpsilon) {
      previous = tick - 1;
      return true;
    }
    previous = FTickBeforeSleep;
    return FTickBeforeSleep > -kNever;
  }

  // Timer2Timer with the wait after a change of date (WaitsAfterDateChange).
  void Timer2Timer(Seconds tick) {
    FLastTick = tick;
    const std::int64_t today = LocalDay(tick);
    Seconds previous = 0;
    if (FMaxDelay > 0 && today != FNowDay && PreviousTick(tick, previous) &&
        LocalDay(previous) != today && LocalDay(previous) == FNowDay) {
      FWaiting = true;  // a new date, with FNow right until the tick before
      FFetchInWait = false;
      FDeadline = tick + static_cast<Seconds>(FDelays.Integer(0, FMaxDelay));
    }
    if (FWaiting) {
      if (FBusy) {
        FFetchInWait = true;
        return;
      }
      const bool failed = FFetchInWait && !FLastSet;
      FFetchInWait = false;
      if (today == FNowDay || failed || tick >= FDeadline - kEpsilon) {
        FWaiting = false;
      } else {
        return;
      }
    }
    if (FMaxErrors < kMaxFailures && today != FNowDay && !FBusy) Fetch(tick, TSource::Timer2);
  }

  void Timer1Timer(Seconds tick) {
    FTimer1Next =
        FTimer1Base + kTimer1 * (std::floor((tick - FTimer1Base) / kTimer1 + kEpsilon) + 1);
    if (FBusy) {
      FMaxErrors = 0;
    } else {
      Fetch(tick, TSource::Timer1);  // which resets the count once it ends
    }
  }

  // The computer sleeps through s; the timers stand still and an overdue
  // Timer1 tick comes at once on waking. Returns the moment of waking.
  Seconds Sleep(const TSpan& s) {
    const Seconds awake = std::max(s.To, s.From);
    if (FTimer2Running) FTickBeforeSleep = FPhase + std::floor(s.From - FPhase);
    FAwakeSince = awake;
    FNetworkDue = kNever;
    FResumeDue = OnlineFrom(awake);
    if (FTimer1Next < awake) FTimer1Next = awake;
    return awake;
  }

  void Fetch(Seconds start, TSource source) {
    const int server = FCount - 1;
    FCount = FCount == 1 ? 2 : 1;
    const Seconds query = start + kBeforeQuery;
    FQueryDay = LocalDay(query);
    if (Online(query)) {
      FLoad.Add(server, query);
      FFetchSet = !FLuck.Chance(kLostQuery);
      FFetchEnd = query + (FFetchSet ? kRoundTrip : kReceiveTimeout) + kAfterExchange;
    } else {
      FFetchSet = false;  // no route: fails at once, and reaches no server
      FFetchEnd = query + kAfterExchange;
    }
    FBusy = true;
    FSource = source;
    if (FWaiting) FFetchInWait = true;  // Timer2 ticks during it and sees it
  }

  void FetchEnded() {
    FBusy = false;
    FHasFetched = true;
    if (FFetchSet) {
      FNowDay = FQueryDay;
      FLastSet = true;
    } else {
      ++FMaxErrors;
      FLastSet = false;
    }
    if (FSource == TSource::Timer1) FMaxErrors = 0;
    if (FSource == TSource::StartUp) {
      FTimer2Running = true;  // Timer2 starts once start-up has synchronised
      FPhase = FFetchEnd - std::floor(FFetchEnd);
      FAwakeSince = FFetchEnd;
    }
  }

  const TRun& FRun;
  const Seconds FOffset;
  const std::int64_t FMaxDelay;
  TRandom& FLuck;
  TRandom& FDelays;
  TLoad& FLoad;

  std::int64_t FNowDay = std::numeric_limits<std::int64_t>::min();  // FNow empty
  bool FLastSet = false;                                            // the last fetch set the clock
  bool FHasFetched = false;
  int FMaxErrors = 0;
  int FCount = 1;
  bool FBusy = false;
  Seconds FFetchEnd = kNever;
  bool FFetchSet = false;
  std::int64_t FQueryDay = 0;
  TSource FSource = TSource::StartUp;
  Seconds FTimer1Base = 0;
  Seconds FTimer1Next = kNever;
  bool FTimer2Running = false;
  Seconds FPhase = 0;
  Seconds FLastTick = -kNever;    // the last tick Timer2Timer ran at
  Seconds FAwakeSince = -kNever;  // Timer2 has ticked every second since
  Seconds FTickBeforeSleep = -kNever;
  bool FWaiting = false;  // the change of date waits until FDeadline
  Seconds FDeadline = 0;
  bool FFetchInWait = false;
  Seconds FNetworkDue = kNever;
  Seconds FLastNetworkSync = -kNever;
  Seconds FResumeDue = kNever;
};

// --- The day -----------------------------------------------------------------

struct TSimulation {
  TLoad Load;
  std::int64_t Runs = 0;
  double WallSeconds = 0;
};

TSimulation Simulate(std::int64_t copies, std::uint64_t seed, std::int64_t maxDelay) {
  TSimulation result;
  const auto begin = std::chrono::steady_clock::now();
  for (std::int64_t copy = 0; copy < copies; ++copy) {
    // Three streams: the copy's life (the same whatever the delay), the luck
    // of its fetches, and its delays.
    TRandom lifeRandom(seed, static_cast<std::uint64_t>(copy), 1);
    TRandom luck(seed, static_cast<std::uint64_t>(copy), 2);
    TRandom delays(seed, static_cast<std::uint64_t>(copy), 3);
    TLife life(lifeRandom);
    for (const TRun& run : life.Runs()) {
      if (run.End <= 0 || run.Start >= kDay) continue;
      TWindow(run, life.Offset(), maxDelay, luck, delays, result.Load).Run();
      ++result.Runs;
    }
  }
  result.WallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return result;
}

struct TPeak {
  std::int32_t Queries = 0;
  int Second = 0;
};

struct TServerStats {
  double Mean = 0;
  std::int32_t P99 = 0;
  TPeak Peak;
};

TPeak PeakIn(const std::vector<std::int32_t>& bins, int from, int to) {
  TPeak peak;
  for (int s = from; s < to; ++s) {
    const int bin = ((s % kDaySeconds) + kDaySeconds) % kDaySeconds;
    if (bins[static_cast<std::size_t>(bin)] > peak.Queries) {
      peak = {bins[static_cast<std::size_t>(bin)], bin};
    }
  }
  return peak;
}

TServerStats Summarise(const std::vector<std::int32_t>& bins) {
  TServerStats stats;
  std::int64_t total = 0;
  for (const std::int32_t n : bins) total += n;
  stats.Mean = static_cast<double>(total) / kDaySeconds;
  std::vector<std::int32_t> sorted = bins;
  const auto rank = static_cast<std::ptrdiff_t>(std::ceil(0.99 * kDaySeconds)) - 1;
  std::nth_element(sorted.begin(), sorted.begin() + rank, sorted.end());
  stats.P99 = sorted[static_cast<std::size_t>(rank)];
  stats.Peak = PeakIn(bins, 0, kDaySeconds);
  return stats;
}

// The zones' midnights, once each, in UTC seconds of the day.
std::vector<int> OffsetsOfZones() {
  std::vector<int> offsets;
  for (const TZoneShare& zone : kZones) {
    if (std::find(offsets.begin(), offsets.end(), zone.OffsetHours) == offsets.end()) {
      offsets.push_back(zone.OffsetHours);
    }
  }
  return offsets;
}
int MidnightOf(int offsetHours) {
  return ((-offsetHours * 3600) % kDaySeconds + kDaySeconds) % kDaySeconds;
}
// The highest second in the half hour after a zone's midnight.
TPeak MidnightPeak(const std::vector<std::int32_t>& bins, int offsetHours) {
  const int midnight = MidnightOf(offsetHours);
  return PeakIn(bins, midnight, midnight + static_cast<int>(kMidnightWindow));
}

std::string ClockText(int second, int offsetHours) {
  const int local = ((second + offsetHours * 3600) % kDaySeconds + kDaySeconds) % kDaySeconds;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local / 3600, local / 60 % 60, local % 60);
  return text;
}

void PrintTable(const char* title, const TSimulation& sim) {
  std::printf("%s\n", title);
  std::printf("  %-14s %8s %6s %7s  %s\n", "server", "mean/s", "p99/s", "peak/s",
              "the peak's second (UTC, UTC-3)");
  std::array<TServerStats, 2> stats;
  for (std::size_t server = 0; server < 2; ++server) {
    const TServerStats& s = stats[server] = Summarise(sim.Load.Bins[server]);
    std::printf("  %-14s %8.1f %6d %7d  %s, %s\n", kServers[server], s.Mean, s.P99, s.Peak.Queries,
                ClockText(s.Peak.Second, 0).c_str(), ClockText(s.Peak.Second, -3).c_str());
  }
  std::printf("  the highest second in the half hour after each zone's midnight (x the mean):\n");
  for (const int offset : OffsetsOfZones()) {
    std::printf("    UTC%+-3d %s UTC", offset, ClockText(MidnightOf(offset), 0).c_str());
    for (std::size_t server = 0; server < 2; ++server) {
      const TPeak peak = MidnightPeak(sim.Load.Bins[server], offset);
      std::printf("   %-13s %6d at +%4d s (%5.2f)", kServers[server], peak.Queries,
                  (peak.Second - MidnightOf(offset) + kDaySeconds) % kDaySeconds,
                  peak.Queries / stats[server].Mean);
    }
    std::printf("\n");
  }
  std::printf("  %lld queries from %lld runs of the program, simulated in %.2f s\n",
              static_cast<long long>(sim.Load.Queries), static_cast<long long>(sim.Runs),
              sim.WallSeconds);
}

// The highest ratio of a second around a midnight to the mean, over both
// servers and every zone; and the same for the dominant zone (UTC-3) alone.
std::pair<double, double> WorstRatios(const TSimulation& sim) {
  double worst = 0;
  double dominant = 0;
  for (const auto& bins : sim.Load.Bins) {
    const double mean = Summarise(bins).Mean;
    for (const int offset : OffsetsOfZones()) {
      const double ratio = MidnightPeak(bins, offset).Queries / mean;
      worst = std::max(worst, ratio);
      if (offset == -3) dominant = std::max(dominant, ratio);
    }
  }
  return {worst, dominant};
}

std::vector<std::int64_t> ParseList(std::string_view text) {
  std::vector<std::int64_t> values;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    values.push_back(std::strtoll(std::string(text.substr(0, comma)).c_str(), nullptr, 10));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return values;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fleet_sim [--copies N] [--seed S] [--always-on SHARE] [--delay N]\n"
               "                 [--sweep N,N,... --seeds K]\n"
               "  --always-on the share of copies on machines never shut down (0.12)\n"
               "  --delay N   the longest delay before the date-change synchronisation (s)\n"
               "  --sweep     the worst midnight peak / mean of both servers for each delay,\n"
               "              over K seeds from S on\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t copies = 1000000;
  std::uint64_t seed = 20250129;
  std::int64_t delay = 300;
  std::vector<std::int64_t> sweep;
  int seeds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--copies") {
      copies = std::strtoll(value, nullptr, 10);
    } else if (arg == "--seed") {
      seed = std::strtoull(value, nullptr, 10);
    } else if (arg == "--delay") {
      delay = std::strtoll(value, nullptr, 10);
    } else if (arg == "--always-on") {
      SetAlwaysOn(std::strtod(value, nullptr));
    } else if (arg == "--sweep") {
      sweep = ParseList(value);
    } else if (arg == "--seeds") {
      seeds = std::atoi(value);
    } else {
      return Usage();
    }
  }
  std::printf("%lld copies over one UTC day, seed %llu, %.0f%% on machines never shut down\n",
              static_cast<long long>(copies), static_cast<unsigned long long>(seed),
              gUses[2].Share * 100);
  if (sweep.empty()) {
    PrintTable("Before: the date-change synchronisation at the first tick of the new date",
               Simulate(copies, seed, 0));
    const std::string after =
        "After: the date-change synchronisation delayed by 0 to " + std::to_string(delay) + " s";
    PrintTable(after.c_str(), Simulate(copies, seed, delay));
    return 0;
  }
  std::printf(
      "the highest second around a midnight against the mean, the worst of both servers\n"
      "and of seeds %llu to %llu\n",
      static_cast<unsigned long long>(seed),
      static_cast<unsigned long long>(seed + static_cast<std::uint64_t>(seeds) - 1));
  std::printf("  %6s %10s %10s %8s\n", "N (s)", "any zone", "UTC-3", "time (s)");
  for (const std::int64_t n : sweep) {
    double worst = 0;
    double dominant = 0;
    double wall = 0;
    for (int k = 0; k < seeds; ++k) {
      const TSimulation sim = Simulate(copies, seed + static_cast<std::uint64_t>(k), n);
      const auto [any, utcMinus3] = WorstRatios(sim);
      worst = std::max(worst, any);
      dominant = std::max(dominant, utcMinus3);
      wall += sim.WallSeconds;
    }
    std::printf("  %6lld %10.2f %10.2f %8.1f\n", static_cast<long long>(n), worst, dominant, wall);
    std::fflush(stdout);
  }
  return 0;
}
