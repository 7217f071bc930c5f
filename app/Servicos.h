// The program's wiring: the services the main window takes from its
// surroundings, with the program's own defaults (on Linux the clock helper
// for every synchronisation), and the environment seams of a test build.
#pragma once

#include <QString>

class QCoreApplication;
class QObject;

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
#include "sntp/Servidores.h"
#include "sntp/SyncResult.h"
#include "sntp/TestSeams.h"

namespace selvora {

class TIdSNTP;

// The end of the user's session (or a signal to stop) ends the program at
// once with exit code 0, writing nothing: SIGTERM, SIGHUP and SIGINT on
// Linux; WM_ENDSESSION on Windows, which Qt would otherwise turn into a
// close of the window (and, after a failed "Fechar e sair", a message box
// that holds the log-off up).
void EndWithTheSession(QCoreApplication& app);

// The clock helper a program at exePath runs: <its folder>/../libexec/selvora/
// selvora-ajuste once installed, else selvora-ajuste beside it (a build
// tree); empty when neither is there.
QString ClockHelperPath(const QString& exePath);

// How long the window waits for the helper before it ends it: two
// exchanges (the second confirms a large step), each a name lookup that the
// resolver retries (glibc's default is up to three name servers, two tries
// each, 5 s a try: 30 s) and the 5 s the reply may take, and 1 s to spare.
constexpr std::chrono::seconds kClockHelperLimit{71};

#ifdef _WIN32
// How long the window waits for the clock service on Windows: for one
// exchange queued before its own, and for its own, each as long as the
// clock helper's.
constexpr std::chrono::seconds kClockServiceLimit = 2 * kClockHelperLimit;

// Asks the clock service SelvoraAjuste (app/ajuste/clock_service.h) for one
// synchronisation with the first (1) or the second (2) server, and maps its
// report as RunClockHelper does. Empty when no such service is installed
// (installed, by default the service manager, says); a service that is
// installed but does not answer (stopped, restarting, busy past limit)
// counts as an exchange that raised.
std::optional<TSyncResult> AskClockService(int server, TLocalClock& clock,
                                           std::chrono::milliseconds limit = kClockServiceLimit,
                                           const std::wstring& pipe = {},
                                           const std::function<bool()>& installed = {});
#endif

// Runs the helper for the first (1) or the second (2) server and reads its
// report; a helper that cannot start, overruns limit, ends by a signal or
// with an error, or reports nothing readable counts as an exchange that
// raised. When it set the clock, clock follows the step (a stand-in clock
// of a test build reads as the computer's would).
TSyncResult RunClockHelper(const QString& helper, int server, TLocalClock& clock,
                           std::chrono::milliseconds limit = kClockHelperLimit);

// The application title: the executable's file name up to its first dot,
// every letter after the first in lower case.
QString TituloAplicacao(const std::string& exeName);

// Everything the main window takes from its surroundings, so that tests can
// run it without waiting, without a network and without touching the clock.
struct TServicos {
  std::function<void()> ProcessMessages;                 // dispatch waiting events
  std::function<void(std::chrono::milliseconds)> Sleep;  // the status pauses
  std::function<std::unique_ptr<TIdSNTP>()> NovoSNTP;    // one client per fetch
  // One synchronisation elsewhere (the clock helper): the exchange with the
  // first (1) or the second (2) server, and the setting. Empty: in this
  // process, with a client from NovoSNTP and the clock Relogio.
  std::function<TSyncResult(int, const TServidor&)> Sincroniza;
  std::function<void(const QString&)> ShowMessage;  // modal message box
  std::shared_ptr<TLocalClock> Relogio;             // read by the client too
  std::shared_ptr<TRegionalFormats> Formatos;
  // A delay drawn evenly from [0, most], whole seconds: how long the
  // synchronisation of a new date waits. Empty: no wait.
  std::function<std::chrono::seconds(std::chrono::seconds most)> DrawDelay;
  TServidor Primario = HostPrimario();
  TServidor Secundario = HostSecundario();
  // No server's time is earlier than this (UTC): the release date.
  TDateTime NotBefore = ReleaseDate();
  std::string ExeName;  // full path of the executable
  // The folder of the settings file, given the executable's (both ending in
  // a separator). Empty: the system's (platform/settings_folder.h).
  std::function<std::string(const std::string& exeFolder)> SettingsFolderFor;
  // Watches the network: changed runs on receiver's thread after each
  // change, until the subscription returned is let go. Empty: no watch.
  std::function<std::shared_ptr<void>(QObject* receiver, std::function<void()> changed)>
      WatchNetwork;
  // How long the computer has slept since it started; grows at each resume.
  std::function<std::chrono::nanoseconds()> SleptTime;
  // The monotonic clock that spaces the synchronisations a change of the
  // network starts.
  std::function<std::chrono::steady_clock::time_point()> Monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  bool TrayIcon = true;        // show the tray icon (it docks when a tray exists)
  bool SingleInstance = true;  // create the single-instance component

  // The program's own: the real event loop, pauses, network and clock;
  // every synchronisation through the clock helper on Linux, through the
  // clock service on Windows where it is installed (else in this process,
  // which sets the clock only when it may: elevated). A test build
  // passes its seams: other servers, and a clock sink in place of the
  // computer's clock.
  static TServicos Padrao(const TTestSeams& seams = {});
};

}  // namespace selvora
