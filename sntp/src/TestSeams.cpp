/*
 * Builds a TTestSeams from the environment; an unset variable, or an empty server list, keeps the
 * struct's defaults.
 */
#include "sntp/TestSeams.h"

#include <cstdio>
#include <cstdlib>

namespace selvora {

TTestSeams ReadTestSeams() {
  TTestSeams seams;
  if (const char* sink = std::getenv("SELVORA_CLOCK_SINK")) seams.ClockSink = sink;
  const char* servers = std::getenv("SELVORA_SERVERS");
  if (servers && *servers) {
    seams.Servers = ParseServidores(servers);
    // A list ParseServidores cannot read leaves Servers empty, and the warning is its only effect.
    if (!seams.Servers) {
      std::fputs(
          "SELVORA_SERVERS is not host[:port],host[:port] (an IPv6 host as [address]); "
          "using the built-in servers\n",
          stderr);
    }
  }
  return seams;
}

}  // namespace selvora
