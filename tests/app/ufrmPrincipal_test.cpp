// The main window in-process: the synchronisation cycle, its schedule and
// the shell, with a fake clock, fake pauses, a fake network and recorded
// clock settings. Nothing waits and nothing touches the real clock.
#include "ufrmPrincipal.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSystemTrayIcon>

#include <QTemporaryDir>
#include <QTimerEvent>
#include <QUuid>
#include "JvTrayIcon.h"

#include <filesystem>
#include <fstream>
#include <set>

#include "JvAppInstances.h"
#include "Util.h"
#include "platform/inifile.h"
#include "platform/regional.h"
#include "sntp/fake_transport.h"
#include "support/dates.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "ufrmsplashCR.h"

namespace selvora {
namespace {

using testing::TFakeUdpNetwork;

using testing::TFakeClock;

// The settings file after a real close at (40, 30), in the system's line ends.
#if defined(_WIN32)
constexpr const char* kSavedPosition = "[Position]\r\ntop=30\r\nleft=40\r\n";
#else
constexpr const char* kSavedPosition = "[Position]\ntop=30\nleft=40\n";
#endif

// Day/month/year and 24-hour formats; the date order can be switched.
class TFakeFormats final : public TRegionalFormats {
 public:
  bool MonthFirst = false;
  std::string Separator = ".";

  std::string ShortDate(TDateTime d) override {
    const TSystemTime t = *DecodeDateTime(d);
    char text[32];
    std::snprintf(text, sizeof text, "%02u/%02u/%04u", MonthFirst ? t.wMonth : t.wDay,
                  MonthFirst ? t.wDay : t.wMonth, unsigned{t.wYear});
    return text;
  }
  std::string LongTime(TDateTime d) override {
    const TSystemTime t = *DecodeDateTime(d);
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{t.wHour}, unsigned{t.wMinute},
                  unsigned{t.wSecond});
    return text;
  }
  std::string ThousandSeparator() override { return Separator; }
};

using testing::At;
using testing::LocalMs;

class MainWindow : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    clock->Ms = LocalMs(2024, 12, 31, 23, 59, 0);
    AnswerWithOffset(3600250);
  }

  // Builds the window; start-up is left to the test.
  TfrmPrincipal& Window() {
    if (!window) {
      TServicos s;
      s.ProcessMessages = [this] {
        ++dispatches;
        if (onDispatch) onDispatch();
      };
      s.Sleep = [this](std::chrono::milliseconds ms) {
        pauses.push_back(window->lblStatus->text().toStdString());
        clock->Ms += ms.count();
        monotonicMs += ms.count();
      };
      s.Monotonic = [this] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonicMs));
      };
      if (watchNetwork) {
        s.WatchNetwork = [this](QObject*, std::function<void()> changed) {
          ++subscriptions;
          networkChanged = std::move(changed);
          return std::make_shared<int>(0);
        };
        s.SleptTime = [this] { return slept; };
      }
      s.NovoSNTP = [this] {
        if (sntpFailure) throw std::runtime_error("no client");
        return std::make_unique<TIdSNTP>(network->MakeTransport(), clock);
      };
      s.ShowMessage = [this](const QString& text) {
        messages.push_back(text.toStdString());
        if (whileBoxOpen) whileBoxOpen();
      };
      s.Relogio = clock;
      s.NotBefore = 0.0;  // the tests' dates lie before the release
      s.Sincroniza = sincroniza;
      s.DrawDelay = drawDelay;
      s.Formatos = formats;
      s.ExeName = dir.filePath("Selvora").toStdString();
#ifdef _WIN32
      // Beside the executable, as on Linux: the user's profile is one for
      // every test that runs at once.
      s.SettingsFolderFor = [](const std::string& exeFolder) { return exeFolder; };
#endif
      s.TrayIcon = trayIcon;
      s.SingleInstance = singleInstance;
      window = std::make_unique<TfrmPrincipal>(std::move(s));
    }
    return *window;
  }

  // The server's clock runs offsetMs ahead of the local one.
  void AnswerWithOffset(std::int64_t offsetMs) {
    network->ReplyWith([this, offsetMs](const std::vector<std::uint8_t>& request) {
      return testing::MakeNtpReply(request, FromMilliseconds(clock->Ms + offsetMs));
    });
  }
  void NoNetwork() { network->FailWith(EIdSocketError("unreachable", 101)); }

  std::string Status() { return window->lblStatus->text().toStdString(); }

  QTemporaryDir dir;
  std::shared_ptr<TFakeClock> clock = std::make_shared<TFakeClock>();
  std::shared_ptr<TFakeFormats> formats = std::make_shared<TFakeFormats>();
  std::shared_ptr<TFakeUdpNetwork> network = std::make_shared<TFakeUdpNetwork>();
  std::vector<std::string> pauses;  // the status text at each pause
  std::vector<std::string> messages;
  std::function<TSyncResult(int, const TServidor&)> sincroniza;  // empty: in this process
  // The delay before a new date's synchronisation; empty: none.
  std::function<std::chrono::seconds(std::chrono::seconds)> drawDelay;
  std::function<void()> onDispatch;
  // The network watch and the sleep, faked.
  bool watchNetwork = false;
  int subscriptions = 0;
  std::function<void()> networkChanged;
  std::chrono::nanoseconds slept{0};
  std::int64_t monotonicMs = 0;
  std::function<void()> whileBoxOpen;  // runs inside each message box
  int dispatches = 0;
  bool trayIcon = false;
  bool singleInstance = false;
  bool sntpFailure = false;
  std::unique_ptr<TfrmPrincipal> window;
};

const std::string kConectando = "O que estou fazendo: Conectando ";
const std::string kFinalizando = "O que estou fazendo: Finalizando";
const std::string kParado = "O que estou fazendo: Parado";
const std::string kErro = "O que estou fazendo: Ocorreu um erro";
const std::string kSemInternet = "O que estou fazendo: Sem internet";

