// selvora-ajuste: the one part of Selvora that may set the clock.
//
//   selvora-ajuste 1|2
//
// Asks the first (1) or the second (2) built-in time server for the time,
// moves the clock at once by the offset the exchange measured (a step of
// more than 1000 s only when the other server confirms it), and reports
// what happened in one line on its standard output (see sntp/SyncResult.h).
// The window runs it for every synchronisation; it holds the right to set
// the clock (cap_sys_time, from its file) and the window holds none.
//
// It takes nothing from whoever starts it but that one digit: not its
// environment (cleared first), not a server, not a time. It links no GUI
// library, so no plugin, module or configuration file of the caller's can
// be loaded into it. A test build reads its two environment seams before
// clearing the environment, unless it runs in secure-execution mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/local_clock.h"
#include "platform/privilege.h"
#include "sntp/Servidores.h"
#include "sntp/SyncResult.h"
#ifdef SELVORA_TEST_SEAMS
#include "sntp/TestSeams.h"
#endif

namespace {

int Usage() {
  std::fputs("usage: selvora-ajuste 1|2  (the first or the second time server)\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace selvora;
  TServidor servers[2] = {HostPrimario(), HostSecundario()};
  std::string sink;
#ifdef SELVORA_TEST_SEAMS
  if (!SecureExecution()) {
    TTestSeams seams = ReadTestSeams();
    if (seams.Servers) {
      servers[0] = seams.Servers->first;
      servers[1] = seams.Servers->second;
    }
    sink = seams.ClockSink;
  }
#endif
  // Nothing of the caller's environment from here on; times in UTC, so that
  // the reply's time and the setting need no zone file.
  clearenv();
  setenv("TZ", "UTC0", 1);
  KeepOnlyClockRight();

  if (argc != 2 || (std::strcmp(argv[1], "1") != 0 && std::strcmp(argv[1], "2") != 0)) {
    return Usage();
  }
  const std::size_t server = static_cast<std::size_t>(argv[1][0] - '1');

  const std::unique_ptr<TLocalClock> clock(sink.empty() ? MakeSystemClock() : MakeClockSink(sink));
  const std::string line = FormatSyncResult(SynchroniseClock(servers, server, *clock)) + '\n';
  std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
