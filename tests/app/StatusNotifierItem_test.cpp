// The StatusNotifierItem on a private bus of the test's own: what a host
// reads of it (properties, their D-Bus types, introspection, the dbusmenu
// layout), what its calls do, and its registration with the watchers that
// come, go and replace each other. The watcher is a fake in this process.
#include "StatusNotifierItem.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "JvTrayIcon.h"

// The program's pictures live in a static library: register them by hand.
static void RegisterPictures() { Q_INIT_RESOURCE(app); }

namespace selvora {
namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// org.kde.StatusNotifierWatcher as a panel runs it: takes items, says
// whether a host shows them.
class TFakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)
  Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)

 public:
  bool Host = true;
  QStringList Registrations;  // every call, in order

  bool IsStatusNotifierHostRegistered() const { return Host; }
  QStringList RegisteredStatusNotifierItems() const { return Registrations; }
  int ProtocolVersion() const { return 0; }

 public slots:
  Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service) {
    Registrations.append(service);
  }
  Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString&) {}

 signals:
  Q_SCRIPTABLE void StatusNotifierHostRegistered();
  Q_SCRIPTABLE void StatusNotifierHostUnregistered();
};

// Counts the D-Bus signals it is connected to.
class TSignalCounter : public QObject {
  Q_OBJECT
 public:
  int Count = 0;
 public slots:
  void Seen() { ++Count; }
};

bool WaitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 5000); }

// A private bus: dbus-daemon with a socket in a folder of the test's own.
class PrivateBus : public ::testing::Test {
 public:
  void SetUp() override {
    RegisterPictures();
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(folder.isValid());
    FDaemon.start(daemon, {"--session", "--nofork", "--print-address=1",
                           "--address=unix:path=" + folder.filePath("bus")});
    ASSERT_TRUE(FDaemon.waitForReadyRead(5000)) << "dbus-daemon did not start";
    address = QString::fromUtf8(FDaemon.readLine()).trimmed();
    bus = Connect("item");
    ASSERT_TRUE(bus.isConnected());
    host = Connect("host");
    ASSERT_TRUE(host.isConnected());
  }

  void TearDown() override {
    item.reset();
    for (const QString& name : FConnections) QDBusConnection::disconnectFromBus(name);
    FDaemon.terminate();
    FDaemon.waitForFinished(5000);
  }

  QDBusConnection Connect(const QString& name) {
    FConnections.append(name);
    return QDBusConnection::connectToBus(address, name);
  }

  // A watcher on a connection of its own; it lets a later one take the name.
  TFakeWatcher* StartWatcher(const QString& name, bool replace = false) {
    QDBusConnection connection = Connect(name);
    auto* watcher = new TFakeWatcher;
    FWatchers.emplace_back(watcher);
    EXPECT_TRUE(connection.registerObject(
        "/StatusNotifierWatcher", watcher,
        QDBusConnection::ExportScriptableContents | QDBusConnection::ExportAllProperties));
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        connection.interface()->registerService(
            kWatcher,
            replace ? QDBusConnectionInterface::ReplaceExistingService
                    : QDBusConnectionInterface::DontQueueService,
            QDBusConnectionInterface::AllowReplacement);
    EXPECT_EQ(reply.value(), QDBusConnectionInterface::ServiceRegistered);
    return watcher;
  }
  void StopWatcher(const QString& name) {
    FConnections.removeAll(name);
    QDBusConnection::disconnectFromBus(name);
  }

  void MakeItem() {
    menu.addAction("Mostrar");
    menu.addSeparator();
    menu.addAction("Fechar");
    item = TStatusNotifierItem::Make("Selvora", QIcon(":/app/tray.ico"), &menu, "item");
    ASSERT_NE(item, nullptr);
  }

  // A call from the host's side, answered while this thread waits.
  QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(item->Service(), path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = host.asyncCall(message);
    EXPECT_TRUE(WaitFor([&] { return pending.isFinished(); })) << method.toStdString();
    return pending.reply();
  }
  QVariant Property(const QString& path, const QString& interface, const QString& name) {
    const QDBusMessage reply =
        Call(path, "org.freedesktop.DBus.Properties", "Get", {interface, name});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }
  QVariant ItemProperty(const QString& name) {
    return Property("/StatusNotifierItem", kItemInterface, name);
  }

  QTemporaryDir folder;
  QString address;
  QDBusConnection bus{QString()};
  QDBusConnection host{QString()};
  QMenu menu;
  std::unique_ptr<TStatusNotifierItem> item;