// --- The synchronisation cycle ---------------------------------------------

TEST_F(MainWindow, SuccessfulSynchronisationStepsThroughItsPhasesAndSetsTheClock) {
  TfrmPrincipal& w = Window();
  w.btnAjustarAgoraClick();

  EXPECT_EQ(pauses, (std::vector<std::string>{kConectando + "pool.ntp.br",
                                              kConectando + "pool.ntp.br", kFinalizando, kParado}));
  EXPECT_EQ(dispatches, 4);
  EXPECT_EQ(network->Requests.at(0).Host, "pool.ntp.br");
  EXPECT_EQ(network->Requests.at(0).Port, 123);
  // A step of an hour: the other server confirms it in the same exchange.
  ASSERT_EQ(network->Requests.size(), 2u);
  EXPECT_EQ(network->Requests.at(1).Host, "time.nist.gov");
  EXPECT_EQ(w.FCount, 2);
  EXPECT_EQ(w.FHost, "pool.ntp.br");
  EXPECT_EQ(w.FWID, widParado);
  EXPECT_FALSE(w.FBusy);
  EXPECT_EQ(w.FMaxErrors, 0);
  EXPECT_EQ(Status(), kParado);

  // The clock is set as the reply arrives (after the two Conectando pauses,
  // before Finalizando and Parado) to the local clock then plus the
  // offset; lbl1 shows the reply's time.
  ASSERT_EQ(clock->Sets.size(), 1u);
  const std::int64_t expected = LocalMs(2024, 12, 31, 23, 59, 0) + 1000 + 3600250;
  EXPECT_EQ(ToMilliseconds(*EncodeDateTime(clock->Sets[0])), expected);
  EXPECT_EQ(w.FNow, "01/01/2025");
  EXPECT_EQ(w.lbl1->text().toStdString(), "01/01/2025 - 00:59:01");
}

