// The program's own StatusNotifierItem: the tray icon of the desktops whose
// panel hosts items over D-Bus (KDE Plasma, the AppIndicator extension of
// GNOME, waybar and most panels), with its menu over com.canonical.dbusmenu.
//
// Qt's own item (QSystemTrayIcon's D-Bus side) is decided once per process:
// a program started before its panel never gets one. This item stays on the
// session bus and registers with org.kde.StatusNotifierWatcher whenever a
// watcher takes the name, however often that happens.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>

class QMenu;

namespace selvora {

class TStatusNotifierItem : public QObject {
  Q_OBJECT
 public:
  // The item with this title and icon, the menu's actions as its dbusmenu,
  // on the session bus (or on the D-Bus connection of that name, opened by
  // the caller); nullptr when the bus is not connected, or in a build
  // without D-Bus.
  static std::unique_ptr<TStatusNotifierItem> Make(const QString& title, const QIcon& icon,
                                                   QMenu* menu, const QString& connectionName = {});
  ~TStatusNotifierItem() override = default;

  // The bus name the item is registered under (org.kde.StatusNotifierItem-PID-N).
  virtual QString Service() const = 0;
  // A watcher owns org.kde.StatusNotifierWatcher on the bus.
  virtual bool WatcherPresent() const = 0;
  // The watcher has taken the item and says a host shows items: the icon is
  // on a panel.
  virtual bool Shown() const = 0;
  // The watcher has not answered yet whether it takes the item, or whether
  // a host is there.
  virtual bool Waiting() const = 0;
  // The tooltip: a title and a text below it.
  virtual void SetToolTip(const QString& title, const QString& text) = 0;

 signals:
  // The host's Activate (a left click on the icon), delivered after the
  // call has been answered.
  void Activated();
  // The host's ContextMenu: a host that draws no dbusmenu asks the program
  // to open its menu at this point of the screen.
  void ContextMenuRequested(QPoint at);
  // WatcherPresent(), Shown() or Waiting() may have changed.
  void StateChanged();

 protected:
  explicit TStatusNotifierItem(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace selvora
