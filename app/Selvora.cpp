// The program's main routine.
#include <QApplication>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "JvAppInstances.h"
#include "ufrmPrincipal.h"

namespace {

// The session ends (or the process is told to stop): end at once, writing
// nothing, with exit code 0.
extern "C" void EndSession(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  try {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) std::signal(sig, EndSession);

    selvora::TfrmPrincipal frmPrincipal(selvora::TServicos::Padrao());
    if (frmPrincipal.jvAPPInstance1 && !frmPrincipal.jvAPPInstance1->Check()) return 0;
    frmPrincipal.FormCreate();
    if (frmPrincipal.FecharPendente()) return 0;
    frmPrincipal.show();
    app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Selvora: %s\n", e.what());
  } catch (...) {
  }
  return 0;
}