// Elsewhere (the clock helper, on Linux): what it reports maps onto the same
// phases, texts and counts as an exchange and a setting in this process.
TEST_F(MainWindow, TheHelpersReportsMapOntoTheCycle) {
  using TKind = TSyncResult::TKind;
  const std::vector<std::string> answered = {kConectando + "pool.ntp.br",
                                             kConectando + "pool.ntp.br", kFinalizando, kParado};
  const std::vector<std::string> unanswered = {kConectando + "pool.ntp.br",
                                               kConectando + "pool.ntp.br", kErro, kErro};
  const std::string untouched = "Ainda não atualizado";
  struct TCase {
    TKind Kind;
    std::vector<std::string> Pauses;
    std::string Status;
    int Errors;
    std::string Lbl1;
    std::vector<std::string> Messages;
  };
  const TCase cases[] = {
      {TKind::Set, answered, kParado, 0, "01/01/2025 - 00:59:01", {}},
      {TKind::Refused, answered, "O que estou fazendo: Sem permissão", 1, untouched, {}},
      {TKind::Failed, answered, kParado, 0, untouched, {"Erro"}},
      {TKind::NoReply, unanswered, kSemInternet, 1, untouched, {}},
      {TKind::Exception, unanswered, kSemInternet, 1, untouched, {}},
      // A large step the other server did not confirm: as an exchange that raised.
      {TKind::Unconfirmed, unanswered, kSemInternet, 1, untouched, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    window.reset();
    pauses.clear();
    messages.clear();
    std::vector<std::pair<int, std::string>> asked;
    sincroniza = [&](int n, const TServidor& servidor) {
      asked.emplace_back(n, servidor.Host);
      TSyncResult r;
      r.Kind = c.Kind;
      if (r.HasStep()) r.Reply = At(2025, 1, 1, 0, 59, 1, 250);
      return r;
    };
    TfrmPrincipal& w = Window();
    w.btnAjustarAgoraClick();
    EXPECT_EQ(pauses, c.Pauses);
    EXPECT_EQ(Status(), c.Status);
    EXPECT_EQ(w.FMaxErrors, c.Errors);
    EXPECT_EQ(w.lbl1->text().toStdString(), c.Lbl1);
    EXPECT_EQ(w.FNow, c.Kind == TKind::Set ? "01/01/2025" : "");
    EXPECT_EQ(messages, c.Messages);
    EXPECT_EQ(w.FWID, widParado);
    EXPECT_FALSE(w.FBusy);
    w.btnAjustarAgoraClick();
    EXPECT_EQ(asked,
              (std::vector<std::pair<int, std::string>>{{1, "pool.ntp.br"}, {2, "time.nist.gov"}}));
    EXPECT_TRUE(network->Requests.empty());  // nothing asked in this process
    EXPECT_TRUE(clock->Sets.empty());
  }
}

TEST_F(MainWindow, ServersAlternateWhateverTheOutcome) {
  TfrmPrincipal& w = Window();
  NoNetwork();
  w.btnAjustarAgoraClick();  // fails at the first server
  EXPECT_EQ(w.FCount, 2);

  AnswerWithOffset(0);
  pauses.clear();
  w.btnAjustarAgoraClick();
  EXPECT_EQ(pauses.at(0), kConectando + "pool.ntp.br");
  EXPECT_EQ(pauses.at(1), kConectando + "time.nist.gov");
  EXPECT_EQ(w.FCount, 1);
  EXPECT_EQ(w.FHost, "time.nist.gov");
  EXPECT_EQ(network->Requests.back().Host, "time.nist.gov");
}

// An exception, no reply within the wait, and a rejected reply all end the
// same way: the error twice, then "Sem internet", one more failure counted,
// and the clock, lbl1 and FNow untouched.
TEST_F(MainWindow, FailedFetchesLeaveTheClockAlone) {
  const std::vector<std::pair<const char*, std::function<void(MainWindow&)>>> cases = {
      {"exception", [](MainWindow& t) { t.NoNetwork(); }},
      {"timeout", [](MainWindow& t) { t.network->Silence(); }},
      {"rejected",
       [](MainWindow& t) {
         t.network->ReplyWith([&t](const std::vector<std::uint8_t>& request) {
           testing::TNtpReplyFields f;
           f.Leap = 3;
           f.Transmit = testing::ExactNtpTimestamp(t.clock->Now());
           return testing::MakeNtpReply(request, f);
         });
       }},
      {"unconfirmed",  // twenty years ahead, and the other server right
       [](MainWindow& t) {
         t.network->ReplyWith([&t](const std::vector<std::uint8_t>& request) {
           const bool far = t.network->Requests.back().Host == "pool.ntp.br";
           return testing::MakeNtpReply(
               request, FromMilliseconds(t.clock->Ms + (far ? 631151999999 : 0)));
         });
       }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    window.reset();
    pauses.clear();
    clock->Sets.clear();
    TfrmPrincipal& w = Window();
    arrange(*this);
    w.btnAjustarAgoraClick();
    EXPECT_EQ(pauses, (std::vector<std::string>{kConectando + "pool.ntp.br",
                                                kConectando + "pool.ntp.br", kErro, kErro}));
    EXPECT_EQ(Status(), kSemInternet);
    EXPECT_EQ(w.FMaxErrors, 1);
    EXPECT_TRUE(clock->Sets.empty());
    EXPECT_EQ(w.lbl1->text().toStdString(), "Ainda não atualizado");
    EXPECT_EQ(w.FNow, "");
    EXPECT_EQ(w.FWID, widParado);
    EXPECT_FALSE(w.FBusy);
  }
}

TEST_F(MainWindow, RefusedClockIsReportedAndCounted) {
  TfrmPrincipal& w = Window();
  clock->Refuse = true;
  w.btnAjustarAgoraClick();
  EXPECT_EQ(clock->Sets.size(), 1u);
  EXPECT_EQ(Status(), "O que estou fazendo: Sem permissão");
  EXPECT_EQ(w.FMaxErrors, 1);
  EXPECT_EQ(w.FNow, "");
  EXPECT_EQ(w.lbl1->text().toStdString(), "Ainda não atualizado");
  EXPECT_FALSE(w.FBusy);
}

TEST_F(MainWindow, FetchThatBreaksDoesNotStopLaterSynchronisations) {
  TfrmPrincipal& w = Window();
  sntpFailure = true;
  w.btnAjustarAgoraClick();
  EXPECT_EQ(w.FWID, widParado);
  EXPECT_FALSE(w.FBusy);
  EXPECT_TRUE(clock->Sets.empty());

  sntpFailure = false;
  w.btnAjustarAgoraClick();
  EXPECT_EQ(clock->Sets.size(), 1u);
}

TEST_F(MainWindow, RequestsDuringASynchronisationCostNothing) {
  AnswerWithOffset(250);  // near the clock: one request a synchronisation
  TfrmPrincipal& w = Window();
  std::vector<std::size_t> pausesSeen;
  onDispatch = [&] {
    const std::size_t before = pauses.size();
    w.btnAjustarAgoraClick();  // a click
    w.btnAjustarAgoraClick();  // the click handler as a timer calls it
    if (w.FWID != widParado) {
      EXPECT_EQ(w.ObterDataHoraInternet(), 0.0);  // a fetch inside the fetch
    }
    EXPECT_EQ(pauses.size(), before);
    pausesSeen.push_back(before);
  };
  w.btnAjustarAgoraClick();
  EXPECT_EQ(pausesSeen.size(), 4u);  // asked at every dispatch
  EXPECT_EQ(pauses.size(), 4u);
  EXPECT_EQ(network->Requests.size(), 1u);
  EXPECT_EQ(clock->Sets.size(), 1u);
}

TEST_F(MainWindow, FailureWhileSettingTheClockShowsErro) {
  TfrmPrincipal& w = Window();
  clock->Throw = true;
  w.btnAjustarAgoraClick();
  EXPECT_EQ(messages, std::vector<std::string>{"Erro"});
  EXPECT_EQ(w.FNow, "");
  EXPECT_FALSE(w.FBusy);
  EXPECT_EQ(w.FWID, widParado);
}

// Every status text a synchronisation shows, with either server's name, is
// measured in the window's font: none may run under the controls beside it
// ("Sobre" on its right above all).
TEST_F(MainWindow, StatusTextsLeaveTheControlsBesideThemUncovered) {
  TfrmPrincipal& w = Window();
  std::set<std::string> seen;
  auto measure = [&] {
    const std::string text = Status();
    if (!seen.insert(text).second) return;
    for (const QWidget* other : w.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (other == w.lblStatus || other->isHidden()) continue;
      EXPECT_FALSE(w.lblStatus->geometry().intersects(other->geometry()))
          << '"' << text << "\" (" << w.lblStatus->width() << " px wide) runs under "
          << other->objectName().toStdString();
    }
  };
  onDispatch = measure;
  const std::vector<std::function<void()>> outcomes = {
      [] {},                          // set: Parado
      [&] { network->Silence(); },    // no answer: Sem internet
      [&] { clock->Refuse = true; },  // Sem permissão
      [&] {
        clock->Refuse = false;
        NoNetwork();
      }};
  for (int server = 0; server < 2; ++server) {
    for (const auto& outcome : outcomes) {
      AnswerWithOffset(0);
      outcome();
      w.FCount = server + 1;
      w.btnAjustarAgoraClick();
      measure();
    }
  }
  EXPECT_EQ(seen.size(), 7u);  // both hosts, every phase, every ending
  EXPECT_TRUE(seen.count("O que estou fazendo: Sem permissão"));
}

// The icon is shown at start-up even when no tray exists yet (as here,
// offscreen), so that it docks once a tray appears.
TEST_F(MainWindow, TrayIconIsShownWithoutATray) {
  trayIcon = true;
  TfrmPrincipal& w = Window();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  w.FormCreate();
  EXPECT_TRUE(w.jvTrayIco1->isVisible());
}

// A surplus process runs nothing of the program, however long its message
// box stays open: the box lets every running timer of the window fire, as
// if a quarter of an hour had passed, and dispatches events.
TEST_F(MainWindow, RejectedProcessRunsNothingWhileItsMessageBoxIsOpen) {
  QTemporaryDir shared;
  ASSERT_TRUE(shared.isValid());
  TJvAppInstances running;
  running.SetKey(QUuid::createUuid().toString());
  running.SetFolder(shared.path());
  ASSERT_TRUE(running.Check());

  trayIcon = true;
  singleInstance = true;
  TfrmPrincipal& w = Window();
  w.jvAPPInstance1->SetKey(running.Key());
  w.jvAPPInstance1->SetFolder(shared.path());
  w.jvAPPInstance1->SetReplyTimeout(std::chrono::milliseconds{1});  // it lives in this thread
  int timersFired = 0;
  whileBoxOpen = [&] {
    for (QTimer* timer : w.findChildren<QTimer*>()) {
      if (!timer->isActive()) continue;
      QTimerEvent tick(timer->timerId());
      QCoreApplication::sendEvent(timer, &tick);
      ++timersFired;
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.jvTrayIco1->isVisible());
  };
  EXPECT_FALSE(w.jvAPPInstance1->Check());

  EXPECT_EQ(messages,
            std::vector<std::string>{"Já existe uma instância deste aplciativo sendo executada"});
  EXPECT_EQ(timersFired, 0);
  EXPECT_TRUE(network->Requests.empty());
  EXPECT_TRUE(clock->Sets.empty());
  EXPECT_FALSE(w.jvTrayIco1->isVisible());
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(QDir(dir.path()).isEmpty()) << "the rejected process wrote a file";
}

// --- The schedule ----------------------------------------------------------

// Delivers the ticks of both timers over the fake clock, the way the event
// loop does: at a dispatch, each timer whose time has come ticks once, however
// many of its periods passed while the thread was blocked.
class TTimerDriver {
 public:
  TTimerDriver(TfrmPrincipal& w, TFakeClock& clock) : FWindow(w), FClock(clock) {
    FNext1 = clock.Ms + 900000;
    FNext2 = clock.Ms + 1000;
  }
  void Dispatch() {
    if (FClock.Ms >= FNext1) {
      FNext1 = Next(FNext1, 900000);
      FWindow.Timer1Timer();
    }
    if (FClock.Ms >= FNext2) {
      FNext2 = Next(FNext2, 1000);
      FWindow.Timer2Timer();
    }
  }
  // Runs the loop until the clock reaches end.
  void RunUntil(std::int64_t end) {
    while (FClock.Ms < end) {
      FClock.Ms = std::max(FClock.Ms, std::min(FNext1, FNext2));
      Dispatch();
    }
  }

 private:
  std::int64_t Next(std::int64_t due, std::int64_t interval) const {
    while (due <= FClock.Ms) due += interval;
    return due;
  }
  TfrmPrincipal& FWindow;
  TFakeClock& FClock;
  std::int64_t FNext1, FNext2;
};

TEST_F(MainWindow, CounterRunsFromOneSecondToFifteenMinutesAndRoundAgain) {
  AnswerWithOffset(250);  // near the clock: one request a synchronisation
  TfrmPrincipal& w = Window();
  w.FNow = formats->ShortDate(clock->Now());  // nothing to synchronise
  w.Timer2Timer();
  EXPECT_EQ(w.lblProxima->text(), "00:00:01");
  for (int i = 2; i <= 900; ++i) w.Timer2Timer();
  EXPECT_EQ(w.lblProxima->text(), "00:15:00");
  w.Timer2Timer();
  EXPECT_EQ(w.lblProxima->text(), "00:00:01");
  w.Timer2Timer();
  w.Timer1Timer();  // restarts the count
  w.Timer2Timer();
  EXPECT_EQ(w.lblProxima->text(), "00:00:01");
  EXPECT_TRUE(network->Requests.size() == 1u);  // only Timer1's own
  EXPECT_EQ(w.lblAutoChange->text(), "AutoChange em:");
}

TEST_F(MainWindow, ChangeOfDateStartsOneSynchronisationAtTheNextTick) {
  TfrmPrincipal& w = Window();
  AnswerWithOffset(0);
  clock->Ms = LocalMs(2025, 3, 14, 23, 59, 59);
  w.FNow = "14/03/2025";
  w.Timer2Timer();
  EXPECT_TRUE(network->Requests.empty());
  EXPECT_EQ(w.lblAutoChange->text(), "AutoChange em:");

  clock->Ms += 1000;  // midnight
  w.Timer2Timer();
  EXPECT_EQ(network->Requests.size(), 1u);
  // The time of the tick, read before the synchronisation moved the clock.
  EXPECT_EQ(w.lblAutoChange->text(), "Auto change em: 00:00:00");
  EXPECT_EQ(w.FNow, "15/03/2025");

  w.Timer2Timer();  // today again equals FNow
  EXPECT_EQ(network->Requests.size(), 1u);

  formats->MonthFirst = true;  // the user changes the date format
  w.Timer2Timer();
  EXPECT_EQ(network->Requests.size(), 2u);
  EXPECT_EQ(w.FNow, "03/15/2025");
}

TEST_F(MainWindow, FailuresStopTimer2UntilTheNextFifteenMinuteTick) {
  TfrmPrincipal& w = Window();
  NoNetwork();
  w.btnAjustarAgoraClick();  // the start-up synchronisation fails
  ASSERT_EQ(w.FMaxErrors, 1);
  ASSERT_EQ(w.FNow, "");

  w.Timer2Timer();  // tries once more
  EXPECT_EQ(network->Requests.size(), 2u);
  EXPECT_EQ(w.FMaxErrors, 2);
  const QString autoChange = w.lblAutoChange->text();
  clock->Ms += 5000;
  w.Timer2Timer();  // gives up, but counts on
  EXPECT_EQ(network->Requests.size(), 2u);
  EXPECT_EQ(w.lblAutoChange->text(), autoChange);
  EXPECT_EQ(w.lblProxima->text(), "00:00:02");

  w.Timer1Timer();  // its own attempt fails, and still resets the count
  EXPECT_EQ(network->Requests.size(), 3u);
  EXPECT_EQ(w.FMaxErrors, 0);
  EXPECT_EQ(w.FTime, 0);
}

TEST_F(MainWindow, TicksDuringASynchronisationStartNothing) {
  AnswerWithOffset(250);  // near the clock: one request a synchronisation
  TfrmPrincipal& w = Window();
  w.FTime = 7;
  w.FMaxErrors = 1;
  int ticks = 0;
  onDispatch = [&] {
    if (ticks++ != 1) return;
    w.Timer2Timer();  // today differs from FNow: the label is rewritten
    EXPECT_EQ(w.lblAutoChange->text().toStdString(),
              "Auto change em: " + formats->LongTime(clock->Now()));
    w.Timer1Timer();  // resets both fields
    EXPECT_EQ(w.FTime, 0);
    EXPECT_EQ(w.FMaxErrors, 0);
  };
  w.btnAjustarAgoraClick();
  EXPECT_EQ(network->Requests.size(), 1u);
}

TEST_F(MainWindow, WithoutNetworkAtMostThreeQueriesPerFifteenMinutes) {
  for (const char* mode : {"exception", "silence"}) {
    SCOPED_TRACE(mode);
    window.reset();
    network = std::make_shared<TFakeUdpNetwork>();
    std::string(mode) == "exception" ? NoNetwork() : network->Silence();
    TfrmPrincipal& w = Window();
    const std::int64_t start = clock->Ms;
    std::vector<std::int64_t> queries;
    TTimerDriver driver(w, *clock);
    onDispatch = [&] {
      if (network->Requests.size() > queries.size()) queries.push_back(clock->Ms);
      driver.Dispatch();
    };
    w.btnAjustarAgoraClick();
    driver.RunUntil(start + 3600000);
    for (std::int64_t from = start; from < start + 3600000; from += 900000) {
      const auto n = std::count_if(queries.begin(), queries.end(),
                                   [&](std::int64_t q) { return q >= from && q < from + 900000; });
      EXPECT_LE(n, 3) << "period starting at " << (from - start) / 1000 << " s";
    }
    EXPECT_GE(queries.size(), 10u);  // it did keep trying
  }
}

// --- Changes of the network and resumes -------------------------------------

class NetworkTriggers : public MainWindow {
 public:
  void SetUp() override {
    MainWindow::SetUp();
    watchNetwork = true;
    // Midday, and a server near the clock: one request a synchronisation,
    // and no change of date for hours.
    clock->Ms = LocalMs(2024, 12, 31, 12, 0, 0);
    AnswerWithOffset(250);
  }
  // n one-second ticks of Timer2.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock->Ms += 1000;
      monotonicMs += 1000;
      window->Timer2Timer();
    }
  }
  std::size_t Requests() const { return network->Requests.size(); }
  // The window after start-up, its synchronisation failed for want of a network.
  TfrmPrincipal& StartedOffline() {
    NoNetwork();
    TfrmPrincipal& w = Window();
    w.FormCreate();
    Tick(3);  // Timer2's own retry of the date rule, then FMaxErrors is 2
    EXPECT_EQ(w.FMaxErrors, 2);
    return w;
  }
};

