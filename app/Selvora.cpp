// The program's main routine.
#include <QApplication>

#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <unistd.h>

#include <csignal>
#endif

#include "JvAppInstances.h"
#include "ufrmPrincipal.h"

#ifndef _WIN32
namespace {

// The session ends (or the process is told to stop): end at once, writing
// nothing, with exit code 0. On Windows the system ends the process itself
// at log-off, without a close of the window.
extern "C" void EndSession(int) { _exit(0); }

}  // namespace
#endif

int main(int argc, char** argv) {
  try {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
#ifndef _WIN32
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) std::signal(sig, EndSession);
#endif

    selvora::TfrmPrincipal frmPrincipal(selvora::TServicos::Padrao());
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
