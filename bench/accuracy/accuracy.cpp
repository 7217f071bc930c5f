// How close to a server's clock a synchronisation sets this machine's clock.
//
// The tests' loopback SNTP server (tests/support) runs its clock a known
// amount ahead of this machine's, takes the arrival of each request from the
// kernel and can hold each datagram back to simulate a one-way delay; the
// client's name lookup can be made slow as well, or, for a name given as
// the third argument, go to the system's resolver (run.sh runs this in a
// network namespace whose DNS server answers late).
// Each synchronisation reads the time through TIdSNTP, waits as the status
// pauses of the synchronisation cycle do, and then hands a clock recorder
// the value to set: the local clock at that moment plus the measured offset
// (AdjustmentTime). The clock itself is never set. Printed: the error of
// that value against the server's clock at the instant of setting, beside
// the error the server's transmit time (T3) would have had if handed over
// instead at the same instant.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sntp/IdSNTP.h"
#include "support/loopback_server.h"
#include "support/sntp_server.h"

namespace selvora {
namespace {

using namespace std::chrono;
using TPrecise = system_clock::time_point;

// 1899-12-30 to 1970-01-01 in days.
constexpr double kDateTimeUnixDay = 25569.0;

// A precise instant as a local date-time, with fractions of a millisecond.
TDateTime ToLocalDateTime(TPrecise t) {
  const double unixDays = duration<double, std::ratio<86400>>(t.time_since_epoch()).count();
  return unixDays + kDateTimeUnixDay + LocalTimeOffset();
}

// Stands in for setting the clock: keeps each value and the instant it came.
struct TClockRecorder {
  struct TEntry {
    TDateTime Value;
    TPrecise At;
  };
  std::vector<TEntry> Entries;
  void SetClock(TDateTime value) { Entries.push_back({value, system_clock::now()}); }
};

struct TStats {
  double Median = 0;
  double MaxAbs = 0;
  std::size_t Within2Ms = 0;
};

TStats Summarise(std::vector<double> errors) {
  TStats s;
  if (errors.empty()) return s;
  std::sort(errors.begin(), errors.end());
  const std::size_t n = errors.size();
  s.Median = n % 2 ? errors[n / 2] : (errors[n / 2 - 1] + errors[n / 2]) / 2;
  for (const double e : errors) {
    s.MaxAbs = std::max(s.MaxAbs, std::abs(e));
    if (std::abs(e) <= 2.0) ++s.Within2Ms;
  }
  return s;
}

// The Asio transport with a name lookup that takes Delay longer.
class TSlowLookupTransport final : public TUdpTransport {
 public:
  explicit TSlowLookupTransport(milliseconds delay) : FDelay(delay) {}
  std::vector<TUdpEndpoint> Resolve(const std::string& host, std::uint16_t port) override {
    std::this_thread::sleep_for(FDelay);
    return FInner->Resolve(host, port);
  }
  TOpened Open(const TUdpEndpoint& to) override { return FInner->Open(to); }

 private:
  milliseconds FDelay;
  std::unique_ptr<TUdpTransport> FInner = MakeAsioTransport();
};

struct TScenario {
  const char* Name;
  milliseconds OneWayDelay;
  milliseconds LookupDelay;
  const char* Host = "127.0.0.1";
};

}  // namespace
}  // namespace selvora

int main(int argc, char** argv) {
  using namespace selvora;
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const milliseconds pause{argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000};
  // A name that the system's resolver looks up (to 127.0.0.1), each time
  // anew: one scenario more.
  const char* name = argc > 3 ? argv[3] : nullptr;
  const nanoseconds ahead = seconds{3600} + milliseconds{250};

  std::printf(
      "server clock %+.3f s ahead; %d synchronisations per scenario; %lld ms of pauses "
      "between reply and setting\n",
      duration<double>(ahead).count(), count, static_cast<long long>(pause.count()));
  std::printf(
      "errors in ms against the server's clock at the instant of setting; max is of |error|\n");
  std::printf("%-18s %7s  %-32s %-10s  %s\n", "condition", "synced",
              "value set (now + offset): median / max", "within 2ms",
              "T3 handed over: median / max");

  bool goalMet = true;
  std::vector<TScenario> scenarios{TScenario{"none", 0ms, 0ms},
                                   TScenario{"100 ms each way", 100ms, 0ms},
                                   TScenario{"80 ms name lookup", 0ms, 80ms}};
  if (name) scenarios.push_back(TScenario{"name resolved", 0ms, 0ms, name});
  for (const TScenario& scenario : scenarios) {
    using testing::TLoopbackServer;
    TLoopbackServer::TOptions options;
    options.KernelTimestamps = true;
    options.OneWayDelay = scenario.OneWayDelay;
    const TLoopbackServer server(testing::SntpBehaviour({"genuine"}, {.Offset = ahead}), options);
    TClockRecorder recorder;
    std::vector<double> errors, t3Errors;
    for (int i = 0; i < count; ++i) {
      TIdSNTP sntp(std::make_unique<TSlowLookupTransport>(scenario.LookupDelay));
      sntp.Host = scenario.Host;
      sntp.Port = server.Port();
      sntp.ReceiveTimeout = 5000;
      const TDateTime t3 = sntp.DateTime();
      if (t3 == 0.0) continue;
      std::this_thread::sleep_for(pause);  // the cycle's status pauses
      recorder.SetClock(NowLocal() + sntp.AdjustmentTime());
      const auto& entry = recorder.Entries.back();
      const TDateTime serverNow =
          ToLocalDateTime(entry.At + duration_cast<system_clock::duration>(ahead));
      errors.push_back((entry.Value - serverNow) * kMsPerDay);
      t3Errors.push_back((t3 - serverNow) * kMsPerDay);
    }
    const TStats s = Summarise(errors);
    const TStats t = Summarise(t3Errors);
    std::printf("%-18s %3zu/%-3d  %16.3f / %-15.3f %4zu/%-5zu  %12.3f / %.3f\n", scenario.Name,
                errors.size(), count, s.Median, s.MaxAbs, s.Within2Ms, errors.size(), t.Median,
                t.MaxAbs);
    goalMet = goalMet && !errors.empty() && s.MaxAbs <= 2.0 && errors.size() == std::size_t(count);
  }
  std::printf("goal (every value set within 2 ms of the server's clock): %s\n",
              goalMet ? "met" : "NOT met");
  return 0;
}
