// The program's main routine.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <unistd.h>  // environ
#endif

#include "JvAppInstances.h"
#include "platform/privilege.h"
#include "ufrmPrincipal.h"
#ifdef SELVORA_TEST_SEAMS
#include "sntp/TestSeams.h"
#endif

namespace {

// Every variable whose name begins with QT_ (without regard to case, as
// Windows compares names) is Qt's: several make it load plugins, or read
// files, of the caller's choosing. These others do the same for the libraries
// beneath it; the C library already drops its own (LD_* and the like) in
// secure-execution mode.
constexpr const char* kUnsafeVariables[] = {
    "XKB_CONFIG_ROOT",     // keyboard descriptions to parse, for libxkbcommon
    "XLOCALEDIR",          // X11 locale and compose files to parse
    "XCOMPOSEFILE",        // a compose file to parse
    "XCURSOR_PATH",        // cursor theme files to parse
    "FONTCONFIG_FILE",     // fontconfig's configuration file ...
    "FONTCONFIG_PATH",     // ... and the folder it is looked for in
    "FONTCONFIG_SYSROOT",  // a root that fontconfig reads every path below
};

bool IsQtVariable(std::string_view name) {
  return name.size() > 3 && (name[0] == 'Q' || name[0] == 'q') &&
         (name[1] == 'T' || name[1] == 't') && name[2] == '_';
}

// A process started with rights its caller lacks takes no orders from the
// caller's environment: the variables above go before Qt starts.
void RemoveUnsafeVariables() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (IsQtVariable(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) qunsetenv(name.c_str());
  for (const char* name : kUnsafeVariables) qunsetenv(name);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Before anything loads a DLL by name (Qt, the delay-loaded imports): from
  // the system folder only, not from beside the program or the current folder.
  selvora::LoadDllsFromSystemFolderOnly();
#endif
  // The window needs no right of its own: the clock helper (Linux) or the
  // clock service (Windows) holds the right to set the clock.
  selvora::DropAllRights();
  // The program takes no arguments; in secure-execution mode Qt does not
  // see them either (-platformpluginpath, -stylesheet ... name files).
  const bool secure = selvora::SecureExecution();
  if (secure) {
    RemoveUnsafeVariables();
    argc = 1;
  }
  selvora::TTestSeams seams;
#ifdef SELVORA_TEST_SEAMS
#ifdef _WIN32
  // Under Wine the test build runs elevated too, and without its sink it
  // would set the clock of the machine that runs the tests.
  seams = selvora::ReadTestSeams();
#else
  if (!secure) seams = selvora::ReadTestSeams();
#endif
#endif
  try {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The app id on Wayland, by which docks match the window to its
    // desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvane.Selvora"));
    selvora::EndWithTheSession(app);

    selvora::TfrmPrincipal frmPrincipal(selvora::TServicos::Padrao(seams));
    if (frmPrincipal.jvAPPInstance1 && !frmPrincipal.jvAPPInstance1->Check()) return 0;
    frmPrincipal.FormCreate();
    if (frmPrincipal.FecharPendente()) return 0;
#ifdef __GLIBC__
    // Start-up (the splash pictures above all) freed more than the program
    // needs from now on: give it back before the long idle life in the tray.
    malloc_trim(0);
#endif
    frmPrincipal.show();
    app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Selvora: %s\n", e.what());
  } catch (...) {
  }
  return 0;
}
