#include "JvAppInstances.h"

#include "InstanceRequest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace selvora {

// --- The slot lock ---------------------------------------------------------

enum class TLockResult { Acquired, HeldByOther, Failed };

#if defined(Q_OS_UNIX)

// A write lock over the whole lock file, released by the kernel when the
// process ends however it ends. Open-file-description locks where available
// (they belong to this one descriptor); classic record locks otherwise, which
// is safe because a process opens the lock file of a slot only once.
#if defined(F_OFD_SETLK)
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kGetLock = F_OFD_GETLK;
#else
constexpr int kSetLock = F_SETLK;
constexpr int kGetLock = F_GETLK;
#endif

class TInstanceLock {
 public:
  TInstanceLock() = default;
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;
  ~TInstanceLock() { Unlock(); }

  TLockResult TryLock(const QString& path) {
    Unlock();
    const int fd = Open(path);
    if (fd < 0) return TLockResult::Failed;
    struct flock fl = WholeFile(F_WRLCK);
    if (::fcntl(fd, kSetLock, &fl) == 0) {
      FFd = fd;
      return TLockResult::Acquired;
    }
    const int err = errno;
    ::close(fd);
    return err == EAGAIN || err == EACCES ? TLockResult::HeldByOther : TLockResult::Failed;
  }

  void Unlock() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  // Whether another process holds the lock, asked without taking it.
  static bool HeldByOther(const QString& path) {
    const int fd = Open(path);
    if (fd < 0) return false;
    struct flock fl = WholeFile(F_WRLCK);
    const bool held = ::fcntl(fd, kGetLock, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
  }

 private:
  static int Open(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  }
  static struct flock WholeFile(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;
    return fl;
  }

  int FFd = -1;
};

#elif defined(Q_OS_WIN)

// A named mutex in the session's namespace ("Local\\…"). Its owner is the
// thread that took it; when the process ends however it ends, Windows
// releases it (a later taker sees it abandoned, which is as good as free).
// A mutex lets its owning thread take it again, so the names this process
// holds are also kept in a list of its own: a second lock of one name within
// the process is refused, as another process's would be.
class TInstanceLock {
 public:
  TInstanceLock() = default;
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;
  ~TInstanceLock() { Unlock(); }

  TLockResult TryLock(const QString& name) {
    Unlock();
    if (HeldHere().contains(name)) return TLockResult::HeldByOther;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
    if (!mutex) return TLockResult::Failed;
    switch (WaitForSingleObject(mutex, 0)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:
        FMutex = mutex;
        FName = name;
        HeldHere().insert(name);
        return TLockResult::Acquired;
      case WAIT_TIMEOUT:
        CloseHandle(mutex);
        return TLockResult::HeldByOther;
      default:
        CloseHandle(mutex);
        return TLockResult::Failed;
    }
  }

  void Unlock() {
    if (!FMutex) return;
    HeldHere().remove(FName);
    ReleaseMutex(FMutex);
    CloseHandle(FMutex);
    FMutex = nullptr;
  }

  // Whether another process holds the mutex, asked by taking it for a moment.
  static bool HeldByOther(const QString& name) {
    if (HeldHere().contains(name)) return true;
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
    if (!mutex) return false;  // nobody has it open: nobody holds it
    const DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return wait == WAIT_TIMEOUT;
  }

 private:
  // Only the thread that runs the event loop takes and releases locks.
  static QSet<QString>& HeldHere() {
    static QSet<QString> names;
    return names;
  }

