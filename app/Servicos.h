// The program's wiring: the time servers, and the services the main window
// takes from its surroundings, with the program's own defaults and the two
// environment seams that tests and benchmarks use.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/local_clock.h"
#include "platform/regional.h"

namespace selvora {

class TIdSNTP;

// A time server: host name (or dotted IPv4 address) and UDP port.
struct TServidor {
  std::string Host;
  std::uint16_t Port = 123;
};

// The built-in pair of servers.
TServidor HostPrimario();
TServidor HostSecundario();

// Parses "host[:port],host[:port]"; empty when the text is malformed.
std::optional<std::pair<TServidor, TServidor>> ParseServidores(std::string_view text);

// The application title: the executable's file name up to its first dot,
// every letter after the first in lower case.
QString TituloAplicacao(const std::string& exeName);

// Everything the main window takes from its surroundings, so that tests can
// run it without waiting, without a network and without touching the clock.
struct TServicos {
  std::function<void()> ProcessMessages;                 // dispatch waiting events
  std::function<void(std::chrono::milliseconds)> Sleep;  // the status pauses
  std::function<std::unique_ptr<TIdSNTP>()> NovoSNTP;    // one client per fetch
  std::function<void(const QString&)> ShowMessage;       // modal message box
  std::shared_ptr<TLocalClock> Relogio;                  // read by the client too
  std::shared_ptr<TRegionalFormats> Formatos;
  TServidor Primario = HostPrimario();
  TServidor Secundario = HostSecundario();
  std::string ExeName;         // full path of the executable
  bool TrayIcon = true;        // show the tray icon (it docks when a tray exists)
  bool SingleInstance = true;  // create the single-instance component

  // The program's own: the real event loop, pauses, network and clock.
  // Two environment variables may replace the servers (SELVORA_SERVERS) and
  // the clock (SELVORA_CLOCK_SINK), unless the process runs in
  // secure-execution mode.
  static TServicos Padrao();
};

}  // namespace selvora
