// The single-instance component: at most MaxInstances running processes of
// one executable file per user session. A surplus process hands its command
// line to the running instance, asks it to come forward, and ends.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace selvora {

class TInstanceLock;

// How it works: per instance slot, a lock that dies with its process (so a
// killed instance leaves nothing stale behind) and a local server on which
// the slot's owner listens. The first process to lock a slot is an instance;
// a process that finds every slot locked is surplus. On POSIX systems the
// instances of one key share a folder holding each slot's lock file (an
// advisory lock) and socket; on Windows the lock is a named mutex in the
// session's namespace and the server a named pipe.
//
// The running instance answers on its socket whenever the thread that called
// Check() dispatches events (QCoreApplication::processEvents or the event
// loop); a surplus process waits for that answer up to ReplyTimeout.
class TJvAppInstances : public QObject {
  Q_OBJECT

 public:
  explicit TJvAppInstances(QObject* parent = nullptr);
  ~TJvAppInstances() override;

  // Inactive: Check() lets every process run and does nothing else.
  bool Active() const { return FActive; }
  void SetActive(bool value) { FActive = value; }
  // Number of processes that may run at once; 0 or less means no limit.
  int MaxInstances() const { return FMaxInstances; }
  void SetMaxInstances(int value) { FMaxInstances = value; }
  // A surplus process asks the first instance to come to the foreground.
  bool AutoActivate() const { return FAutoActivate; }
  void SetAutoActivate(bool value) { FAutoActivate = value; }
  // A surplus process sends its command line to the running instances.
  bool SendCmdLine() const { return FSendCmdLine; }
  void SetSendCmdLine(bool value) { FSendCmdLine = value; }

  // What makes processes instances of each other: by default DefaultKey().
  const QString& Key() const { return FKey; }
  void SetKey(const QString& key) { FKey = key; }
  // Where the lock files and sockets live: by default DefaultFolder(); empty:
  // nowhere, every process runs. (Windows: a name that sets these instances
  // apart from those of another folder.)
  const QString& Folder() const { return FFolder; }
  void SetFolder(const QString& folder) { FFolder = folder; }
  // How long a surplus process keeps trying to reach an instance that has not
  // started listening yet, and how long it waits for the instance's answer.
  // After either it gives up silently.
  std::chrono::milliseconds ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(std::chrono::milliseconds value) { FConnectTimeout = value; }
  std::chrono::milliseconds ReplyTimeout() const { return FReplyTimeout; }
  void SetReplyTimeout(std::chrono::milliseconds value) { FReplyTimeout = value; }

  // Enters this process. True: it may run, and from now on answers surplus
  // processes. False: it is surplus; Rejected has been emitted (and its
  // handlers have returned), the first instance has been asked to come
  // forward (AutoActivate) and has been sent the command line (SendCmdLine);
  // the caller should end the process. Later calls return the first result.
  // When the shared folder cannot be used the process runs (true).
  bool Check();

  // The canonical path of the executable (without regard to case on
  // Windows), the user and the login session.
  static QString DefaultKey();
  // The user's own folder, found from the user id, never from the
  // environment: /run/user/<uid> where the login manager made it, else
  // /tmp/selvora-<uid> (made with mode 0700). Empty when neither is a folder
  // of this user alone; Check() then lets the process run.
  // (Windows: "Local", the session's namespace of kernel objects.)
  static QString DefaultFolder();

  // The lock of an instance slot (0 = first): a file path, or on Windows a
  // mutex name; and the slot's local server name.
  QString LockName(int slot) const;
  QString ServerName(int slot) const;

 signals:
  // In a surplus process, during Check(), before anything is sent. A handler
  // may run a modal dialog: Check() waits for it.
  void Rejected();
  // In the running instance: a surplus process asks it to come forward.
  void ActivateRequested();
  // In the running instance: a surplus process's command line (its
  // QCoreApplication::arguments(), the program first).
  void CmdLineReceived(const QStringList& cmdLine);

 private:
  void Listen(int slot);
  void ServeConnection(QLocalSocket* socket);
  bool Deliver(int slot, bool activate, bool sendCmdLine);
  QString BaseName() const;

  bool FActive = true;
  int FMaxInstances = 1;
  bool FAutoActivate = true;
  bool FSendCmdLine = true;
  QString FKey;
  QString FFolder;
  std::chrono::milliseconds FConnectTimeout{5000};
  std::chrono::milliseconds FReplyTimeout{15000};

  bool FChecked = false;
  bool FResult = true;
  std::unique_ptr<TInstanceLock> FLock;
  QLocalServer* FServer = nullptr;
};

}  // namespace selvora