  HANDLE FMutex = nullptr;
  QString FName;
};

#endif

// --- The conversation ------------------------------------------------------
//
// A surplus process connects to an instance's server and sends one request
// (InstanceRequest.h). The instance answers with one byte once it has handled
// the request.

namespace {

constexpr char kAnswer = '\x06';
constexpr int kIdleConnectionMs = 30000;

#if defined(Q_OS_UNIX)
// The login session as the system knows it, never as the environment says:
// the kernel's audit session (set at login, kept through su and sudo), else
// the login manager's session scope in the process's control group.
QString SessionIdentity() {
  QFile audit(QStringLiteral("/proc/self/sessionid"));
  if (audit.open(QIODevice::ReadOnly)) {
    const QByteArray id = audit.readAll().trimmed();
    if (!id.isEmpty() && id != "4294967295") return QStringLiteral("audit:") + id;
  }
  QFile cgroup(QStringLiteral("/proc/self/cgroup"));
  if (cgroup.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : cgroup.readAll().split('\n')) {
      const int start = line.lastIndexOf("/session-");
      const int end = line.indexOf(".scope", start);
      if (start >= 0 && end > start)
        return QStringLiteral("logind:") + line.mid(start + 9, end - start - 9);
    }
  }
  return {};
}

// A folder of this user alone: a real folder (no link), owned by the user,
// that nobody else may write to.
bool PrivateFolder(const QByteArray& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
#endif

}  // namespace

// --- The component ---------------------------------------------------------

TJvAppInstances::TJvAppInstances(QObject* parent)
    : QObject(parent), FKey(DefaultKey()), FFolder(DefaultFolder()) {}

TJvAppInstances::~TJvAppInstances() {
  // The server first: closing it removes its socket file, which must not
  // happen after the next instance has taken the lock and listens there.
  if (FServer) {
    FServer->close();
    delete FServer;
    FServer = nullptr;
  }
  FLock.reset();
}

QString TJvAppInstances::DefaultKey() {
  const QString exe = QCoreApplication::applicationFilePath();
  QString path = QFileInfo(exe).canonicalFilePath();
  if (path.isEmpty()) path = exe;
#if defined(Q_OS_WIN)
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return path.toLower() + QStringLiteral("\nsession:") + QString::number(session);
#elif defined(Q_OS_UNIX)
  return path + QStringLiteral("\nuid:") + QString::number(::geteuid()) + QLatin1Char('\n') +
         SessionIdentity();
#else
  return path;
#endif
}

QString TJvAppInstances::DefaultFolder() {
#if defined(Q_OS_UNIX)
  // Found from the user id alone, so that no environment moves it.
  const uid_t uid = ::geteuid();
  const QByteArray runtime = "/run/user/" + QByteArray::number(uid);
  if (PrivateFolder(runtime, uid)) return QString::fromLocal8Bit(runtime);
  const QByteArray own = "/tmp/selvora-" + QByteArray::number(uid);
  ::mkdir(own.constData(), 0700);  // fails harmlessly when it exists
  if (PrivateFolder(own, uid)) return QString::fromLocal8Bit(own);
  return {};  // taken by someone else: the process runs unguarded
#else
  // Not a folder: the session's namespace of kernel objects, the same for
  // every process of the logon whatever its environment.
  return QStringLiteral("Local");
#endif
}

QString TJvAppInstances::BaseName() const {
  QByteArray name = FKey.toUtf8();
#if defined(Q_OS_WIN)
  // Kernel objects and pipes have no folders: the folder joins the name.
  name += '\n' + FFolder.toUtf8();
#endif
  const QByteArray hash = QCryptographicHash::hash(name, QCryptographicHash::Sha256);
  return QStringLiteral("selvora-") + QString::fromLatin1(hash.toHex().left(24));
}

QString TJvAppInstances::LockName(int slot) const {
#if defined(Q_OS_WIN)
  return QStringLiteral("Local\\") + BaseName() + QLatin1Char('.') + QString::number(slot);
#else
  return QDir(FFolder).filePath(BaseName() + QLatin1Char('.') + QString::number(slot) +
                                QStringLiteral(".lock"));
#endif
}

QString TJvAppInstances::ServerName(int slot) const {
  const QString name = BaseName() + QLatin1Char('.') + QString::number(slot);
#if defined(Q_OS_UNIX)
  // A socket path must fit sockaddr_un (108 bytes on Linux).
  const QString path = QDir(FFolder).filePath(name + QStringLiteral(".sock"));
  if (QFile::encodeName(path).size() < 100) return path;
  return QDir(QDir::tempPath()).filePath(name + QStringLiteral(".sock"));
#else
  return name;
#endif
}

bool TJvAppInstances::Check() {
  if (FChecked) return FResult;
  FChecked = true;
  FResult = true;
  if (!FActive || FMaxInstances <= 0 || FFolder.isEmpty()) return FResult;

#if !defined(Q_OS_WIN)
  QDir().mkpath(FFolder);
#endif
  FLock = std::make_unique<TInstanceLock>();
  for (int slot = 0; slot < FMaxInstances; ++slot) {
    switch (FLock->TryLock(LockName(slot))) {
      case TLockResult::Acquired:
        Listen(slot);
        return FResult;
      case TLockResult::Failed:
        FLock.reset();  // the shared folder is unusable: run unguarded
        return FResult;
      case TLockResult::HeldByOther:
        break;
    }
  }
  FLock.reset();

  FResult = false;
  emit Rejected();
#if defined(Q_OS_WIN)
  // Let the running instance take the foreground, which Windows otherwise
  // reserves for the process the user started last.
  AllowSetForegroundWindow(ASFW_ANY);
#endif
  for (int slot = 0; slot < FMaxInstances; ++slot) {
    const bool activate = FAutoActivate && slot == 0;
    if (activate || FSendCmdLine) Deliver(slot, activate, FSendCmdLine);
  }
  return FResult;
}

void TJvAppInstances::Listen(int slot) {
  const QString name = ServerName(slot);
  FServer = new QLocalServer;
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  connect(FServer, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) ServeConnection(socket);
  });
  if (FServer->listen(name)) return;
  // A socket left behind by an instance that was killed: holding the slot's
  // lock makes it ours to remove.
  QLocalServer::removeServer(name);
  if (!FServer->listen(name)) {
    delete FServer;  // the process runs, but cannot be reached
    FServer = nullptr;
  }
}

