// How close to a server's clock our SNTP exchange sets this machine's clock,
// in microseconds.
//
//   sntp_accuracy [--count N (10)] [--pause MS (1000)] [--name NAME]
//                 [--server ADDRESS:PORT --offset SECONDS] [--each]
//
// By default the tests' loopback SNTP server (tests/support) runs in this
// process with its clock 3600.250 s ahead of this machine's, takes the
// arrival of each request from the kernel, and is asked in three ways: with
// no delay, with every datagram held back 100 ms each way, and with a name
// lookup that takes 80 ms longer. --name adds a fourth: the name looked up
// through the system's resolver, each time anew (run.sh runs this in a
// network namespace whose DNS server answers it late). --server asks that
// server instead (an sntp_test_server, whose clock runs --offset seconds
// ahead of this machine's), and nothing else.
//
// Each synchronisation runs one exchange through TIdSNTP, waits --pause as
// the synchronisation cycle's status pauses do, and hands a recording clock
// the step, as the clock helper does: the recorder takes its own reading at
// the instant of setting plus Offset(), at full resolution. The clock itself
// is never set. The error of a synchronisation is that value minus the
// server's clock at the instant of setting.
//
// Printed: one row per scenario, with the synchronisations that got a
// reply, the median of |error|, the median error and the largest |error|,
// in microseconds; with --each, instead, one line per scenario for a script
// to read: "each<TAB>scenario<TAB>asked<TAB>error,error,..." (microseconds).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/local_clock.h"
#include "sntp/IdSNTP.h"
#include "support/loopback_server.h"
#include "support/sntp_server.h"

namespace selvora {
namespace {

using namespace std::chrono;

// Stands in for the computer's clock where the step is taken: reads the
// computer's clock, and keeps each value it is stepped to (its own reading
// plus the step) with the instant it was asked, instead of setting it.
class TRecordingClock final : public TLocalClock {
 public:
  struct TEntry {
    TPreciseTime Value;  // local
    TPreciseTime At;     // local, this machine's clock
  };
  std::vector<TEntry> Entries;

  TDateTime Now() override { return NowLocal(); }
  TPreciseTime NowPrecise() override { return NowLocalPrecise(); }
  bool Set(const TSystemTime&) override { return false; }
  TSetResult Step(nanoseconds offset) override {
    // One reading for both: the value is that reading moved by the step,
    // as ADJ_SETOFFSET moves the clock at the instant it takes effect.
    const TPreciseTime at = NowPrecise();
    Entries.push_back({at + offset, at});
    return TSetResult::Done;
  }
};

struct TStats {
  double MedianAbs = 0;
  double Median = 0;
  double MaxAbs = 0;
};

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TStats Summarise(const std::vector<double>& errors) {
  TStats s;
  if (errors.empty()) return s;
  std::vector<double> magnitudes;
  for (const double e : errors) magnitudes.push_back(std::abs(e));
  s.MedianAbs = MedianOf(magnitudes);
  s.Median = MedianOf(errors);
  s.MaxAbs = *std::max_element(magnitudes.begin(), magnitudes.end());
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
  std::string Name;
  milliseconds OneWayDelay{0};
  milliseconds LookupDelay{0};
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 0;  // 0: a server of this process's own
  nanoseconds Ahead{0};    // the server's clock minus this machine's
};

// The errors of count synchronisations against the scenario's server, in
// microseconds; none for a synchronisation without a usable reply.
std::vector<double> Measure(const TScenario& scenario, int count, milliseconds pause) {
  std::unique_ptr<testing::TLoopbackServer> own;
  std::uint16_t port = scenario.Port;
  if (port == 0) {
    testing::TLoopbackServer::TOptions options;
    options.KernelTimestamps = true;
    options.OneWayDelay = scenario.OneWayDelay;
    own = std::make_unique<testing::TLoopbackServer>(
        testing::SntpBehaviour({"genuine"}, {.Offset = scenario.Ahead}), options);
    port = own->Port();
  }
  std::vector<double> errors;
  for (int i = 0; i < count; ++i) {
    TRecordingClock recorder;
    TIdSNTP sntp(std::make_unique<TSlowLookupTransport>(scenario.LookupDelay));
    sntp.Host = scenario.Host;
    sntp.Port = port;
    sntp.ReceiveTimeout = 5000;
    try {
      if (sntp.DateTime() == 0.0) continue;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", scenario.Name.c_str(), e.what());
      continue;
    }
    std::this_thread::sleep_for(pause);  // the cycle's status pauses
    recorder.Step(sntp.Offset());
    const auto& entry = recorder.Entries.back();
    const TPreciseTime serverNow = entry.At + scenario.Ahead;
    errors.push_back(duration<double, std::micro>(entry.Value - serverNow).count());
  }
  return errors;
}

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "sntp_accuracy: %s\nusage: sntp_accuracy [--count N] [--pause MS] [--name NAME] "
               "[--server ADDRESS:PORT --offset SECONDS] [--each]\n",
               problem);
  std::exit(2);
}

}  // namespace
}  // namespace selvora

