// The two environment seams of a test build: other servers, and a file
// that records the clock's settings instead of making them. Only binaries
// built with SELVORA_TEST_SEAMS link this; shipped ones know nothing of it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sntp/Servidores.h"

namespace selvora {

struct TTestSeams {
  std::optional<std::pair<TServidor, TServidor>> Servers;  // SELVORA_SERVERS
  std::string ClockSink;                                   // SELVORA_CLOCK_SINK
};

// Reads both variables; a malformed server list is reported on stderr and
// left out.
TTestSeams ReadTestSeams();

}  // namespace selvora
