#include "Servicos.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>

#include <random>
#include <thread>

#ifdef _WIN32
#include <QAbstractNativeEventFilter>

#include <windows.h>

#include <array>

#include "platform/privilege.h"
#else
#include <unistd.h>

#include <csignal>
#endif

#include "platform/network_watch.h"
#include "sntp/IdSNTP.h"

namespace selvora {
namespace {

// The helper's report is one short line.
constexpr qint64 kLongestReport = 4096;

TSyncResult HelperFailed(std::string text) {
  TSyncResult result;
  result.Kind = TSyncResult::TKind::Exception;
  result.Text = std::move(text);
  return result;
}

#ifdef _WIN32
class TEndSession final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    const auto* msg = static_cast<const MSG*>(message);
    if (type == "windows_generic_MSG" && msg->message == WM_ENDSESSION && msg->wParam)
      ExitProcess(0);
    return false;
  }
};
#else
extern "C" void EndSession(int) { _exit(0); }
#endif

}  // namespace

void EndWithTheSession(QCoreApplication& app) {
#ifdef _WIN32
  static TEndSession filter;
  app.installNativeEventFilter(&filter);
#else
  (void)app;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) std::signal(sig, EndSession);
#endif
}

QString TituloAplicacao(const std::string& exeName) {
  QString name = QFileInfo(QString::fromStdString(exeName)).fileName();
  name = name.left(name.indexOf('.'));  // the whole name when it has no dot
  return name.left(1) + name.mid(1).toLower();
}

QString ClockHelperPath(const QString& exePath) {
  const QString folder = QFileInfo(exePath).absolutePath();
  for (const QString& candidate : {QDir::cleanPath(folder + "/../libexec/selvora/selvora-ajuste"),
                                   folder + "/selvora-ajuste"}) {
    const QFileInfo file(candidate);
    if (file.isFile() && file.isExecutable()) return file.canonicalFilePath();
  }
  return {};
}

TSyncResult RunClockHelper(const QString& helper, int server, TLocalClock& clock,
                           std::chrono::milliseconds limit) {
  if (helper.isEmpty()) return HelperFailed("the clock helper selvora-ajuste is missing");
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardInputFile(QProcess::nullDevice());
  // The helper waits on the network, not on this process: the wait blocks
  // this thread as the exchange itself would.
  process.start(helper, {QString::number(server)}, QIODevice::ReadOnly);
  if (!process.waitForStarted(static_cast<int>(limit.count()))) {
    return HelperFailed("the clock helper did not start: " + process.errorString().toStdString());
  }
  if (!process.waitForFinished(static_cast<int>(limit.count()))) {
    process.kill();
    process.waitForFinished(-1);
    return HelperFailed("the clock helper did not finish in time");
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    return HelperFailed("the clock helper failed");
  }
  const QByteArray report = process.read(kLongestReport);
  const std::optional<TSyncResult> result = ParseSyncResult(
      std::string_view(report.constData(), static_cast<std::size_t>(report.size())));
  if (!result) return HelperFailed("the clock helper's report is unreadable");
  if (result->Kind == TSyncResult::TKind::Set) clock.SteppedElsewhere(result->Step);
  return *result;
}

TServicos TServicos::Padrao(const TTestSeams& seams) {
  TServicos servicos;
  servicos.ProcessMessages = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  servicos.Sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  servicos.Formatos = MakeSystemRegionalFormats();
  servicos.ExeName = QCoreApplication::applicationFilePath().toStdString();
  servicos.ShowMessage = [exe = servicos.ExeName](const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, TituloAplicacao(exe), text, QMessageBox::Ok);
    box.exec();
  };
  // Every copy draws its own delays: the copies of one time zone spread
  // their synchronisations of a new date instead of asking together.
  servicos.DrawDelay =
      [engine = std::mt19937(std::random_device{}())](std::chrono::seconds most) mutable {
        std::uniform_int_distribution<std::chrono::seconds::rep> delay(0, most.count());
        return std::chrono::seconds{delay(engine)};
      };
  servicos.Relogio = seams.ClockSink.empty() ? MakeSystemClock() : MakeClockSink(seams.ClockSink);
#ifdef _WIN32
  // Without elevation the window may not set the clock: the clock service
  // does, and without one the setting is refused ("Sem permissão").
  if (!MaySetClock()) servicos.Relogio = MakeRefusingClock(std::move(servicos.Relogio));
#endif
  if (seams.Servers) {
    servicos.Primario = seams.Servers->first;
    servicos.Secundario = seams.Servers->second;
  }
  servicos.NovoSNTP = [clock = servicos.Relogio] {
    return std::make_unique<TIdSNTP>(nullptr, clock);
  };
  // Each change reaches the window on its own thread, never after it is
  // gone: the watch ends before the window does.
  servicos.WatchNetwork = [](QObject* receiver,
                             std::function<void()> changed) -> std::shared_ptr<void> {
    return std::shared_ptr<TNetworkWatch>(MakeNetworkWatch([receiver, changed] {
      QMetaObject::invokeMethod(receiver, changed, Qt::QueuedConnection);
    }));
  };
  servicos.SleptTime = [] { return selvora::SleptTime(); };
#ifdef _WIN32
  // The clock service asks the server itself and sets the clock. A copy run
  // outside the installation, with no service, does both here.
  servicos.Sincroniza = [clock = servicos.Relogio,
                         servers = std::array{servicos.Primario, servicos.Secundario}](
                            int server, const TServidor&) {
    if (std::optional<TSyncResult> answer = AskClockService(server, *clock)) return *answer;
    return SynchroniseClock(servers, static_cast<std::size_t>(server - 1), *clock);
  };
#else
  // The window holds no right to set the clock; the helper does, and asks
  // the server itself.
  servicos.Sincroniza = [helper = ClockHelperPath(QCoreApplication::applicationFilePath()),
                         clock = servicos.Relogio](int server, const TServidor&) {
    return RunClockHelper(helper, server, *clock);
  };
#endif
  return servicos;
}

}  // namespace selvora
