#include "JvAppInstances.h"

#include "InstanceRequest.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <memory>
#include <vector>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace selvora {
namespace {

constexpr int kWaitMs = 20000;  // only reached when something is broken
#if defined(_WIN32)
const QString kExe = QStringLiteral(".exe");
#else
const QString kExe;
#endif

// One run of the probe program, with its stdout collected line by line.
class TProbe {
 public:
  explicit TProbe(const QStringList& args, const QString& program = QStringLiteral(INSTANCE_PROBE),
                  const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    FProcess.setProgram(program);
    FProcess.setProcessEnvironment(env);
    FProcess.setArguments(args);
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess.start();
  }
  ~TProbe() {
    if (FProcess.state() != QProcess::NotRunning) {
      FProcess.kill();
      FProcess.waitForFinished(kWaitMs);
    }
  }

  QStringList Lines() {
    FOutput += FProcess.readAllStandardOutput();
    // Line ends as the probe's C runtime writes them (CRLF on Windows).
    return QString::fromUtf8(FOutput)
        .remove(QLatin1Char('\r'))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  // Waits until the output holds `count` lines equal to (or, for a prefix
  // ending in a blank, starting with) `line`.
  bool WaitFor(const QString& line, int count = 1) {
    QDeadlineTimer deadline(kWaitMs);
    while (true) {
      int found = 0;
      for (const auto& l : Lines()) {
        if (l == line || (line.endsWith(QLatin1Char(' ')) && l.startsWith(line))) ++found;
      }
      if (found >= count) return true;
      if (deadline.hasExpired() || FProcess.state() == QProcess::NotRunning) {
        Lines();
        return false;
      }
      FProcess.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
  }
  // Ends normally with exit code 0.
  bool Finishes() {
    if (!FProcess.waitForFinished(kWaitMs) && FProcess.state() != QProcess::NotRunning)
      return false;
    Lines();
    return FProcess.exitStatus() == QProcess::NormalExit && FProcess.exitCode() == 0;
  }
  void Kill() {
    FProcess.kill();  // SIGKILL: nothing of the program runs any more
    FProcess.waitForFinished(kWaitMs);
  }
  void Confirm() {
    FProcess.write("ok\n");
    FProcess.waitForBytesWritten(kWaitMs);
  }
  std::string Dump() { return Lines().join(QLatin1Char(',')).toStdString(); }

 private:
  QProcess FProcess;
  QByteArray FOutput;
};

class JvAppInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDir.isValid()); }

  // Arguments for a probe taking part under this test's key and folder.
  QStringList Args(QStringList extra = {}) const {
    return QStringList{QStringLiteral("--key"), FKey, QStringLiteral("--folder"), FDir.path()} +
           extra;
  }
  static QStringList Stay() { return {QStringLiteral("--stay-ms"), QStringLiteral("60000")}; }

  QTemporaryDir FDir;
  QString FKey = QUuid::createUuid().toString();
};

TEST_F(JvAppInstancesTest, SecondStartIsRejectedAndReachesTheFirst) {
  TProbe first(Args(Stay()));
  ASSERT_TRUE(first.WaitFor(QStringLiteral("first"))) << first.Dump();

  TProbe second(
      Args({QStringLiteral("--confirm"), QStringLiteral("one"), QStringLiteral("two words")}));
  ASSERT_TRUE(second.WaitFor(QStringLiteral("rejected"))) << second.Dump();
  // The message box is up: nothing has been sent yet.
  EXPECT_FALSE(first.Lines().contains(QStringLiteral("activate")));
  second.Confirm();
  ASSERT_TRUE(second.Finishes()) << second.Dump();
  EXPECT_EQ(second.Lines(), (QStringList{QStringLiteral("rejected"), QStringLiteral("done")}));

  ASSERT_TRUE(first.WaitFor(QStringLiteral("cmdline "))) << first.Dump();
  const QString cmdLine =
      QStringLiteral("cmdline ") +
      Args({QStringLiteral("--confirm"), QStringLiteral("one"), QStringLiteral("two words")})
          .join(QLatin1Char('|'));
  EXPECT_EQ(first.Lines(),
            (QStringList{QStringLiteral("first"), QStringLiteral("activate"), cmdLine}));
}