TEST_F(NetworkTriggers, AChangeAfterAFailureStartsOneSynchronisationWithinFiveSeconds) {
  TfrmPrincipal& w = StartedOffline();
  const std::size_t before = Requests();
  AnswerWithOffset(0);
  for (int i = 0; i < 10; ++i) networkChanged();  // a burst: link, addresses, routes
  int waited = 0;
  while (Requests() == before && waited < 5) {
    Tick();
    ++waited;
  }
  EXPECT_EQ(Requests(), before + 1) << "nothing within 5 s";
  Tick(120);
  EXPECT_EQ(Requests(), before + 1);  // the burst gave one; the clock is right now
  EXPECT_FALSE(w.FNow.empty());
}

TEST_F(NetworkTriggers, AtMostOneAMinuteAndChangesInBetweenAreNotLost) {
  StartedOffline();
  const std::size_t before = Requests();
  networkChanged();  // the link: still no network
  Tick(5);
  EXPECT_EQ(Requests(), before + 1);
  Tick(10);
  AnswerWithOffset(0);
  networkChanged();  // its address, 15 s later: waits for the minute
  Tick(40);
  EXPECT_EQ(Requests(), before + 1);
  Tick(10);  // the minute is over
  EXPECT_EQ(Requests(), before + 2);
  Tick(120);
  EXPECT_EQ(Requests(), before + 2);
}

