#include "JvTrayIcon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Desktop.h"
#include "StatusNotifierItem.h"

namespace selvora {

TJvTrayIcon::TJvTrayIcon(const QString& title, const QIcon& icon, QMenu* menu, QObject* parent,
                         const QString& busConnection)
    : QObject(parent), FTitle(title), FIcon(icon), FMenu(menu), FBusConnection(busConnection) {}

TJvTrayIcon::~TJvTrayIcon() = default;

void TJvTrayIcon::SetActive(bool active) {
  if (active == FActive) return;
  FActive = active;
  if (active) {
    FItem = TStatusNotifierItem::Make(FTitle, FIcon, FMenu, FBusConnection);
    if (FItem) {
      connect(FItem.get(), &TStatusNotifierItem::StateChanged, this,
              &TJvTrayIcon::ShowTheServingIcon);
      connect(FItem.get(), &TStatusNotifierItem::Activated, this, &TJvTrayIcon::ShowRequested);
      connect(FItem.get(), &TStatusNotifierItem::ContextMenuRequested, this,
              &TJvTrayIcon::PopUpMenu);
    }
  } else {
    FItem.reset();
  }
  ShowTheServingIcon();
}

void TJvTrayIcon::SetHint(const QString& title, const QString& text) {
  if (FItem) FItem->SetToolTip(title, text);
}

// Qt's icon serves where it can dock (X11, Windows, macOS) unless a panel
// shows the item, or may be about to: while a watcher is asked, Qt, asked
// then too, could decide to be an item itself. A watcher without a host, for
// which Qt decides for XEmbed as well, leaves the icon to an XEmbed tray.
bool TJvTrayIcon::QtIconServes() const {
  if (!FActive || (FItem && (FItem->Shown() || FItem->Waiting()))) return false;
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform == QLatin1String("windows") ||
         platform == QLatin1String("cocoa");
}

void TJvTrayIcon::ShowTheServingIcon() {
  const bool qtIcon = QtIconServes();
  if (qtIcon && !FQtIcon) {
    FQtIcon = new QSystemTrayIcon(FIcon, this);
    FQtIcon->setContextMenu(FMenu);
    connect(FQtIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              // A left click opens the same menu as the right one.
              if (reason == QSystemTrayIcon::Trigger) PopUpMenu(QCursor::pos());
            });
  }
  if (FQtIcon) FQtIcon->setVisible(qtIcon);
}

// Asked when it matters, not on a timer: while no XEmbed tray is there, each
// look for one is a round trip to the X server.
bool TJvTrayIcon::InTray() const {
  if (!FActive) return false;
  if (FTrayCheck) return FTrayCheck();
  if (FItem && FItem->Shown()) return true;
  return FQtIcon && FQtIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TJvTrayIcon::PopUpMenu(const QPoint& at) {
  // On Wayland a menu of its own, with no window under it, would become a
  // window of its own in the middle of the screen: there the host draws it.
  if (FMenu && !OnWayland()) FMenu->popup(at);
}

}  // namespace selvora