TEST_F(JvAppInstancesTest, SimultaneousStartsLeaveExactlyOne) {
  constexpr int kStarts = 10;
  std::vector<std::unique_ptr<TProbe>> probes;
  for (int i = 0; i < kStarts; ++i) probes.push_back(std::make_unique<TProbe>(Args(Stay())));

  TProbe* running = nullptr;
  int rejected = 0;
  for (auto& p : probes) {
    ASSERT_TRUE(p->WaitFor(QStringLiteral("first")) || p->WaitFor(QStringLiteral("done")))
        << p->Dump();
    if (p->Lines().contains(QStringLiteral("first"))) {
      EXPECT_EQ(running, nullptr) << "two instances run";
      running = p.get();
    } else {
      EXPECT_TRUE(p->Finishes()) << p->Dump();
      ++rejected;
    }
  }
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(rejected, kStarts - 1);
  EXPECT_TRUE(running->WaitFor(QStringLiteral("activate"), kStarts - 1)) << running->Dump();
}

TEST_F(JvAppInstancesTest, DifferentKeysRunSideBySide) {
  TProbe first(Args(Stay()));
  ASSERT_TRUE(first.WaitFor(QStringLiteral("first")));
  FKey = QUuid::createUuid().toString();
  TProbe other(Args(Stay()));
  EXPECT_TRUE(other.WaitFor(QStringLiteral("first"))) << other.Dump();
}

// The real key: copies of the executable in different folders are different
// programs; another name for the same file (a link; on Windows, the path
// spelt in other letter case) is the same program.
TEST_F(JvAppInstancesTest, DefaultKeyFollowsTheExecutableFile) {
  const QString copyA = FDir.filePath(QStringLiteral("a/probe") + kExe);
  const QString copyB = FDir.filePath(QStringLiteral("b/probe") + kExe);
  ASSERT_TRUE(QDir().mkpath(FDir.filePath(QStringLiteral("a"))));
  ASSERT_TRUE(QDir().mkpath(FDir.filePath(QStringLiteral("b"))));
  ASSERT_TRUE(QFile::copy(QStringLiteral(INSTANCE_PROBE), copyA));
  ASSERT_TRUE(QFile::copy(QStringLiteral(INSTANCE_PROBE), copyB));
#if defined(_WIN32)
  const QString linkA = FDir.filePath(QStringLiteral("A/PROBE") + kExe);
#else
  const QString linkA = FDir.filePath(QStringLiteral("c/probe"));
  ASSERT_TRUE(QDir().mkpath(FDir.filePath(QStringLiteral("c"))));
  ASSERT_TRUE(QFile::link(copyA, linkA));
#endif
  const QStringList args{QStringLiteral("--folder"), FDir.path(), QStringLiteral("--stay-ms"),
                         QStringLiteral("60000")};

  TProbe a(args, copyA);
  ASSERT_TRUE(a.WaitFor(QStringLiteral("first"))) << a.Dump();
  TProbe b(args, copyB);
  EXPECT_TRUE(b.WaitFor(QStringLiteral("first"))) << b.Dump();
  TProbe again(args, copyA);
  EXPECT_TRUE(again.WaitFor(QStringLiteral("done"))) << again.Dump();
  TProbe viaLink(args, linkA);
  EXPECT_TRUE(viaLink.WaitFor(QStringLiteral("done"))) << viaLink.Dump();
  EXPECT_TRUE(a.WaitFor(QStringLiteral("activate"), 2)) << a.Dump();
}