TEST_F(NetworkTriggers, AChangeDuringASynchronisationIsActedOnAfterIt) {
  NoNetwork();
  TfrmPrincipal& w = Window();
  onDispatch = [&] {
    if (dispatches == 3) {  // after the exchange, at the first "Ocorreu um erro"
      networkChanged();
      AnswerWithOffset(0);  // the network is there for the next one
    }
  };
  w.FormCreate();  // its synchronisation fails; the change came during it
  const std::size_t before = Requests();
  Tick(5);
  EXPECT_GE(Requests(), before + 1);
  EXPECT_FALSE(w.FNow.empty());
}

TEST_F(NetworkTriggers, NoChangeIsOwedAfterASuccessOrARefusal) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "set");
    window.reset();
    clock->Refuse = refuse;
    TfrmPrincipal& w = Window();
    w.FormCreate();
    Tick(3);
    const std::size_t before = Requests();
    networkChanged();
    Tick(120);
    // A refused setting is not the network's doing; Timer2's date rule still
    // retries it as before, up to its limit.
    EXPECT_EQ(Requests(), before) << Requests();
  }
}

TEST_F(NetworkTriggers, AResumeStartsOneSynchronisationWhateverTheDate) {
  TfrmPrincipal& w = Window();
  w.FormCreate();
  Tick(3);
  const std::string today = w.FNow;
  ASSERT_FALSE(today.empty());
  const std::size_t before = Requests();
  slept += std::chrono::hours(8);  // the lid was closed overnight
  Tick();
  EXPECT_EQ(Requests(), before + 1);
  Tick(120);
  EXPECT_EQ(Requests(), before + 1);
  slept += std::chrono::milliseconds(500);  // a hiccup is no sleep
  Tick(5);
  EXPECT_EQ(Requests(), before + 1);
}

