// The StatusNotifierItem over QtDBus: org.kde.StatusNotifierItem at
// /StatusNotifierItem and com.canonical.dbusmenu at /MenuBar, under the bus
// name org.kde.StatusNotifierItem-PID-N, registered with the watcher each
// time a watcher takes org.kde.StatusNotifierWatcher.
#include "StatusNotifierItem.h"

#include <QAction>
#include <QActionEvent>
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QtEndian>

namespace selvora::sni {

// An icon picture: ARGB32 pixels in network byte order.
struct TImage {
  // Width and Height in pixels; Pixels holds Width × Height four-byte pixels row by row, and
  // Pictures always makes them square.
  int Width = 0;
  int Height = 0;
  QByteArray Pixels;
};
using TImages = QList<TImage>;

// The ToolTip property, (sa(iiay)ss): an icon name and pictures, which this item leaves empty,
// then the title and the text.
struct TToolTip {
  QString IconName;
  TImages Images;
  QString Title;
  QString Text;
};

// A dbusmenu item and the items below it.
struct TLayout {
  // The (ia{sv}av) of GetLayout: the item's id, its properties by name, and its children, each
  // sent wrapped in a variant.
  int Id = 0;
  QVariantMap Properties;
  QList<TLayout> Children;
};

// One (ia{sv}) entry of GetGroupProperties' answer and of ItemsPropertiesUpdated's first argument.
struct TItemProperties {
  int Id = 0;
  QVariantMap Properties;
};
using TItemPropertiesList = QList<TItemProperties>;

// One (ias) entry of ItemsPropertiesUpdated's second argument: an item and the names of the
// properties it no longer has.
struct TItemRemoved {
  int Id = 0;
  QStringList Names;
};
using TItemRemovedList = QList<TItemRemoved>;

// One (isvu) entry of EventGroup: the item, the event's name (only clicked does anything), its
// data and the host's timestamp.
struct TEvent {
  int Id = 0;
  QString EventId;
  QDBusVariant Data;
  uint Timestamp = 0;
};
using TEvents = QList<TEvent>;

// Every type crosses the bus as a structure of its fields in declaration order; these operator
// pairs let QtDBus marshal and demarshal them once RegisterTypes has run.
QDBusArgument& operator<<(QDBusArgument& arg, const TImage& image) {
  arg.beginStructure();
  arg << image.Width << image.Height << image.Pixels;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, TImage& image) {
  arg.beginStructure();
  arg >> image.Width >> image.Height >> image.Pixels;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const TToolTip& tip) {
  arg.beginStructure();
  arg << tip.IconName << tip.Images << tip.Title << tip.Text;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, TToolTip& tip) {
  arg.beginStructure();
  arg >> tip.IconName >> tip.Images >> tip.Title >> tip.Text;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const TLayout& item) {
  arg.beginStructure();
  arg << item.Id << item.Properties;
  // The element type is named explicitly so that an empty array, a root with no actions, still
  // carries its signature v.
  arg.beginArray(QMetaType::fromType<QDBusVariant>());
  // Each child is a TLayout of its own inside a variant, so marshalling recurses through this same
  // operator.
  for (const TLayout& child : item.Children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}
// Each child arrives as a variant holding a QDBusArgument, read into a TLayout in turn; Children
// is cleared first so a reused layout keeps no old children.
const QDBusArgument& operator>>(const QDBusArgument& arg, TLayout& item) {
  arg.beginStructure();
  arg >> item.Id >> item.Properties;
  item.Children.clear();
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    TLayout layout;
    qvariant_cast<QDBusArgument>(child.variant()) >> layout;
    item.Children.append(layout);
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const TItemProperties& item) {
  arg.beginStructure();
  arg << item.Id << item.Properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, TItemProperties& item) {
  arg.beginStructure();
  arg >> item.Id >> item.Properties;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const TItemRemoved& item) {
  arg.beginStructure();
  arg << item.Id << item.Names;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, TItemRemoved& item) {
  arg.beginStructure();
  arg >> item.Id >> item.Names;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const TEvent& event) {
  arg.beginStructure();
  arg << event.Id << event.EventId << event.Data << event.Timestamp;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, TEvent& event) {
  arg.beginStructure();
  arg >> event.Id >> event.EventId >> event.Data >> event.Timestamp;
  arg.endStructure();
  return arg;
}

}  // namespace selvora::sni

// At global scope, as the macro needs: it makes these types storable in QVariant, which
// qDBusRegisterMetaType and the adaptors' Q_PROPERTY declarations rely on.
Q_DECLARE_METATYPE(selvora::sni::TImage)
Q_DECLARE_METATYPE(selvora::sni::TToolTip)
Q_DECLARE_METATYPE(selvora::sni::TLayout)
Q_DECLARE_METATYPE(selvora::sni::TItemProperties)
Q_DECLARE_METATYPE(selvora::sni::TItemRemoved)
Q_DECLARE_METATYPE(selvora::sni::TEvent)

namespace selvora {
namespace {

// The watcher's bus name, object path and interface, then the two paths where this item exports
// its objects.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");

// Registers the D-Bus types once per process: the static's initialiser runs on the first call
// only, which C++ makes thread-safe. Make calls it before any item exists, so the adaptors'
// properties and slots can be marshalled.
void RegisterTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<sni::TImage>();
    qDBusRegisterMetaType<sni::TImages>();
    qDBusRegisterMetaType<sni::TToolTip>();
    qDBusRegisterMetaType<sni::TLayout>();
    qDBusRegisterMetaType<sni::TItemProperties>();
    qDBusRegisterMetaType<sni::TItemPropertiesList>();
    qDBusRegisterMetaType<sni::TItemRemoved>();
    qDBusRegisterMetaType<sni::TItemRemovedList>();
    qDBusRegisterMetaType<sni::TEvent>();
    qDBusRegisterMetaType<sni::TEvents>();
    // For the ai arguments of GetGroupProperties, EventGroup and AboutToShowGroup.
    qDBusRegisterMetaType<QList<int>>();
    return true;
  }();
  (void)registered;
}

// The icon's pictures, each size it has (two usual panel sizes for an icon
// that names none), squared.
sni::TImages Pictures(const QIcon& icon) {
  // An icon that lists no sizes of its own is drawn at 22×22 and at 32×32.
  QList<QSize> sizes = icon.availableSizes();
  if (sizes.isEmpty()) sizes = {QSize(22, 22), QSize(32, 32)};
  sni::TImages pictures;
  for (const QSize& size : sizes) {
    // pixmap may give a picture smaller than asked or not square; a null picture, nothing to draw,
    // is skipped.
    QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    // A non-square picture is centred on a transparent square of its longer side: for 30×22, side
    // is 30, columns start at 0 and rows at (30 − 22) / 2 = 4.
    const int side = std::max(image.width(), image.height());
    if (image.width() != image.height()) {
      QImage square(side, side, QImage::Format_ARGB32);
      square.fill(Qt::transparent);
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          square.setPixel(x + (side - image.width()) / 2, y + (side - image.height()) / 2,
                          image.pixel(x, y));
        }
      }
      image = square;
    }
    sni::TImage picture;
    picture.Width = image.width();
    picture.Height = image.height();
    // Four bytes a pixel: a 22×22 picture takes 1936 bytes.
    picture.Pixels.resize(static_cast<qsizetype>(side) * side * 4);
    auto* out = reinterpret_cast<uchar*>(picture.Pixels.data());
    for (int y = 0; y < side; ++y) {
      // An ARGB32 pixel is a native 32-bit word with alpha in the top byte; writing it big-endian
      // puts A, R, G, B in that byte order whatever the host's order.
      const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
      for (int x = 0; x < side; ++x, out += 4) qToBigEndian<quint32>(row[x], out);
    }
    pictures.append(picture);
  }
  return pictures;
}