void TJvAppInstances::ServeConnection(QLocalSocket* socket) {
  socket->setParent(FServer);
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(kIdleConnectionMs, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (socket->property("answered").toBool()) {
      socket->readAll();
      return;
    }
    const qint64 available = std::min<qint64>(socket->bytesAvailable(), 4 + kMaxRequestPayload);
    const TInstanceRequestReading reading = ReadInstanceRequest(socket->peek(available));
    if (reading.State == TInstanceRequestReading::Incomplete) return;
    if (reading.State == TInstanceRequestReading::Invalid) {
      socket->abort();
      return;
    }
    socket->skip(reading.FrameSize);
    socket->setProperty("answered", true);
    if (reading.Request.Flags & TInstanceRequest::kActivate) emit ActivateRequested();
    if (reading.Request.Flags & TInstanceRequest::kCmdLine)
      emit CmdLineReceived(reading.Request.CmdLine);
    socket->write(&kAnswer, 1);
    socket->flush();
  });
}

bool TJvAppInstances::Deliver(int slot, bool activate, bool sendCmdLine) {
  const QString name = ServerName(slot);
  const QString lock = LockName(slot);
  QDeadlineTimer connectDeadline(FConnectTimeout);
  QLocalSocket socket;
  // The instance may hold its lock but not listen yet: try again until it
  // does, it ends, or the time is up.
  while (true) {
    socket.connectToServer(name);
    if (socket.waitForConnected(static_cast<int>(connectDeadline.remainingTime()))) break;
    socket.abort();
    if (connectDeadline.hasExpired() || !TInstanceLock::HeldByOther(lock)) return false;
    QThread::msleep(20);
  }
  TInstanceRequest request;
  if (activate) request.Flags |= TInstanceRequest::kActivate;
  if (sendCmdLine) {
    request.Flags |= TInstanceRequest::kCmdLine;
    request.CmdLine = QCoreApplication::arguments();
  }
  socket.write(EncodeInstanceRequest(request));
  QDeadlineTimer replyDeadline(FReplyTimeout);
  while (socket.bytesAvailable() < 1) {
    if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() < 1) return false;
    if (replyDeadline.hasExpired()) return false;
    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, replyDeadline.remainingTime())));
  }
  char answer = 0;
  socket.getChar(&answer);
  socket.disconnectFromServer();
  return answer == kAnswer;
}

}  // namespace selvora