TEST_F(NetworkTriggers, AResumeWithoutNetworkWaitsForTheNextChange) {
  TfrmPrincipal& w = Window();
  w.FormCreate();
  Tick(3);
  const std::size_t before = Requests();
  NoNetwork();
  slept += std::chrono::hours(1);
  Tick();
  EXPECT_EQ(Requests(), before + 1);  // at once: fails
  Tick(30);
  EXPECT_EQ(Requests(), before + 1);  // FNow is today: the date rule rests
  AnswerWithOffset(0);
  networkChanged();  // the Wi-Fi is back
  Tick(5);
  EXPECT_EQ(Requests(), before + 2);
  EXPECT_EQ(Status(), kParado);
  (void)w;
}

TEST_F(NetworkTriggers, OnlyAStartedWindowWatchesTheNetwork) {
  // The main routine runs start-up only once the single-instance rule has
  // let this copy run: a rejected copy never subscribes.
  Window();
  EXPECT_EQ(subscriptions, 0);
  window->FormCreate();
  EXPECT_EQ(subscriptions, 1);
}

// --- The change of date, spread ----------------------------------------------

// The longest delay the window draws for a new date's synchronisation
// (chosen with bench/fleet).
constexpr std::chrono::seconds kLongestDateChangeDelay{300};

// Runs both timers until end, their ticks delivered inside a
// synchronisation's pauses too, and returns the local time of each query.
std::vector<std::int64_t> QueriesUntil(MainWindow& t, TTimerDriver& driver, std::int64_t end) {
  std::vector<std::int64_t> queries;
  const std::size_t before = t.network->Requests.size();
  t.onDispatch = [&] {
    // A query is noted at the dispatch after its exchange, which takes no time.
    while (t.network->Requests.size() - before > queries.size()) queries.push_back(t.clock->Ms);
    driver.Dispatch();
  };
  driver.RunUntil(end);
  t.onDispatch = nullptr;
  return queries;
}

// Records each delay asked for and answers with the given one.
std::function<std::chrono::seconds(std::chrono::seconds)> DrawsAndAnswers(
    std::vector<std::chrono::seconds>& asked, std::chrono::seconds delay) {
  return [&asked, delay](std::chrono::seconds most) {
    asked.push_back(most);
    return delay;
  };
}

// The tick that first sees the new date draws the delay; nothing is asked and
// the label stays until the ticks reach it, while the counter runs on; then
// exactly one synchronisation, shown as the auto change of that tick.
TEST_F(MainWindow, ChangeOfDateWaitsTheDrawnDelayThenSynchronisesOnce) {
  for (const std::chrono::seconds delay :
       {std::chrono::seconds{0}, std::chrono::seconds{1}, kLongestDateChangeDelay}) {
    SCOPED_TRACE(delay.count());
    window.reset();
    network = std::make_shared<TFakeUdpNetwork>();
    AnswerWithOffset(0);
    std::vector<std::chrono::seconds> asked;
    drawDelay = DrawsAndAnswers(asked, delay);
    TfrmPrincipal& w = Window();
    clock->Ms = LocalMs(2025, 3, 14, 23, 59, 30);
    w.FNow = "14/03/2025";
    TTimerDriver driver(w, *clock);
    const std::int64_t midnight = LocalMs(2025, 3, 15);
    const std::int64_t due = midnight + delay.count() * 1000;

    // Up to the tick before the one due (the first of the new date, when it
    // waits at all).
    EXPECT_TRUE(QueriesUntil(*this, driver, due - 1000).empty());
    EXPECT_EQ(asked, std::vector<std::chrono::seconds>(delay.count() > 0 ? 1 : 0,
                                                       kLongestDateChangeDelay));
    EXPECT_EQ(w.lblAutoChange->text(), "AutoChange em:");
    EXPECT_EQ(w.FNow, "14/03/2025");

    const std::vector<std::int64_t> queries = QueriesUntil(*this, driver, due + 120000);
    EXPECT_EQ(queries, (std::vector<std::int64_t>{due + 1000}));  // after the two pauses
    EXPECT_EQ(asked, std::vector<std::chrono::seconds>{kLongestDateChangeDelay});
    EXPECT_EQ(w.FNow, "15/03/2025");
    EXPECT_EQ(w.lblAutoChange->text().toStdString(),
              "Auto change em: " + formats->LongTime(FromMilliseconds(due)));
    EXPECT_EQ(w.FTime, 30 + (due + 120000 - midnight) / 1000);  // counted through the wait
  }
}

// A failed synchronisation of the new date is retried at the next tick as
// before, without a second draw; the next date draws again.
TEST_F(MainWindow, DelayIsDrawnOncePerDateChange) {
  std::vector<std::chrono::seconds> asked;
  drawDelay = DrawsAndAnswers(asked, std::chrono::seconds{20});
  TfrmPrincipal& w = Window();
  NoNetwork();
  clock->Ms = LocalMs(2025, 3, 14, 23, 59, 30);
  w.FNow = "14/03/2025";
  TTimerDriver driver(w, *clock);
  const std::int64_t midnight = LocalMs(2025, 3, 15);

  // The tick at +20 s fails (two pauses, the exchange, two more), the next
  // one retries and fails too: then nothing until Timer1.
  EXPECT_EQ(QueriesUntil(*this, driver, midnight + 600000),
            (std::vector<std::int64_t>{midnight + 21000, midnight + 23000}));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(w.FMaxErrors, 2);

  AnswerWithOffset(0);  // Timer1 (at 00:14:30) is not delayed either
  EXPECT_EQ(QueriesUntil(*this, driver, midnight + 900000),
            (std::vector<std::int64_t>{midnight + 871000}));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(w.FNow, "15/03/2025");

  clock->Ms = LocalMs(2025, 3, 15, 23, 59, 59);
  w.Timer2Timer();
  clock->Ms += 1000;
  w.Timer2Timer();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(network->Requests.size(), 3u);  // waiting again
}