// A widget's text as a dbusmenu label: the mnemonic's & becomes _, a
// literal _ is doubled.
QString MenuLabel(const QString& text) {
  // Example: "&Abrir && fechar_x" becomes "_Abrir & fechar__x".
  QString label;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == '&') {
      // A doubled & is Qt's literal ampersand: one & goes into the label and the second is
      // skipped.
      if (i + 1 < text.size() && text[i + 1] == '&') {
        label += '&';
        ++i;
      } else {
        label += '_';
      }
    } else if (c == '_') {
      label += QStringLiteral("__");
    } else {
      label += c;
    }
  }
  return label;
}

class TDBusStatusNotifierItem;

// org.kde.StatusNotifierItem
class TItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_CLASSINFO("D-Bus Introspection",
              "  <interface name=\"org.kde.StatusNotifierItem\">\n"
              "    <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
              "    <property name=\"IconThemePath\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
              "    <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
              "    <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
              "    <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
              "    <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
              "    <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
              "    <method name=\"ContextMenu\">\n"
              "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
              "    </method>\n"
              "    <method name=\"Activate\">\n"
              "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
              "    </method>\n"
              "    <method name=\"SecondaryActivate\">\n"
              "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
              "    </method>\n"
              "    <method name=\"Scroll\">\n"
              "      <arg name=\"delta\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"orientation\" type=\"s\" direction=\"in\"/>\n"
              "    </method>\n"
              "    <signal name=\"NewTitle\"/>\n"
              "    <signal name=\"NewIcon\"/>\n"
              "    <signal name=\"NewAttentionIcon\"/>\n"
              "    <signal name=\"NewOverlayIcon\"/>\n"
              "    <signal name=\"NewMenu\"/>\n"
              "    <signal name=\"NewToolTip\"/>\n"
              "    <signal name=\"NewStatus\">\n"
              "      <arg name=\"status\" type=\"s\"/>\n"
              "    </signal>\n"
              "  </interface>\n")
  Q_PROPERTY(QString Category READ Category)
  Q_PROPERTY(QString Id READ Id)
  Q_PROPERTY(QString Title READ Title)
  Q_PROPERTY(QString Status READ Status)
  Q_PROPERTY(int WindowId READ WindowId)
  Q_PROPERTY(QString IconThemePath READ Empty)
  Q_PROPERTY(QDBusObjectPath Menu READ Menu)
  Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
  Q_PROPERTY(QString IconName READ Empty)
  Q_PROPERTY(selvora::sni::TImages IconPixmap READ IconPixmap)
  Q_PROPERTY(QString OverlayIconName READ Empty)
  Q_PROPERTY(selvora::sni::TImages OverlayIconPixmap READ NoPictures)
  Q_PROPERTY(QString AttentionIconName READ Empty)
  Q_PROPERTY(selvora::sni::TImages AttentionIconPixmap READ NoPictures)
  Q_PROPERTY(QString AttentionMovieName READ Empty)
  Q_PROPERTY(selvora::sni::TToolTip ToolTip READ ToolTip)

 public:
  explicit TItemAdaptor(TDBusStatusNotifierItem* item);

  // The host reads these properties; most are fixed (always Active, no window, no named icons),
  // and only the title, pictures and tooltip come from the item.
  QString Category() const { return QStringLiteral("ApplicationStatus"); }
  QString Id() const;
  QString Title() const;
  QString Status() const { return QStringLiteral("Active"); }
  int WindowId() const { return 0; }
  QString Empty() const { return {}; }
  // The path where the menu adaptor is exported, so the host reads the menu from this same
  // connection.
  QDBusObjectPath Menu() const { return QDBusObjectPath(kMenuPath); }
  // A left click activates; the host draws the menu on a right click.
  bool ItemIsMenu() const { return false; }
  sni::TImages IconPixmap() const;
  // No overlay or attention pictures.
  sni::TImages NoPictures() const { return {}; }
  sni::TToolTip ToolTip() const;

 public slots:
  void Activate(int x, int y);
  // Middle clicks and scrolling are accepted and do nothing.
  void SecondaryActivate(int, int) {}
  void ContextMenu(int x, int y);
  void Scroll(int, const QString&) {}

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewMenu();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  // The item that made this adaptor and is its parent, so the pointer lives as long as the adaptor
  // does.
  TDBusStatusNotifierItem* FItem;
};

