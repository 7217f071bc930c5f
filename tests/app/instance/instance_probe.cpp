// A stand-in program for the single-instance tests. It enters itself with
// TJvAppInstances and reports on stdout, one line each:
//   "first"           it may run (then it stays for --stay-ms, dispatching events)
//   "rejected"        from the Rejected handler
//   "done"            after a rejected Check() has returned
//   "activate"        an activation request arrived
//   "cmdline a|b|c"   a command line arrived (the program's path left out)
// Options: --key K, --folder F (default: the component's own), --stay-ms N,
// --block-ms N (block the thread after Check, as a busy start-up does),
// --connect-timeout-ms N, --confirm (the Rejected handler waits for a line on
// stdin, as a modal message box waits for OK). Other arguments are just part
// of the command line.
#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "JvAppInstances.h"

namespace {

void Say(const QString& line) { std::cout << line.toStdString() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  selvora::TJvAppInstances instances;
  int stayMs = 0;
  int blockMs = 0;
  bool confirm = false;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == QLatin1String("--key") && hasValue) {
      instances.SetKey(args[++i]);
    } else if (a == QLatin1String("--folder") && hasValue) {
      instances.SetFolder(args[++i]);
    } else if (a == QLatin1String("--stay-ms") && hasValue) {
      stayMs = args[++i].toInt();
    } else if (a == QLatin1String("--block-ms") && hasValue) {
      blockMs = args[++i].toInt();
    } else if (a == QLatin1String("--connect-timeout-ms") && hasValue) {
      instances.SetConnectTimeout(std::chrono::milliseconds(args[++i].toInt()));
    } else if (a == QLatin1String("--confirm")) {
      confirm = true;
    }
  }
  QObject::connect(&instances, &selvora::TJvAppInstances::Rejected, [confirm] {
    Say(QStringLiteral("rejected"));
    if (confirm) {
      std::string ok;
      std::getline(std::cin, ok);
    }
  });
  QObject::connect(&instances, &selvora::TJvAppInstances::ActivateRequested,
                   [] { Say(QStringLiteral("activate")); });
  QObject::connect(&instances, &selvora::TJvAppInstances::CmdLineReceived,
                   [](const QStringList& cmdLine) {
                     Say(QStringLiteral("cmdline ") + cmdLine.mid(1).join(QLatin1Char('|')));
                   });
  if (!instances.Check()) {
    Say(QStringLiteral("done"));
    return 0;
  }
  Say(QStringLiteral("first"));
  if (blockMs > 0) QThread::msleep(static_cast<unsigned long>(blockMs));
  QTimer::singleShot(stayMs, &app, &QCoreApplication::quit);
  return app.exec();
}