// The rule is the system's, not the environment's: starts of one file whose
// runtime folder, temporary folder and session variables differ (or are
// missing) are still instances of each other, met in a folder of the user's
// own (POSIX) or the session's namespace (Windows).
TEST_F(JvAppInstancesTest, EnvironmentDoesNotSplitTheRule) {
#if defined(_WIN32)
  const QStringList variables{QStringLiteral("TEMP"), QStringLiteral("TMP"),
                              QStringLiteral("LOCALAPPDATA"), QStringLiteral("SESSIONNAME")};
#else
  const QStringList variables{QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("TMPDIR"),
                              QStringLiteral("XDG_SESSION_ID")};
#endif
  const QString exe = FDir.filePath(QStringLiteral("env/probe") + kExe);
  ASSERT_TRUE(QDir().mkpath(FDir.filePath(QStringLiteral("env"))));
  ASSERT_TRUE(QFile::copy(QStringLiteral(INSTANCE_PROBE), exe));
  auto environment = [this, &variables](const QString& tag) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString folder = FDir.filePath(tag);
    QDir().mkpath(folder);
    for (const QString& name : variables) {
      if (tag.isEmpty()) {
        env.remove(name);
      } else {
        env.insert(name, folder);
      }
    }
    return env;
  };

  TProbe first(Stay(), exe, environment(QStringLiteral("a")));
  ASSERT_TRUE(first.WaitFor(QStringLiteral("first"))) << first.Dump();
  TProbe other({}, exe, environment(QStringLiteral("b")));
  EXPECT_TRUE(other.Finishes()) << other.Dump();
  EXPECT_EQ(other.Lines(), (QStringList{QStringLiteral("rejected"), QStringLiteral("done")}));
  TProbe bare({}, exe, environment(QString()));
  EXPECT_TRUE(bare.Finishes()) << bare.Dump();
  EXPECT_EQ(bare.Lines(), (QStringList{QStringLiteral("rejected"), QStringLiteral("done")}));
  EXPECT_TRUE(first.WaitFor(QStringLiteral("activate"), 2)) << first.Dump();

#if !defined(_WIN32)
  struct stat folder {};
  const QByteArray shared = QFile::encodeName(TJvAppInstances::DefaultFolder());
  ASSERT_EQ(::lstat(shared.constData(), &folder), 0) << shared.constData();
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_EQ(folder.st_mode & 022, 0u) << "others may write to " << shared.constData();
#endif
}

TEST_F(JvAppInstancesTest, KilledInstanceLeavesNothingStale) {
  TProbe first(Args(Stay()));
  ASSERT_TRUE(first.WaitFor(QStringLiteral("first")));
  first.Kill();  // its lock file and socket file stay behind

  TProbe next(Args(Stay()));
  ASSERT_TRUE(next.WaitFor(QStringLiteral("first"))) << next.Dump();
  TProbe surplus(Args());
  EXPECT_TRUE(surplus.Finishes());
  EXPECT_EQ(surplus.Lines(), (QStringList{QStringLiteral("rejected"), QStringLiteral("done")}));
  EXPECT_TRUE(next.WaitFor(QStringLiteral("activate"))) << next.Dump();
}

// The running instance answers only when it dispatches events; the surplus
// process waits for it.
TEST_F(JvAppInstancesTest, SurplusWaitsForABusyInstance) {
  TProbe first(Args({QStringLiteral("--block-ms"), QStringLiteral("300"),
                     QStringLiteral("--stay-ms"), QStringLiteral("60000")}));
  ASSERT_TRUE(first.WaitFor(QStringLiteral("first")));
  TProbe surplus(Args());
  EXPECT_TRUE(surplus.Finishes());
  EXPECT_TRUE(first.WaitFor(QStringLiteral("activate"))) << first.Dump();
}

// A slot's lock held the way another process would hold it.
#if defined(_WIN32)
class TForeignLock {
 public:
  explicit TForeignLock(const QString& name)
      : FMutex(CreateMutexW(nullptr, TRUE, reinterpret_cast<LPCWSTR>(name.utf16()))) {
    FLocked = FMutex && GetLastError() != ERROR_ALREADY_EXISTS;
  }
  ~TForeignLock() { Release(); }
  bool Locked() const { return FLocked; }
  void Release() {
    if (FMutex) {
      if (FLocked) ReleaseMutex(FMutex);
      CloseHandle(FMutex);
    }
    FMutex = nullptr;
  }

 private:
  HANDLE FMutex;
  bool FLocked = false;
};
#else
class TForeignLock {
 public:
  explicit TForeignLock(const QString& path)
      : FFd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0600)) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    FLocked = FFd >= 0 && ::fcntl(FFd, F_SETLK, &fl) == 0;
  }
  ~TForeignLock() { Release(); }
  bool Locked() const { return FLocked; }
  void Release() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
  bool FLocked = false;
};
#endif