// com.canonical.dbusmenu over a QMenu's actions: the root is 0, the
// actions 1, 2, ... in their order.
class TMenuAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_CLASSINFO("D-Bus Introspection",
              "  <interface name=\"com.canonical.dbusmenu\">\n"
              "    <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
              "    <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
              "    <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
              "    <method name=\"GetLayout\">\n"
              "      <arg name=\"parentId\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"recursionDepth\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
              "      <arg name=\"revision\" type=\"u\" direction=\"out\"/>\n"
              "      <arg name=\"layout\" type=\"(ia{sv}av)\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"GetGroupProperties\">\n"
              "      <arg name=\"ids\" type=\"ai\" direction=\"in\"/>\n"
              "      <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
              "      <arg name=\"properties\" type=\"a(ia{sv})\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"GetProperty\">\n"
              "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
              "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"Event\">\n"
              "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"eventId\" type=\"s\" direction=\"in\"/>\n"
              "      <arg name=\"data\" type=\"v\" direction=\"in\"/>\n"
              "      <arg name=\"timestamp\" type=\"u\" direction=\"in\"/>\n"
              "    </method>\n"
              "    <method name=\"EventGroup\">\n"
              "      <arg name=\"events\" type=\"a(isvu)\" direction=\"in\"/>\n"
              "      <arg name=\"idErrors\" type=\"ai\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"AboutToShow\">\n"
              "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
              "      <arg name=\"needUpdate\" type=\"b\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <method name=\"AboutToShowGroup\">\n"
              "      <arg name=\"ids\" type=\"ai\" direction=\"in\"/>\n"
              "      <arg name=\"updatesNeeded\" type=\"ai\" direction=\"out\"/>\n"
              "      <arg name=\"idErrors\" type=\"ai\" direction=\"out\"/>\n"
              "    </method>\n"
              "    <signal name=\"ItemsPropertiesUpdated\">\n"
              "      <arg name=\"updatedProps\" type=\"a(ia{sv})\" direction=\"out\"/>\n"
              "      <arg name=\"removedProps\" type=\"a(ias)\" direction=\"out\"/>\n"
              "    </signal>\n"
              "    <signal name=\"LayoutUpdated\">\n"
              "      <arg name=\"revision\" type=\"u\" direction=\"out\"/>\n"
              "      <arg name=\"parent\" type=\"i\" direction=\"out\"/>\n"
              "    </signal>\n"
              "    <signal name=\"ItemActivationRequested\">\n"
              "      <arg name=\"id\" type=\"i\" direction=\"out\"/>\n"
              "      <arg name=\"timestamp\" type=\"u\" direction=\"out\"/>\n"
              "    </signal>\n"
              "  </interface>\n")
  Q_PROPERTY(uint Version READ Version)
  Q_PROPERTY(QString TextDirection READ TextDirection)
  Q_PROPERTY(QString Status READ Status)
  Q_PROPERTY(QStringList IconThemePath READ IconThemePath)

 public:
  TMenuAdaptor(QObject* holder, QMenu* menu);

  uint Version() const { return 3; }
  // Follows the menu's layout direction; with no menu, or the menu gone, ltr.
  QString TextDirection() const {
    return FMenu && FMenu->layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                : QStringLiteral("ltr");
  }
  QString Status() const { return QStringLiteral("normal"); }
  QStringList IconThemePath() const { return {}; }

 public slots:
  // The out argument becomes the reply's second value: the revision first, then the layout.
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                 selvora::sni::TLayout& layout);
  selvora::sni::TItemPropertiesList GetGroupProperties(const QList<int>& ids,
                                                       const QStringList& propertyNames);
  QDBusVariant GetProperty(int id, const QString& name);
  void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
  QList<int> EventGroup(const selvora::sni::TEvents& events);
  // Nothing is built on demand: the menu is always up to date, so no update is ever asked for.
  bool AboutToShow(int) { return false; }
  // Replies with updatesNeeded, always empty, then idErrors.
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

 signals:
  void ItemsPropertiesUpdated(const selvora::sni::TItemPropertiesList& updatedProps,
                              const selvora::sni::TItemRemovedList& removedProps);
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 protected:
  // Installed on the menu: sees its action events as they happen.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Empty once the menu is gone, so every id but the root then names nothing.
  QList<QAction*> Actions() const { return FMenu ? FMenu->actions() : QList<QAction*>{}; }
  QAction* Action(int id) const;
  QVariantMap Properties(int id, const QStringList& names) const;
  bool Click(int id, const QString& eventId);
  void Changed();

  // A widget, not a QMenu: the menu may die first, and while it does its
  // events still come here (ActionRemoved) from its QWidget part.
  QPointer<QWidget> FMenu;
  // The layout revision: starts at 1, grows by one at each change of the menu, and comes with
  // every GetLayout answer and LayoutUpdated.
  uint FRevision = 1;
};