// A synchronisation made by something else while the new date waits (here
// Timer1's) ends the wait: when it failed, Timer2 retries at once as before;
// when it brought FNow to today, nothing is left to do.
TEST_F(MainWindow, SynchronisationDuringTheWaitEndsIt) {
  struct TCase {
    const char* Name;
    bool Network;
    std::vector<std::int64_t> Seconds;  // after midnight
  };
  const TCase cases[] = {
      {"fails", false, {301, 303, 305}},  // Timer1's, then Timer2's two retries
      {"succeeds", true, {301}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    window.reset();
    network = std::make_shared<TFakeUdpNetwork>();
    c.Network ? AnswerWithOffset(0) : NoNetwork();
    std::vector<std::chrono::seconds> asked;
    drawDelay = DrawsAndAnswers(asked, std::chrono::seconds{600});
    TfrmPrincipal& w = Window();
    clock->Ms = LocalMs(2025, 3, 14, 23, 50, 0);
    w.FNow = "14/03/2025";
    TTimerDriver driver(w, *clock);  // Timer1 ticks at 00:05:00, within the wait
    const std::int64_t midnight = LocalMs(2025, 3, 15);
    std::vector<std::int64_t> expected;
    for (const std::int64_t s : c.Seconds) expected.push_back(midnight + s * 1000);
    EXPECT_EQ(QueriesUntil(*this, driver, midnight + 800000), expected);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(w.FNow, c.Network ? "15/03/2025" : "14/03/2025");
  }
}

// Only a new calendar date, FNow having been right until then, waits: a date
// that differs because synchronisations failed, or because the user changed
// the date format, is synchronised at the next tick as before.
TEST_F(MainWindow, OnlyTheChangeOfDateWaits) {
  struct TCase {
    const char* Name;
    std::string Now;
    std::int64_t Tick;  // the clock at the tick
    bool MonthFirst;
  };
  const TCase cases[] = {
      {"never synchronised, over midnight", "", LocalMs(2025, 3, 15), false},
      {"failed the day before, over midnight", "13/03/2025", LocalMs(2025, 3, 15), false},
      {"date format changed", "14/03/2025", LocalMs(2025, 3, 14, 23, 59, 59), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    window.reset();
    network = std::make_shared<TFakeUdpNetwork>();
    std::vector<std::chrono::seconds> asked;
    drawDelay = DrawsAndAnswers(asked, std::chrono::seconds{600});
    formats->MonthFirst = false;
    TfrmPrincipal& w = Window();
    w.FNow = c.Now;
    NoNetwork();
    clock->Ms = c.Tick - 1000;
    w.Timer2Timer();  // the tick before: a retry that fails, if any
    AnswerWithOffset(0);
    const std::size_t before = network->Requests.size();
    formats->MonthFirst = c.MonthFirst;
    clock->Ms = c.Tick;
    w.Timer2Timer();
    EXPECT_EQ(network->Requests.size(), before + 1);
    EXPECT_TRUE(asked.empty());
  }
}

// --- Start-up and the shell -------------------------------------------------

TEST_F(MainWindow, StartUpSynchronisesUnderTheSplashScreen) {
  TfrmPrincipal& w = Window();
  bool checked = false;
  onDispatch = [&] {
    if (checked) return;
    checked = true;
    ASSERT_NE(frmsplashCR, nullptr);
    EXPECT_TRUE(frmsplashCR->isVisible());
    EXPECT_EQ(frmsplashCR->_iProject(), "Selvora");
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.Timer2->isActive());
    EXPECT_TRUE(w.Timer1->isActive());
    EXPECT_TRUE(w.FBusy);
  };
  w.FormCreate();
  EXPECT_TRUE(checked);
  EXPECT_EQ(frmsplashCR, nullptr);
  EXPECT_TRUE(w.Timer2->isActive());
  EXPECT_EQ(clock->Sets.size(), 1u);
  EXPECT_EQ(w.FIniName, QDir::toNativeSeparators(dir.filePath("Selvora.ini")).toStdString());
  EXPECT_EQ(iAppVersion, "None");  // the fake executable has no version data
  EXPECT_EQ(iAppTitle, "Quorvane - Buscando o futuro");
  EXPECT_FALSE(QFile::exists(dir.filePath("Selvora.ini")));
}

TEST_F(MainWindow, StartUpReadsThePosition) {
  std::ofstream(dir.filePath("Selvora.ini").toStdString())
      << "[other]\ntop=5\n[POSITION]\n  Top = 0x64 \n";
  TfrmPrincipal& w = Window();
  w.FormCreate();
  EXPECT_EQ(w.y(), 100);
  EXPECT_EQ(w.x(), 0);
}

TEST_F(MainWindow, CloseHidesWhileARealCloseSavesThePosition) {
  trayIcon = true;
  TfrmPrincipal& w = Window();
  w.jvTrayIco1->SetTrayCheck([] { return true; });
  w.FormCreate();
  w.show();
  w.move(40, 30);
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.Timer1->isActive());
  EXPECT_TRUE(w.Timer2->isActive());
  EXPECT_FALSE(QFile::exists(dir.filePath("Selvora.ini")));

  w.Mostrar1Click();
  EXPECT_TRUE(w.isVisible());
  w.btnFecharClick();
  EXPECT_FALSE(w.Timer1->isActive());
  EXPECT_EQ(testing::ReadText(dir.filePath("Selvora.ini").toStdString()), kSavedPosition);
}

