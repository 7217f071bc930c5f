// The program's main routine.
#include <QApplication>

#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "JvAppInstances.h"
#include "platform/privilege.h"
#include "ufrmPrincipal.h"
#ifdef SELVORA_TEST_SEAMS
#include "sntp/TestSeams.h"
#endif

namespace {

// Variables through which the caller of a privileged process could make Qt
// (or the libraries beneath it) load code, or read configuration, from a
// path of the caller's choosing. The C library already drops its own (LD_*
// and the like) in secure-execution mode.
constexpr const char* kUnsafeVariables[] = {
    "QT_PLUGIN_PATH",                        // extra folders searched for every kind of plugin
    "QT_QPA_PLATFORM_PLUGIN_PATH",           // the folder of the platform plugins
    "QT_QPA_PLATFORMTHEME",                  // names a platform-theme plugin to load
    "QT_QPA_GENERIC_PLUGINS",                // names input plugins to load (and their device files)
    "QT_STYLE_OVERRIDE",                     // names a style plugin to load
    "QT_IM_MODULE",                          // names an input-method plugin to load
    "QT_XCB_GL_INTEGRATION",                 // names an OpenGL integration plugin for X11
    "QT_WAYLAND_SHELL_INTEGRATION",          // names a Wayland shell plugin
    "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION",  // names a Wayland buffer plugin
    "QT_WAYLAND_DECORATION",                 // names a window-decoration plugin
    "QT_LOGGING_CONF",                       // a logging configuration file to read
    "QT_QPA_FONTDIR",                        // a folder of font files to parse
    "QT_XKB_CONFIG_ROOT",                    // keyboard descriptions to parse
    "XKB_CONFIG_ROOT",                       // the same, for libxkbcommon itself
    "XLOCALEDIR",                            // X11 locale and compose files to parse
    "XCOMPOSEFILE",                          // a compose file to parse
    "XCURSOR_PATH",                          // cursor theme files to parse
    "FONTCONFIG_FILE",                       // fontconfig's configuration file ...
    "FONTCONFIG_PATH",                       // ... and the folder it is looked for in
    "FONTCONFIG_SYSROOT",                    // a root that fontconfig reads every path below
};

// A process started with rights its caller lacks takes no orders from the
// caller's environment: the variables above go before Qt starts.
void RemoveUnsafeVariables() {
  for (const char* name : kUnsafeVariables) qunsetenv(name);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Before anything loads a DLL by name (Qt, the delay-loaded imports): from
  // the system folder only, not from beside the program or the current folder.
  selvora::LoadDllsFromSystemFolderOnly();
#endif
  // The window needs no right of its own: on Linux the clock helper holds
  // the right to set the clock.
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