// The item on one D-Bus connection: it exports both adaptors, takes its own bus name, and follows
// the watcher's owner, registering with each new owner and then asking whether a host is
// registered. StateChanged goes out each time Shown or Waiting may have changed, and TJvTrayIcon
// then picks the icon that serves.
class TDBusStatusNotifierItem final : public TStatusNotifierItem {
  Q_OBJECT
 public:
  TDBusStatusNotifierItem(const QDBusConnection& bus, const QString& title, const QIcon& icon,
                          QMenu* menu);
  ~TDBusStatusNotifierItem() override;

  QString Service() const override { return FService; }
  bool WatcherPresent() const override { return !FWatcher.isEmpty(); }
  // A panel shows the item only when the current watcher accepted it and reports a host.
  bool Shown() const override { return FRegistered && FHost; }
  // True while a registration or a host question is unanswered; TJvTrayIcon keeps Qt's icon hidden
  // meanwhile.
  bool Waiting() const override { return FAsking > 0; }
  void SetToolTip(const QString& title, const QString& text) override;

  const sni::TImages& Pictures() const { return FPictures; }
  // No icon name or pictures: only the title and text SetToolTip gave.
  sni::TToolTip ToolTip() const { return {{}, {}, FToolTipTitle, FToolTipText}; }
  const QString& Title() const { return FTitle; }

