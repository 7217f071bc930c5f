// The tray icon component, on every desktop: which icon serves, and whether
// a notification area shows it.
//
// Where a session bus exists the icon is the program's own
// StatusNotifierItem (StatusNotifierItem.h), registered with every watcher
// that takes the watcher's name. While no watcher with a host (a panel that
// shows items) is there, and where there is no bus (Windows), Qt's
// QSystemTrayIcon serves: it docks in an XEmbed notification area (X11)
// whenever one appears, and in Windows' one; a left click on it opens the
// menu, like the right one.
//
// Qt's icon is made only once the watcher has said it has no host, or while
// there is none: Qt decides once, when its first icon is made, whether that
// icon is an item of its own (a watcher with a host), and must decide for
// XEmbed. It is hidden whenever a panel shows the item or may be about to,
// so that a desktop never shows two icons, and never shown on Wayland, which
// has no XEmbed.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace selvora {

class TStatusNotifierItem;

class TJvTrayIcon : public QObject {
  Q_OBJECT
 public:
  // The icon's title, picture and menu; busConnection names a D-Bus
  // connection the caller opened (tests), empty for the session bus.
  TJvTrayIcon(const QString& title, const QIcon& icon, QMenu* menu, QObject* parent = nullptr,
              const QString& busConnection = {});
  ~TJvTrayIcon() override;

  // Active := True brings the icon up (and puts the item on the bus);
  // False takes it away.
  void SetActive(bool active);
  bool Active() const { return FActive; }
  bool isVisible() const { return FActive; }

  // The tooltip, a title and a text: the item's (Qt's icon keeps none).
  void SetHint(const QString& title, const QString& text);

  // Whether a notification area shows the icon now: a panel shows the item,
  // or an XEmbed tray (or Windows') holds Qt's icon. Qt tells nothing when
  // an XEmbed tray comes or goes: this looks.
  bool InTray() const;
  // Tests: what InTray() finds, in place of the desktop.
  void SetTrayCheck(std::function<bool()> check) { FTrayCheck = std::move(check); }

  // The item: nullptr without a bus, or before activation.
  TStatusNotifierItem* Item() const { return FItem.get(); }

 signals:
  // The item's Activate (a left click on it): the window should come.
  void ShowRequested();

 private:
  bool QtIconServes() const;
  // Shows Qt's icon where it serves (making it the first time), hides it
  // elsewhere.
  void ShowTheServingIcon();
  void PopUpMenu(const QPoint& at);

  QString FTitle;
  QIcon FIcon;
  QMenu* FMenu;
  QString FBusConnection;
  bool FActive = false;
  std::function<bool()> FTrayCheck;
  std::unique_ptr<TStatusNotifierItem> FItem;
  QSystemTrayIcon* FQtIcon = nullptr;
};

}  // namespace selvora