 private:
  QProcess FDaemon;
  QStringList FConnections;
  std::vector<std::unique_ptr<TFakeWatcher>> FWatchers;
};

struct TPicture {
  int Width, Height;
  QByteArray Pixels;
};

QList<TPicture> ReadPictures(const QDBusArgument& arg) {
  QList<TPicture> pictures;
  arg.beginArray();
  while (!arg.atEnd()) {
    TPicture picture;
    arg.beginStructure();
    arg >> picture.Width >> picture.Height >> picture.Pixels;
    arg.endStructure();
    pictures.append(picture);
  }
  arg.endArray();
  return pictures;
}

struct TMenuEntry {
  int Id;
  QVariantMap Properties;
  QList<TMenuEntry> Children;
};

TMenuEntry ReadLayout(const QDBusArgument& arg) {
  TMenuEntry entry;
  arg.beginStructure();
  arg >> entry.Id >> entry.Properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    entry.Children.append(ReadLayout(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return entry;
}

using StatusNotifierItem = PrivateBus;

// What a host reads: the properties with the types of the interface, the
// picture in network byte order, the tooltip, and introspection data that
// lists every property (hosts and Qt's own check read it).
TEST_F(StatusNotifierItem, HostReadsTitlePictureAndToolTip) {
  MakeItem();
  EXPECT_EQ(ItemProperty("Title").toString(), "Selvora");
  EXPECT_EQ(ItemProperty("Category").toString(), "ApplicationStatus");
  EXPECT_EQ(ItemProperty("Status").toString(), "Active");
  EXPECT_FALSE(ItemProperty("ItemIsMenu").toBool());
  EXPECT_EQ(ItemProperty("Menu").value<QDBusObjectPath>().path(), "/MenuBar");

  const QDBusArgument pixmap = ItemProperty("IconPixmap").value<QDBusArgument>();
  EXPECT_EQ(pixmap.currentSignature(), "a(iiay)");
  const QList<TPicture> pictures = ReadPictures(pixmap);
  ASSERT_EQ(pictures.size(), 1);
  EXPECT_EQ(pictures[0].Width, 32);
  EXPECT_EQ(pictures[0].Height, 32);
  ASSERT_EQ(pictures[0].Pixels.size(), 32 * 32 * 4);
  const QImage expected =
      QIcon(":/app/tray.ico").pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
  for (const QPoint at : {QPoint(0, 0), QPoint(16, 16), QPoint(31, 5)}) {
    const auto* bytes =
        reinterpret_cast<const uchar*>(pictures[0].Pixels.constData()) + (at.y() * 32 + at.x()) * 4;
    const QRgb pixel = expected.pixel(at);
    EXPECT_EQ(bytes[0], qAlpha(pixel));
    EXPECT_EQ(bytes[1], qRed(pixel));
    EXPECT_EQ(bytes[2], qGreen(pixel));
    EXPECT_EQ(bytes[3], qBlue(pixel));
  }

  TSignalCounter newToolTip;
  ASSERT_TRUE(host.connect(item->Service(), "/StatusNotifierItem", kItemInterface, "NewToolTip",
                           &newToolTip, SLOT(Seen())));
  item->SetToolTip("Selvora", "O que estou fazendo: Parado\n01/01/2025 - 00:00:00");
  EXPECT_TRUE(WaitFor([&] { return newToolTip.Count == 1; })) << "no NewToolTip";
  item->SetToolTip("Selvora", "O que estou fazendo: Parado\n01/01/2025 - 00:00:00");
  const QDBusArgument tip = ItemProperty("ToolTip").value<QDBusArgument>();
  EXPECT_EQ(tip.currentSignature(), "(sa(iiay)ss)");
  QString icon, title, text;
  tip.beginStructure();
  tip >> icon;
  ReadPictures(tip);
  tip >> title >> text;
  tip.endStructure();
  EXPECT_EQ(title, "Selvora");
  EXPECT_EQ(text, "O que estou fazendo: Parado\n01/01/2025 - 00:00:00");
  EXPECT_EQ(newToolTip.Count, 1) << "NewToolTip for a tooltip that did not change";

  const QString xml =
      Call("/StatusNotifierItem", "org.freedesktop.DBus.Introspectable", "Introspect")
          .arguments()
          .value(0)
          .toString();
  for (const char* property :
       {"name=\"Title\" type=\"s\"", "name=\"IconPixmap\" type=\"a(iiay)\"",
        "name=\"ToolTip\" type=\"(sa(iiay)ss)\"", "name=\"Menu\" type=\"o\""}) {
    EXPECT_TRUE(xml.contains(property)) << property;
  }
}

// The menu as the host draws it, and what its entries and the icon's
// clicks do.
TEST_F(StatusNotifierItem, MenuEntriesAndClicksReachTheProgram) {
  MakeItem();
  const QList<QAction*> actions = menu.actions();
  int mostrar = 0, fechar = 0, activated = 0;
  QPoint contextAt;
  QObject::connect(actions[0], &QAction::triggered, [&] { ++mostrar; });
  QObject::connect(actions[2], &QAction::triggered, [&] { ++fechar; });
  QObject::connect(item.get(), &TStatusNotifierItem::Activated, [&] { ++activated; });
  QObject::connect(item.get(), &TStatusNotifierItem::ContextMenuRequested,
                   [&](QPoint at) { contextAt = at; });

  const QDBusMessage layout = Call("/MenuBar", kMenuInterface, "GetLayout", {0, -1, QStringList()});
  ASSERT_EQ(layout.arguments().size(), 2);
  const uint revision = layout.arguments()[0].toUInt();
  const TMenuEntry root = ReadLayout(layout.arguments()[1].value<QDBusArgument>());
  EXPECT_EQ(root.Id, 0);
  EXPECT_EQ(root.Properties.value("children-display").toString(), "submenu");
  ASSERT_EQ(root.Children.size(), 3);
  EXPECT_EQ(root.Children[0].Properties.value("label").toString(), "Mostrar");
  EXPECT_EQ(root.Children[1].Properties.value("type").toString(), "separator");
  EXPECT_EQ(root.Children[2].Properties.value("label").toString(), "Fechar");
  EXPECT_EQ(Property("/MenuBar", kMenuInterface, "Version").toUInt(), 3u);

  // Entries by their ids: "Mostrar", the separator (nothing), "Fechar".
  for (const TMenuEntry& entry : root.Children) {
    Call("/MenuBar", kMenuInterface, "Event",
         {entry.Id, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u});
  }
  EXPECT_TRUE(WaitFor([&] { return mostrar == 1 && fechar == 1; }));
  EXPECT_FALSE(Call("/MenuBar", kMenuInterface, "AboutToShow", {0}).arguments().value(0).toBool());

  // The left click shows the window; the right one (hosts without dbusmenu)
  // asks for the menu at its place.
  Call("/StatusNotifierItem", kItemInterface, "Activate", {10, 20});
  Call("/StatusNotifierItem", kItemInterface, "ContextMenu", {30, 40});
  EXPECT_TRUE(WaitFor([&] { return activated == 1 && contextAt == QPoint(30, 40); }));
  EXPECT_EQ(mostrar, 1);

  // An entry that changes gives a new revision.
  actions[0]->setEnabled(false);
  const QDBusMessage changed =
      Call("/MenuBar", kMenuInterface, "GetLayout", {0, -1, QStringList{"enabled"}});
  EXPECT_GT(changed.arguments()[0].toUInt(), revision);
  EXPECT_FALSE(ReadLayout(changed.arguments()[1].value<QDBusArgument>())
                   .Children[0]
                   .Properties.value("enabled")
                   .toBool());
  Call("/MenuBar", kMenuInterface, "Event",
       {1, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u});
  QCoreApplication::processEvents();
  EXPECT_EQ(mostrar, 1) << "a disabled entry was triggered";
}

// Mnemonics become dbusmenu's: & to _, && to &, _ doubled.
TEST_F(StatusNotifierItem, LabelsTakeTheMenusMnemonics) {
  const std::pair<const char*, const char*> labels[] = {
      {"&Abrir", "_Abrir"}, {"A && B", "A & B"}, {"um_dois", "um__dois"}};
  for (const auto& [text, label] : labels) menu.addAction(text);
  item = TStatusNotifierItem::Make("Selvora", QIcon(":/app/tray.ico"), &menu, "item");
  ASSERT_NE(item, nullptr);
  const QDBusMessage layout =
      Call("/MenuBar", kMenuInterface, "GetLayout", {0, 1, QStringList{"label"}});
  const TMenuEntry root = ReadLayout(layout.arguments().value(1).value<QDBusArgument>());
  ASSERT_EQ(root.Children.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(root.Children[i].Properties.value("label").toString(), labels[i].second);
  }
}

// The window's menu dies before the tray icon (it was made first): the item
// then has an empty menu.
TEST_F(StatusNotifierItem, OutlivesItsMenu) {
  auto* first = new QMenu;
  first->addAction("Mostrar");
  first->addAction("Fechar");
  item = TStatusNotifierItem::Make("Selvora", QIcon(":/app/tray.ico"), first, "item");
  ASSERT_NE(item, nullptr);
  delete first;
  const QDBusMessage layout = Call("/MenuBar", kMenuInterface, "GetLayout", {0, -1, QStringList()});
  EXPECT_TRUE(ReadLayout(layout.arguments().value(1).value<QDBusArgument>()).Children.isEmpty());
}

// The item registers with each watcher that takes the name: one there
// before it, one that comes later, one that comes back, one that replaces
// another; it is shown only while the watcher says a host is there.
TEST_F(StatusNotifierItem, RegistersWithEveryWatcherThatComes) {
  MakeItem();
  EXPECT_FALSE(item->WatcherPresent());
  EXPECT_FALSE(item->Shown());

  TFakeWatcher* first = StartWatcher("watcher1");
  ASSERT_TRUE(WaitFor([&] { return item->Shown(); })) << "not registered with a later watcher";
  EXPECT_EQ(first->Registrations, QStringList{item->Service()});
  EXPECT_TRUE(item->Service().startsWith("org.kde.StatusNotifierItem-"));
  EXPECT_EQ(bus.interface()->serviceOwner(item->Service()).value(), bus.baseService());

  // The host goes and comes back; the watcher says so.
  first->Host = false;
  emit first->StatusNotifierHostUnregistered();
  ASSERT_TRUE(WaitFor([&] { return !item->Shown(); })) << "shown without a host";
  EXPECT_TRUE(item->WatcherPresent());
  first->Host = true;
  emit first->StatusNotifierHostRegistered();
  ASSERT_TRUE(WaitFor([&] { return item->Shown(); }));

  // The watcher ends (a panel restarts), and comes back.
  StopWatcher("watcher1");
  ASSERT_TRUE(WaitFor([&] { return !item->WatcherPresent() && !item->Shown(); }));
  TFakeWatcher* second = StartWatcher("watcher2");
  ASSERT_TRUE(WaitFor([&] { return item->Shown(); })) << "not registered with a new watcher";
  EXPECT_EQ(second->Registrations, QStringList{item->Service()});

  // Another watcher takes the name over.
  TFakeWatcher* third = StartWatcher("watcher3", true);
  ASSERT_TRUE(WaitFor([&] { return third->Registrations.size() == 1; }))
      << "not registered with the watcher that took over";
  EXPECT_TRUE(WaitFor([&] { return item->Shown(); }));
  EXPECT_EQ(second->Registrations.size(), 1);
}

// The tray icon component over the item: in the tray while a watcher with a
// host has the item; the tooltip goes to the item; the item's left click
// asks for the window.
TEST_F(StatusNotifierItem, TrayIconIsTheItemWhileAWatcherHasIt) {
  menu.addAction("Mostrar");
  TJvTrayIcon tray("Selvora", QIcon(":/app/tray.ico"), &menu, nullptr, "item");
  EXPECT_EQ(tray.Item(), nullptr) << "on the bus before activation";
  tray.SetActive(true);
  ASSERT_NE(tray.Item(), nullptr);
  EXPECT_FALSE(tray.InTray());
  StartWatcher("watcher1");
  ASSERT_TRUE(WaitFor([&] { return tray.InTray(); }));

  int shows = 0;
  QObject::connect(&tray, &TJvTrayIcon::ShowRequested, [&] { ++shows; });
  QDBusMessage activate = QDBusMessage::createMethodCall(
      tray.Item()->Service(), "/StatusNotifierItem", kItemInterface, "Activate");
  activate << 0 << 0;
  host.asyncCall(activate);
  EXPECT_TRUE(WaitFor([&] { return shows == 1; }));

  StopWatcher("watcher1");
  ASSERT_TRUE(WaitFor([&] { return !tray.InTray(); }));
  const QString service = tray.Item()->Service();
  tray.SetActive(false);
  EXPECT_EQ(tray.Item(), nullptr);
  EXPECT_FALSE(bus.interface()->isServiceRegistered(service).value()) << "left on the bus";
}

}  // namespace
}  // namespace selvora

#include "StatusNotifierItem_test.moc"