 private slots:
  // The watcher's answer, not the signal, decides FHost: a host that went may not have been the
  // only one.
  void HostsChanged() { AskHost(); }

 private:
  void WatcherOwner(const QString& owner);
  void AskHost();

  QDBusConnection FBus;
  QString FService;
  QString FTitle;
  sni::TImages FPictures;
  QString FToolTipTitle, FToolTipText;
  // A plain object for the menu adaptor to hang on, registered at its own path, so each path
  // exports one interface.
  QObject FMenuHolder;
  // Both adaptors are children of their objects (this, FMenuHolder) and go with them.
  TItemAdaptor* FItemAdaptor;
  TMenuAdaptor* FMenuAdaptor;
  QString FWatcher;  // the unique name owning the watcher's name; empty: none
  bool FRegistered = false;
  bool FHost = false;
  int FAsking = 0;          // calls to the watcher not answered yet
  quint64 FGeneration = 0;  // counts the watchers seen, so that late replies are dropped
};

// ------------------------------------------------------------------------ TItemAdaptor

TItemAdaptor::TItemAdaptor(TDBusStatusNotifierItem* item)
    : QDBusAbstractAdaptor(item), FItem(item) {
  // Signals are emitted on the adaptor itself (SetToolTip emits NewToolTip), not relayed from
  // signals of the item that match.
  setAutoRelaySignals(false);
}

// The desktop file name when one is set (main sets it, the Wayland app id), so the item and the
// window share an id; otherwise the title.
QString TItemAdaptor::Id() const {
  const QString desktop = QGuiApplication::desktopFileName();
  return desktop.isEmpty() ? FItem->Title() : desktop;
}
QString TItemAdaptor::Title() const { return FItem->Title(); }
sni::TImages TItemAdaptor::IconPixmap() const { return FItem->Pictures(); }
// Read at each property request, so a new tooltip shows once the host, told by NewToolTip, reads
// again.
sni::TToolTip TItemAdaptor::ToolTip() const { return FItem->ToolTip(); }