// A surplus process that starts while the first instance holds its lock but
// does not listen yet keeps trying, and reaches it once it listens.
TEST_F(JvAppInstancesTest, SurplusReachesAnInstanceThatListensLate) {
  TJvAppInstances instances;
  instances.SetKey(FKey);
  instances.SetFolder(FDir.path());
  auto lock = std::make_unique<TForeignLock>(instances.LockName(0));
  ASSERT_TRUE(lock->Locked());

  TProbe surplus(Args({QStringLiteral("late")}));
  ASSERT_TRUE(surplus.WaitFor(QStringLiteral("rejected")));
  // Let its first attempts find the slot locked and unreachable: released at
  // once, the lock would often be free at its very first look, and a free
  // slot rightly ends the attempts.
  QThread::msleep(100);
  lock.reset();  // "starting up" ends: this process becomes the instance
  ASSERT_TRUE(instances.Check());

  bool activated = false;
  QStringList cmdLine;
  QObject::connect(&instances, &TJvAppInstances::ActivateRequested, [&] { activated = true; });
  QObject::connect(&instances, &TJvAppInstances::CmdLineReceived,
                   [&](const QStringList& c) { cmdLine = c; });
  QDeadlineTimer deadline(kWaitMs);
  while (cmdLine.isEmpty() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_TRUE(activated);
  EXPECT_EQ(cmdLine.mid(1), Args({QStringLiteral("late")}));
  EXPECT_TRUE(surplus.Finishes());
}

// An instance that never listens is given up on silently.
TEST_F(JvAppInstancesTest, SurplusGivesUpOnASilentInstance) {
  TJvAppInstances instances;
  instances.SetKey(FKey);
  instances.SetFolder(FDir.path());
  TForeignLock lock(instances.LockName(0));
  ASSERT_TRUE(lock.Locked());
  TProbe surplus(Args({QStringLiteral("--connect-timeout-ms"), QStringLiteral("100")}));
  EXPECT_TRUE(surplus.Finishes());
  EXPECT_EQ(surplus.Lines(), (QStringList{QStringLiteral("rejected"), QStringLiteral("done")}));
}

// Bytes from a process that is not one of ours end their connection without
// an answer, and the instance goes on serving its own.
TEST_F(JvAppInstancesTest, ForeignBytesAreDroppedAndTheInstanceGoesOn) {
  TJvAppInstances instances;
  instances.SetKey(FKey);
  instances.SetFolder(FDir.path());
  ASSERT_TRUE(instances.Check());
  int activations = 0;
  QObject::connect(&instances, &TJvAppInstances::ActivateRequested, [&] { ++activations; });

  // Sends the bytes and pumps events until the instance answers or drops the
  // connection; gives what it answered.
  auto send = [&](const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(instances.ServerName(0));
    EXPECT_TRUE(socket.waitForConnected(kWaitMs));
    socket.write(bytes);
    socket.flush();
    QDeadlineTimer deadline(kWaitMs);
    while (socket.bytesAvailable() == 0 && socket.state() == QLocalSocket::ConnectedState &&
           !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    EXPECT_FALSE(deadline.hasExpired());
    return socket.readAll();
  };
  const QByteArray foreign[] = {
      QByteArray("GET / HTTP/1.0\r\n\r\n"),  // a length of about 1.2 GB
      // A command line of 0xFFFFFFFF strings, once reserved in full.
      QByteArray::fromHex("0000000d534c564903ffffffff00000000"),
      QByteArray::fromHex("00000009534c564803000000000000"),  // another magic number
  };
  for (const QByteArray& bytes : foreign) {
    EXPECT_EQ(send(bytes), QByteArray()) << bytes.toHex().toStdString();
    EXPECT_EQ(activations, 0);
  }
  EXPECT_EQ(send(EncodeInstanceRequest({TInstanceRequest::kActivate, {}})), QByteArray("\x06"));
  EXPECT_EQ(activations, 1);
}

TEST_F(JvAppInstancesTest, InstanceCounts) {
  TJvAppInstances a, b, c, d, e;
  for (auto* i : {&a, &b, &c, &d, &e}) {
    i->SetKey(FKey);
    i->SetFolder(FDir.path());
  }
  ASSERT_TRUE(a.Check());
  b.SetActive(false);
  EXPECT_TRUE(b.Check());
  c.SetMaxInstances(0);
  EXPECT_TRUE(c.Check());
  // Two allowed: the second slot is free, then none is. (Nothing is sent:
  // the instances live in this very thread.)
  d.SetMaxInstances(2);
  EXPECT_TRUE(d.Check());
  e.SetMaxInstances(2);
  e.SetAutoActivate(false);
  e.SetSendCmdLine(false);
  EXPECT_FALSE(e.Check());
  EXPECT_FALSE(e.Check());
}

}  // namespace
}  // namespace selvora