// Closing and minimising take the window into the tray when a notification
// area shows the icon; without one, where nothing would bring a hidden window
// back, they only minimise it. Every way back (the menu's "Mostrar", the
// item's left click, a second start) shows and restores it.
TEST_F(MainWindow, CloseAndMinimiseHideOnlyIntoATray) {
  struct TCase {
    const char* What;
    bool Tray;
    bool Minimise;  // else the title bar's close
  };
  const TCase cases[] = {
      {"close into a tray", true, false},
      {"minimise into a tray", true, true},
      {"close without a tray", false, false},
      {"minimise without a tray", false, true},
  };
  struct TWayBack {
    const char* What;
    std::function<void(TfrmPrincipal&)> Go;
  };
  const TWayBack waysBack[] = {
      {"Mostrar", [](TfrmPrincipal& w) { w.Mostrar1Click(); }},
      {"the item's Activate", [](TfrmPrincipal& w) { emit w.jvTrayIco1->ShowRequested(); }},
      {"a second start", [](TfrmPrincipal& w) { emit w.jvAPPInstance1->ActivateRequested(); }},
  };
  trayIcon = true;
  singleInstance = true;  // the component only; no process checks in
  for (const TCase& c : cases) {
    for (const TWayBack& back : waysBack) {
      SCOPED_TRACE(std::string(c.What) + ", back by " + back.What);
      window.reset();
      TfrmPrincipal& w = Window();
      w.jvTrayIco1->SetTrayCheck([tray = c.Tray] { return tray; });
      w.FormCreate();
      w.show();
      if (c.Minimise) {
        w.showMinimized();
      } else {
        w.close();
      }
      QCoreApplication::processEvents();  // the hiding waits for the state change
      EXPECT_EQ(w.isVisible(), !c.Tray);
      EXPECT_EQ(w.isMinimized(), c.Minimise || !c.Tray);
      EXPECT_TRUE(w.Timer1->isActive());
      EXPECT_TRUE(w.Timer2->isActive());
      EXPECT_FALSE(QFile::exists(dir.filePath("Selvora.ini")));

      back.Go(w);
      QCoreApplication::processEvents();
      EXPECT_TRUE(w.isVisible());
      EXPECT_FALSE(w.isMinimized());
    }
  }
}

// Qt says nothing when a notification area comes or goes: each close looks
// for one, so that a tray that came or went since is acted on at once.
TEST_F(MainWindow, EachCloseLooksForTheTray) {
  trayIcon = true;
  bool tray = false;
  int looks = 0;
  TfrmPrincipal& w = Window();
  w.jvTrayIco1->SetTrayCheck([&] {
    ++looks;
    return tray;
  });
  w.FormCreate();
  w.show();
  looks = 0;
  w.Timer2Timer();
  EXPECT_EQ(looks, 0) << "the tick looked for a tray";

  tray = true;  // comes
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());

  tray = false;  // goes while the window is hidden in it
  w.Mostrar1Click();
  w.close();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isMinimized());
}

TEST_F(MainWindow, UnwritableSettingsFileKeepsTheProgramFullyWorking) {
  QDir(dir.path()).mkdir("Selvora.ini");  // a folder where the file should be
  TfrmPrincipal& w = Window();
  w.FormCreate();
  w.show();
  w.Fechar1Click();
  EXPECT_EQ(messages, std::vector<std::string>{
                          "Unable to write to " +
                          QDir::toNativeSeparators(dir.filePath("Selvora.ini")).toStdString()});
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.Timer1->isActive());
  EXPECT_TRUE(w.FFechar);
  w.close();  // the title-bar close now tries the real close again
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(w.isVisible());
}

TEST_F(MainWindow, AnInstalledProgramKeepsItsSettingsInTheUsersConfiguration) {
#if defined(_WIN32)
  GTEST_SKIP() << "on Windows the settings live in the user's profile wherever the program is "
                  "(the platform's and the settings-file suite's tests)";
#endif
  // The executable's folder is not the user's to write, as for a program in
  // /usr/bin: the file goes to the user's configuration, made when written.
  QTemporaryDir config;
  const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
  const bool hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
  struct TRestore {
    QString Folder;
    QByteArray Old;
    bool Had;
    ~TRestore() {
      QFile::setPermissions(Folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      if (Had) {
        qputenv("XDG_CONFIG_HOME", Old);
      } else {
        qunsetenv("XDG_CONFIG_HOME");
      }
    }
  } restore{dir.path(), oldConfig, hadConfig};

  const QString ini = config.path() + "/Selvora/Selvora.ini";
  TfrmPrincipal& w = Window();
  w.FormCreate();
  EXPECT_EQ(w.FIniName, ini.toStdString());
  w.show();
  w.move(40, 30);
  w.btnFecharClick();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(testing::ReadText(ini.toStdString()), "[Position]\ntop=30\nleft=40\n");
  EXPECT_FALSE(QFile::exists(dir.filePath("Selvora.ini")));

  // The next start reads it from there.
  window.reset();
  TfrmPrincipal& again = Window();
  again.FormCreate();
  EXPECT_EQ(again.pos(), QPoint(40, 30));
}

TEST_F(MainWindow, RealCloseDuringStartUpWaitsForItsEnd) {
  TfrmPrincipal& w = Window();
  onDispatch = [&] {
    if (!w.FFechar) w.Fechar1Click();
    EXPECT_NE(frmsplashCR, nullptr);  // start-up goes on
  };
  w.FormCreate();
  EXPECT_TRUE(w.FecharPendente());
  EXPECT_EQ(clock->Sets.size(), 1u);
  EXPECT_TRUE(QFile::exists(dir.filePath("Selvora.ini")));
}

}  // namespace
}  // namespace selvora