// The position is dropped: Activated carries none.
void TItemAdaptor::Activate(int, int) {
  // After the answer: what the window does then may take a while.
  QMetaObject::invokeMethod(FItem, &TStatusNotifierItem::Activated, Qt::QueuedConnection);
}

// Queued like Activate, with the position the host gave; TJvTrayIcon pops the menu up there except
// on Wayland.
void TItemAdaptor::ContextMenu(int x, int y) {
  QMetaObject::invokeMethod(
      FItem, [item = FItem, at = QPoint(x, y)] { emit item->ContextMenuRequested(at); },
      Qt::QueuedConnection);
}

// ------------------------------------------------------------------------ TMenuAdaptor

TMenuAdaptor::TMenuAdaptor(QObject* holder, QMenu* menu)
    : QDBusAbstractAdaptor(holder), FMenu(menu) {
  setAutoRelaySignals(false);
  // Without a menu the adaptor serves the root alone, with no children.
  if (!menu) return;
  // Actions added, removed or changed on the menu reach eventFilter; the actions there now are
  // connected at once, later ones as they are added.
  menu->installEventFilter(this);
  for (QAction* action : menu->actions())
    connect(action, &QAction::changed, this, [this] { Changed(); });
}

bool TMenuAdaptor::eventFilter(QObject* watched, QEvent* event) {
  // Any action added, removed or changed makes a new revision.
  if (watched == FMenu &&
      (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionRemoved ||
       event->type() == QEvent::ActionChanged)) {
    // An added action gets its changed signal connected too, so later edits of it (text, enabled)
    // reach the host.
    if (event->type() == QEvent::ActionAdded) {
      auto* action = static_cast<QActionEvent*>(event)->action();
      connect(
          action, &QAction::changed, this, [this] { Changed(); }, Qt::UniqueConnection);
    }
    Changed();
  }
  // The event goes on to the menu: the filter only watches.
  return QDBusAbstractAdaptor::eventFilter(watched, event);
}

// Every change asks the host to read the menu again from the root (parent 0); the revision grows
// first, so the host sees a newer one.
void TMenuAdaptor::Changed() {
  ++FRevision;
  emit LayoutUpdated(FRevision, 0);
}

QAction* TMenuAdaptor::Action(int id) const {
  const QList<QAction*> actions = Actions();
  // Ids count the menu's actions from 1 in their present order: with three actions, 1 to 3 give
  // actions[0] to actions[2], and 0, negatives and 4 give nullptr. An id names a position, so
  // after a removal the same id may name another action.
  return id >= 1 && id <= actions.size() ? actions[id - 1] : nullptr;
}

// Builds every property an item has, then keeps the ones named (an empty list asks for all): the
// root has children-display only, a separator type and visible, any other action label, enabled
// and visible; an id with no action has none.
QVariantMap TMenuAdaptor::Properties(int id, const QStringList& names) const {
  QVariantMap all;
  if (id == 0) {
    all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  } else if (const QAction* action = Action(id)) {
    if (action->isSeparator()) {
      all.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
      all.insert(QStringLiteral("label"), MenuLabel(action->text()));
      all.insert(QStringLiteral("enabled"), action->isEnabled());
    }
    all.insert(QStringLiteral("visible"), action->isVisible());
  }
  if (names.isEmpty()) return all;
  QVariantMap asked;
  for (const QString& name : names) {
    if (all.contains(name)) asked.insert(name, all.value(name));
  }
  return asked;
}

uint TMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                             sni::TLayout& layout) {
  // Any parentId is answered, even one naming nothing (no properties). Depth 0 gives the item
  // alone; any other depth, negative included, adds the actions to the root, since they have no
  // children of their own.
  layout = {};
  layout.Id = parentId;
  layout.Properties = Properties(parentId, propertyNames);
  // The menu has one level: only the root has children.
  if (parentId == 0 && recursionDepth != 0) {
    // Example: with two actions the root's children are ids 1 and 2, each with no children.
    for (int id = 1; id <= Actions().size(); ++id) {
      layout.Children.append(sni::TLayout{id, Properties(id, propertyNames), {}});
    }
  }
  // The revision tells the host which LayoutUpdated this answer belongs to.
  return FRevision;
}

