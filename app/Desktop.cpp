#include "Desktop.h"

#include <QGuiApplication>
#include <QWidget>

namespace selvora {

bool OnWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

bool PlacesWindows() { return !OnWayland(); }

void BringForward(QWidget& window) {
  if (window.isMinimized()) {
    // A Wayland client cannot take its window out of the minimised state:
    // a window shown anew comes up as a new one, not minimised.
    if (OnWayland() && window.isVisible()) window.hide();
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  }
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace selvora