int main(int argc, char** argv) {
  using namespace selvora;
  int count = 10;
  milliseconds pause{1000};
  const char* name = nullptr;
  std::string server;
  double offsetSeconds = 0;
  bool haveOffset = false;
  bool each = false;
  for (int i = 1; i < argc; ++i) {
    const auto option = [&](const char* text) {
      if (std::strcmp(argv[i], text) != 0) return false;
      if (i + 1 >= argc) Usage("a value is missing");
      return true;
    };
    if (std::strcmp(argv[i], "--each") == 0) {
      each = true;
    } else if (option("--count")) {
      count = std::max(1, std::atoi(argv[++i]));
    } else if (option("--pause")) {
      pause = milliseconds{std::max(0, std::atoi(argv[++i]))};
    } else if (option("--name")) {
      name = argv[++i];
    } else if (option("--server")) {
      server = argv[++i];
    } else if (option("--offset")) {
      offsetSeconds = std::strtod(argv[++i], nullptr);
      haveOffset = true;
    } else {
      Usage("unknown argument");
    }
  }

  std::vector<TScenario> scenarios;
  if (!server.empty()) {
    const auto colon = server.rfind(':');
    if (colon == std::string::npos || !haveOffset)
      Usage("--server needs ADDRESS:PORT and --offset");
    TScenario shared{.Name = "exchange, " + server};
    shared.Host = server.substr(0, colon);
    if (shared.Host.size() > 2 && shared.Host.front() == '[') {
      shared.Host = shared.Host.substr(1, shared.Host.size() - 2);
    }
    shared.Port = static_cast<std::uint16_t>(std::atoi(server.c_str() + colon + 1));
    shared.Ahead = nanoseconds{std::llround(offsetSeconds * 1e9)};
    scenarios.push_back(shared);
  } else {
    const nanoseconds ahead = seconds{3600} + milliseconds{250};
    scenarios.push_back({.Name = "exchange, loopback", .Ahead = ahead});
    scenarios.push_back(
        {.Name = "exchange, 100 ms each way", .OneWayDelay = milliseconds{100}, .Ahead = ahead});
    scenarios.push_back(
        {.Name = "exchange, 80 ms lookup", .LookupDelay = milliseconds{80}, .Ahead = ahead});
    if (name) {
      scenarios.push_back({.Name = "exchange, name resolved", .Host = name, .Ahead = ahead});
    }
  }

  if (!each) {
    std::printf("%d synchronisations per scenario, %lld ms between reply and setting;\n", count,
                static_cast<long long>(pause.count()));
    std::printf("error of the value set against the server's clock, in microseconds\n");
    std::printf("%-34s %7s %14s %14s %14s\n", "scenario", "runs", "median |error|", "median signed",
                "max |error|");
  }
  for (const TScenario& scenario : scenarios) {
    const std::vector<double> errors = Measure(scenario, count, pause);
    if (each) {
      std::printf("each\t%s\t%d\t", scenario.Name.c_str(), count);
      for (std::size_t i = 0; i < errors.size(); ++i) {
        std::printf("%s%.3f", i ? "," : "", errors[i]);
      }
      std::printf("\n");
    } else {
      const TStats s = Summarise(errors);
      std::printf("%-34s %3zu/%-3d %14.1f %+14.1f %14.1f\n", scenario.Name.c_str(), errors.size(),
                  count, s.MedianAbs, s.Median, s.MaxAbs);
    }
    std::fflush(stdout);
  }
  return 0;
}