sni::TItemPropertiesList TMenuAdaptor::GetGroupProperties(const QList<int>& ids,
                                                          const QStringList& propertyNames) {
  // An empty ids list stands for every item, the root and all actions; ids that name nothing are
  // left out of the answer rather than failing it.
  QList<int> wanted = ids;
  if (wanted.isEmpty()) {
    for (int id = 0; id <= Actions().size(); ++id) wanted.append(id);
  }
  sni::TItemPropertiesList list;
  for (int id : wanted) {
    if (id == 0 || Action(id)) list.append({id, Properties(id, propertyNames)});
  }
  return list;
}

QDBusVariant TMenuAdaptor::GetProperty(int id, const QString& name) {
  // A property the item lacks, or an id naming nothing, gives an empty variant.
  return QDBusVariant(Properties(id, {}).value(name));
}

// False only for an id that names nothing. Events other than clicked on a known id are accepted
// and do nothing, as is a click on the root, a disabled action or a separator.
bool TMenuAdaptor::Click(int id, const QString& eventId) {
  QAction* action = Action(id);
  if (!action && id != 0) return false;
  if (action && eventId == QLatin1String("clicked") && action->isEnabled() &&
      !action->isSeparator()) {
    // After the answer: the action may end the program or open a dialog.
    QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
  }
  return true;
}

// The result is dropped: Event has no error to return.
void TMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
  Click(id, eventId);
}

// Each event is handled in order; the ids that name nothing come back as errors.
QList<int> TMenuAdaptor::EventGroup(const sni::TEvents& events) {
  QList<int> errors;
  for (const sni::TEvent& event : events) {
    if (!Click(event.Id, event.EventId)) errors.append(event.Id);
  }
  return errors;
}

// No item needs an update, so the answer is empty; ids that name nothing go back in idErrors.
QList<int> TMenuAdaptor::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
  idErrors.clear();
  for (int id : ids) {
    if (id != 0 && !Action(id)) idErrors.append(id);
  }
  return {};
}

// ------------------------------------------------------------- TDBusStatusNotifierItem

TDBusStatusNotifierItem::TDBusStatusNotifierItem(const QDBusConnection& bus, const QString& title,
                                                 const QIcon& icon, QMenu* menu)
    : FBus(bus),
      FTitle(title),
      FPictures(selvora::Pictures(icon)),
      FItemAdaptor(new TItemAdaptor(this)),
      FMenuAdaptor(new TMenuAdaptor(&FMenuHolder, menu)) {
  // Counts the items of this process so that no two get the same name: the first is
  // org.kde.StatusNotifierItem-<pid>-1.
  static int count = 0;
  FService = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                 .arg(QCoreApplication::applicationPid())
                 .arg(++count);
  // ExportAdaptors exports the adaptors only, not the slots of this object or of the holder.
  FBus.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors);
  FBus.registerObject(kMenuPath, &FMenuHolder, QDBusConnection::ExportAdaptors);
  // Without a name of its own (refused by the bus's policy) the item is
  // known by its connection's unique name.
  if (!FBus.registerService(FService)) FService = FBus.baseService();

  // Every watcher that takes the name, the first included; and the hosts
  // that come and go while it runs.
  auto* watch = new QDBusServiceWatcher(kWatcherService, FBus,
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
  // The new owner, empty when the watcher's name is released, goes to WatcherOwner.
  connect(watch, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) { WatcherOwner(owner); });
  // Matched by the watcher's bus name, so these reach HostsChanged from whichever process owns it
  // now or later.
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
    FBus.connect(kWatcherService, kWatcherPath, kWatcherInterface, QString::fromLatin1(signal),
                 this, SLOT(HostsChanged()));
  }
  // The service watcher reports only later changes of owner, so the watcher already there is
  // handled now; no owner, or a failed question, counts as none.
  const QDBusReply<QString> owner = FBus.interface()->serviceOwner(kWatcherService);
  WatcherOwner(owner.isValid() ? owner.value() : QString());
}

// Takes both objects off the bus, and the item's own name when it took one; the connection's
// unique name is not released.
TDBusStatusNotifierItem::~TDBusStatusNotifierItem() {
  FBus.unregisterObject(kMenuPath);
  FBus.unregisterObject(kItemPath);
  if (FService != FBus.baseService()) FBus.unregisterService(FService);
}

void TDBusStatusNotifierItem::SetToolTip(const QString& title, const QString& text) {
  // The same hint again sends no NewToolTip and so nothing over the bus.
  if (title == FToolTipTitle && text == FToolTipText) return;
  FToolTipTitle = title;
  FToolTipText = text;
  emit FItemAdaptor->NewToolTip();
}

void TDBusStatusNotifierItem::WatcherOwner(const QString& owner) {
  // Stops early for the same owner once registered, or while there still is none; the same owner
  // not yet registered (a registration that failed) is tried again.
  if (owner == FWatcher && (FRegistered || owner.isEmpty())) return;
  FWatcher = owner;
  FRegistered = false;
  FHost = false;
  // A new watcher starts from nothing: not registered, no host, and one call outstanding, the
  // registration; with no watcher nothing is outstanding. The new generation makes replies still
  // coming from the old watcher drop out.
  FAsking = owner.isEmpty() ? 0 : 1;
  const quint64 generation = ++FGeneration;
  emit StateChanged();
  if (owner.isEmpty()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                     QStringLiteral("RegisterStatusNotifierItem"));
  // The item registers by its own bus name, or by the unique name when its own was refused.
  call << FService;
  auto* reply = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
  connect(reply, &QDBusPendingCallWatcher::finished, this, [this, reply, generation] {
    reply->deleteLater();
    if (generation != FGeneration) return;  // another watcher meanwhile
    --FAsking;
    // A refused registration leaves the item unregistered with nothing outstanding: Waiting turns
    // false, and TJvTrayIcon may show Qt's icon instead.
    if (reply->isError()) {
      emit StateChanged();
      return;
    }
    FRegistered = true;
    // Registered, the item asks for a host: Shown needs both.
    AskHost();
  });
}

void TDBusStatusNotifierItem::AskHost() {
  // Before the registration is accepted a host change asks nothing; the registration's reply will
  // ask.
  if (!FRegistered) return;
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  // Counted and announced before the reply can come, so Waiting is true while the question is out;
  // host signals in a row can put several questions out, each counted.
  ++FAsking;
  auto* reply = new QDBusPendingCallWatcher(FBus.asyncCall(get), this);
  emit StateChanged();
  // The generation is taken now, so an answer from a watcher since replaced is dropped without
  // touching the counter the new watcher reset.
  connect(reply, &QDBusPendingCallWatcher::finished, this, [this, reply, generation = FGeneration] {
    reply->deleteLater();
    if (generation != FGeneration) return;
    --FAsking;
    const QDBusPendingReply<QDBusVariant> value = *reply;
    // A watcher that cannot say has a host: it has just taken the item.
    FHost = value.isError() || value.value().variant().toBool();
    emit StateChanged();
  });
}

}  // namespace

std::unique_ptr<TStatusNotifierItem> TStatusNotifierItem::Make(const QString& title,
                                                               const QIcon& icon, QMenu* menu,
                                                               const QString& connectionName) {
  // An empty connection name means the session bus, otherwise a connection the caller opened under
  // that name; with no connected bus there is no item, and TJvTrayIcon falls back to Qt's icon.
  QDBusConnection bus =
      connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
  if (!bus.isConnected()) return nullptr;
  RegisterTypes();
  return std::make_unique<TDBusStatusNotifierItem>(bus, title, icon, menu);
}

}  // namespace selvora

#include "StatusNotifierItem.moc"
