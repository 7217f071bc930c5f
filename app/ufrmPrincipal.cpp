#include "ufrmPrincipal.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMenu>

#include <cmath>

#include "Desktop.h"
#include "JvAppInstances.h"
#include "JvTrayIcon.h"
#include "Util.h"
#include "platform/inifile.h"
#include "platform/settings_folder.h"
#include "sntp/IdSNTP.h"
#include "ufrmSobreCR.h"
#include "ufrmsplashCR.h"

// The program's pictures live in a static library: register them by hand.
static void RegistraRecursos() { Q_INIT_RESOURCE(app); }

namespace selvora {
namespace {

constexpr std::chrono::milliseconds kPausa{500};
constexpr std::int32_t kReceiveTimeout = 5000;
constexpr int kIntervaloTimer1 = 900000;
constexpr int kIntervaloTimer2 = 1000;
constexpr std::int32_t kLimiteContador = 900;
constexpr std::int32_t kMaxFalhas = 2;
// A change of the network starts a synchronisation once the network has
// been quiet this long (a link comes up before its address does), and at
// the latest this long after the first change: with the one-second tick,
// within 5 s of it.
constexpr std::chrono::seconds kNetworkQuiet{2};
constexpr std::chrono::seconds kNetworkLatest{4};
// At most one synchronisation a minute comes from changes of the network.
constexpr std::chrono::seconds kNetworkSpacing{60};
// More sleep than this between two ticks is a resume.
constexpr std::chrono::seconds kSleepSeen{1};

#ifdef _WIN32
constexpr const char* kBarra = "\\";
#else
constexpr const char* kBarra = "/";
#endif

QString ToQString(const std::string& text) { return QString::fromStdString(text); }

const char* TextoStatus(TWhatImDoing activity) {
  switch (activity) {
    case widParado:
      return "O que estou fazendo: Parado";
    case widConectando:
      return "O que estou fazendo: Conectando ";
    case widFinalizando:
      return "O que estou fazendo: Finalizando";
    case widErro:
      return "O que estou fazendo: Ocorreu um erro";
  }
  return "";
}

constexpr const char* kSemInternet = "O que estou fazendo: Sem internet";
// Short enough to leave "Sobre" beside it uncovered.
constexpr const char* kSemPermissao = "O que estou fazendo: Sem permissão";

}  // namespace

TfrmPrincipal::TfrmPrincipal(TServicos servicos, QWidget* parent)
    : QWidget(parent), FHost(servicos.Primario.Host), FServicos(std::move(servicos)) {
  RegistraRecursos();
  // The window has no icon of its own: it shows the program's main icon.
  if (QApplication::windowIcon().isNull()) {
    QIcon icone;
    for (const char* size : {":/app/main16.png", ":/app/main.png", ":/app/main48.png"}) {
      icone.addFile(size);
    }
    QApplication::setWindowIcon(icone);
  }
  setObjectName("frmPrincipal");
  setWindowTitle("Selvora");
  resize(398, 177);
  move(0, 0);
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);

  auto label = [this](const char* name, const char* caption, int left, int top) {
    auto* l = new QLabel(QString::fromUtf8(caption), this);
    l->setObjectName(name);
    l->move(left, top);
    l->adjustSize();
    return l;
  };
  lbl1 = label("lbl1", "Ainda não atualizado", 24, 24);
  lblAutoChange = label("lblAutoChange", "AutoChange em:", 24, 65);
  lblStatus = label("lblStatus", "O que estou fazendo:", 24, 104);

  lblSobre = new TClickLabel("Sobre", this);
  lblSobre->setObjectName("lblSobre");
  QFont link("Tahoma");
  link.setPixelSize(11);
  link.setUnderline(true);
  lblSobre->setFont(link);
  lblSobre->setStyleSheet("color: blue");
  lblSobre->setCursor(Qt::PointingHandCursor);
  lblSobre->move(312, 104);
  lblSobre->adjustSize();
  connect(lblSobre, &TClickLabel::clicked, this, &TfrmPrincipal::lblSobreClick);

  lbl2 = label("lbl2", "Próxima ação em 15 min...", 24, 144);
  lblProxima = label("lblProxima", "00:00:00", 192, 144);

  auto button = [this](const char* name, const char* caption, int top) {
    auto* b = new QPushButton(QString::fromUtf8(caption), this);
    b->setObjectName(name);
    b->setGeometry(271, top, 113, 25);
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
  };
  btnAjustarAgora = button("btnAjustarAgora", "Ajustar agora", 8);
  btnFechar = button("btnFechar", "Fechar e sair", 60);
  setTabOrder(btnAjustarAgora, btnFechar);
  connect(btnAjustarAgora, &QPushButton::clicked, this, &TfrmPrincipal::btnAjustarAgoraClick);
  connect(btnFechar, &QPushButton::clicked, this, &TfrmPrincipal::btnFecharClick);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kIntervaloTimer1);
  connect(Timer1, &QTimer::timeout, this, &TfrmPrincipal::Timer1Timer);
  // Timer1 starts counting with start-up, once the single-instance check has
  // let this process run: a surplus process must never synchronise, however
  // long its message box stays open.

  PopMenu1 = new QMenu(this);
  PopMenu1->setObjectName("PopMenu1");
  Mostrar1 = PopMenu1->addAction("Mostrar");
  N1 = PopMenu1->addSeparator();
  Fechar1 = PopMenu1->addAction("Fechar");
  connect(Mostrar1, &QAction::triggered, this, &TfrmPrincipal::Mostrar1Click);
  connect(Fechar1, &QAction::triggered, this, &TfrmPrincipal::Fechar1Click);

  jvTrayIco1 = new TJvTrayIcon("Selvora", QIcon(":/app/tray.ico"), PopMenu1, this);
  jvTrayIco1->setObjectName("jvTrayIco1");
  // A left click on an item of a StatusNotifierItem host shows the window.
  connect(jvTrayIco1, &TJvTrayIcon::ShowRequested, this, &TfrmPrincipal::Mostrar1Click);
  UpdateTrayHint();

  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  Timer2->setInterval(kIntervaloTimer2);
  connect(Timer2, &QTimer::timeout, this, &TfrmPrincipal::Timer2Timer);

  if (FServicos.SingleInstance) {
    jvAPPInstance1 = new TJvAppInstances(this);
    jvAPPInstance1->setObjectName("jvAPPInstance1");
    connect(jvAPPInstance1, &TJvAppInstances::Rejected, this,
            &TfrmPrincipal::jvAPPInstance1Rejected, Qt::DirectConnection);
    // A second start brings the window back, from the tray too: on a
    // desktop without a notification area that is the way back.
    connect(jvAPPInstance1, &TJvAppInstances::ActivateRequested, this,
            &TfrmPrincipal::Mostrar1Click);
  }
}

TfrmPrincipal::~TfrmPrincipal() {
  if (frmsplashCR) {
    delete frmsplashCR;
    frmsplashCR = nullptr;
  }
}

void TfrmPrincipal::FormCreate() {
  FStarting = true;
  Timer1->start();
  FTime = 0;
  FCount = 1;
  FMaxErrors = 0;
  FHost = FServicos.Primario.Host;

  const QFileInfo exe(ToQString(FServicos.ExeName));
  iAppPath = AjustaBarra(QDir::toNativeSeparators(exe.absolutePath()).toStdString(), kBarra, true);
  // In the user's own folder for it (on Linux beside the executable when
  // the user may write there); the first start on Windows reads the file an
  // earlier version left beside the executable.
  FIniName = (FServicos.SettingsFolderFor ? FServicos.SettingsFolderFor(iAppPath)
                                          : SettingsFolder(iAppPath, "Selvora")) +
             "Selvora.ini";
  FIniFile = std::make_unique<TIniFile>(SettingsFileToRead(FIniName, iAppPath));
  LePosicao();
  FIniFile = std::make_unique<TIniFile>(FIniName);

  TVersaoInfo versao;
  LeVersaoInfo(FServicos.ExeName, versao);
  iVersionInfo = versao;
  iAppVersion = ObterVersaoInfo("FileVersion", iVersionInfo);
  iAppProject = "Selvora";
  iAppTitle = "Quorvane - Buscando o futuro";

  frmsplashCR = new TfrmsplashCR();
  frmsplashCR->set_iVersion(ToQString(iAppVersion));
  frmsplashCR->set_iProject(ToQString(iAppProject));
  frmsplashCR->set_iTitle(ToQString(iAppTitle));
  frmsplashCR->show();
  frmsplashCR->repaint();

  FFechar = false;
  // Shown whether or not a tray exists yet: the icon docks as soon as one
  // appears (a program started at login may come up before the panel).
  if (FServicos.TrayIcon) jvTrayIco1->SetActive(true);
  // From here on, the network's changes are remembered: one that comes
  // during the start-up synchronisation is acted on after it.
  if (FServicos.WatchNetwork) {
    FNetworkWatch = FServicos.WatchNetwork(this, [this] { NetworkChanged(); });
  }
  if (FServicos.SleptTime) FSlept = FServicos.SleptTime();
  FBusy = false;
  btnAjustarAgoraClick();
  repaint();
  Timer2->start();

  TfrmsplashCR* splash = frmsplashCR;
  frmsplashCR = nullptr;
  delete splash;
  FStarting = false;
}

// ---------------------------------------------------------------------------
// The synchronisation cycle

void TfrmPrincipal::MostraTexto(QLabel* label, const std::string& text) {
  label->setText(ToQString(text));
  label->adjustSize();
  if (label == lblStatus || label == lbl1) UpdateTrayHint();
}

void TfrmPrincipal::UpdateTrayHint() {
  jvTrayIco1->SetHint("Selvora", lblStatus->text() + "\n" + lbl1->text());
}

void TfrmPrincipal::MostraStatus(TWhatImDoing activity) {
  std::string text = TextoStatus(activity);
  if (activity == widConectando) text += FHost;
  MostraTexto(lblStatus, text);
  FServicos.ProcessMessages();
  FServicos.Sleep(kPausa);
}

TDateTime TfrmPrincipal::ObterDataHoraInternet() {
  if (FWID != widParado) return 0.0;
  FWID = widConectando;
  MostraStatus(widConectando);
  // In this process, one client for this fetch; elsewhere (the clock
  // helper), none.
  std::unique_ptr<TIdSNTP> sntp = FServicos.Sincroniza ? nullptr : FServicos.NovoSNTP();
  const std::int32_t pedido = FCount;
  const TServidor& servidor = FCount == 1 ? FServicos.Primario : FServicos.Secundario;
  FCount = FCount == 1 ? 2 : 1;
  FHost = servidor.Host;
  MostraStatus(FWID);
  // The exchange, and on a usable reply the clock set at once by the offset
  // it measured: the pauses that follow cost nothing. A large step waits for
  // the word of the other server.
  if (sntp) {
    auto prepara = [](TIdSNTP& cliente, const TServidor& de) {
      cliente.ReceiveTimeout = kReceiveTimeout;
      cliente.Host = de.Host;
      cliente.Port = de.Port;
    };
    prepara(*sntp, servidor);
    const TServidor& outro = FCount == 1 ? FServicos.Primario : FServicos.Secundario;
    auto confirma = [&]() {
      std::unique_ptr<TIdSNTP> cliente = FServicos.NovoSNTP();
      if (cliente) prepara(*cliente, outro);
      return cliente;
    };
    FResultado = QueryAndSet(*sntp, *FServicos.Relogio, confirma, FServicos.NotBefore);
  } else {
    FResultado = FServicos.Sincroniza(pedido, servidor);
  }
  FNetworkFailed = !FResultado.Answered();
  if (!FResultado.Answered()) {
    // An exception, no reply in time, a reply that cannot be trusted, or a
    // large step the other server did not confirm: the same failure, so that
    // the retries stay bounded.
    FWID = widErro;
    MostraStatus(widErro);
    ++FMaxErrors;
  } else {
    FWID = widFinalizando;
  }
  MostraStatus(FWID);
  return FResultado.Answered() ? FResultado.Reply : 0.0;
}

void TfrmPrincipal::btnAjustarAgoraClick() {
  if (FWID != widParado || FBusy) return;
  FBusy = true;
  // This synchronisation meets the network as it is now: what changed
  // before it, or a resume, is owed nothing more.
  FFirstChange.reset();
  FResumed = false;
  struct TFimDoCiclo {
    bool& FFlag;
    ~TFimDoCiclo() { FFlag = false; }
  } fim{FBusy};

  bool ajustando = false;
  try {
    ObterDataHoraInternet();
    switch (FWID) {
      case widFinalizando:
        FWID = widParado;
        MostraStatus(widParado);
        break;
      case widErro:
        FWID = widParado;
        MostraTexto(lblStatus, kSemInternet);
        return;
      default:
        return;  // the fetch found another one running
    }
    ajustando = true;
    MostraAjuste();
  } catch (...) {
    if (ajustando) {
      FServicos.ShowMessage("Erro");
      return;
    }
    // The fetch broke before its exchange (no client could be made): count it
    // like a failed fetch and stay ready for the next synchronisation.
    FWID = widParado;
    MostraTexto(lblStatus, TextoStatus(widErro));
    ++FMaxErrors;
    FNetworkFailed = true;
  }
}

void TfrmPrincipal::MostraAjuste() {
  switch (FResultado.Kind) {
    case TSyncResult::TKind::Set:
      FNow = FServicos.Formatos->ShortDate(FResultado.Reply);
      MostraTexto(lbl1, FNow + " - " + FServicos.Formatos->LongTime(FResultado.Reply));
      break;
    case TSyncResult::TKind::Refused:
      MostraTexto(lblStatus, kSemPermissao);
      ++FMaxErrors;
      break;
    default:
      FServicos.ShowMessage("Erro");  // the clock could not take the value, or broke
      break;
  }
}

// ---------------------------------------------------------------------------
// The schedule

void TfrmPrincipal::Timer1Timer() {
  if (!FBusy) btnAjustarAgoraClick();
  FTime = 0;
  FMaxErrors = 0;
}

void TfrmPrincipal::Timer2Timer() {
  // More sleep since the last tick: the computer has just resumed.
  if (FServicos.SleptTime) {
    const std::chrono::nanoseconds slept = FServicos.SleptTime();
    if (FSlept && slept - *FSlept > kSleepSeen) FResumed = true;
    FSlept = slept;
  }
  const std::string today = FServicos.Formatos->ShortDate(FServicos.Relogio->Now());
  const TDateTime agora = FServicos.Relogio->Now();
  if (!WaitsAfterDateChange(agora, today) && FMaxErrors < kMaxFalhas && today != FNow) {
    if (!FBusy) btnAjustarAgoraClick();
    MostraTexto(lblAutoChange, "Auto change em: " + FServicos.Formatos->LongTime(agora));
  }
  NetworkAndSleepTriggers();
  ++FTime;
  MostraTexto(lblProxima, FormataTempo(static_cast<std::uint32_t>(FTime),
                                       FServicos.Formatos->ThousandSeparator()));
  if (FTime >= kLimiteContador) FTime = 0;
}

void TfrmPrincipal::NetworkChanged() {
  const auto now = FServicos.Monotonic();
  if (!FFirstChange) FFirstChange = now;
  FLastChange = now;
}

// Checked on Timer2's tick, so that they add no wake-ups of their own.
void TfrmPrincipal::NetworkAndSleepTriggers() {
  if (FBusy) return;  // whatever is owed waits for the end of this one
  // After a resume, one synchronisation whatever FNow says (unless the date
  // rule has just run one): at once; when the network is not back yet, its
  // failure lets the next change of the network start the next one.
  if (FResumed) {
    btnAjustarAgoraClick();
    return;
  }
  // A change of the network after a synchronisation that failed because of
  // the network: one more, once the changes have settled, at most one a
  // minute. Changes during a synchronisation, or within the minute, wait.
  if (!FFirstChange) return;
  if (!FNetworkFailed) {
    FFirstChange.reset();  // the last one set the clock: nothing owed
    return;
  }
  const auto now = FServicos.Monotonic();
  const bool settled = now - FLastChange >= kNetworkQuiet || now - *FFirstChange >= kNetworkLatest;
  const bool spaced = !FLastNetworkSync || now - *FLastNetworkSync >= kNetworkSpacing;
  if (!settled || !spaced) return;
  FLastNetworkSync = now;
  btnAjustarAgoraClick();
}

namespace {

// The longest wait before the synchronisation of a new date. Every running
// copy in a time zone sees the date change in the same second; each draws
// its own delay from [0, this], so that the built-in servers' busiest second
// after midnight stays within three times their mean over the day
// (bench/fleet/README.md).
constexpr std::chrono::seconds kLongestDateChangeDelay{300};

// The calendar day of a time in whole milliseconds (kMsPerDay, datetime.h).
std::int64_t DayOf(std::int64_t ms) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(ms) / kMsPerDay));
}

}  // namespace

// Whether Timer2 leaves the date rule alone at this tick. On the tick that
// first sees a new calendar date, FNow having been the date of the tick
// before (the difference is the date's doing, not a failed synchronisation's),
// a delay is drawn; Timer2 neither synchronises nor shows the auto change
// until its ticks read that much later on the local clock. A synchronisation
// made meanwhile by anything else ends the wait if it failed (Timer2, which
// ticks through its pauses, sees it run), so that it is retried at once as
// ever; one that brings FNow to today leaves nothing to wait for.
bool TfrmPrincipal::WaitsAfterDateChange(TDateTime agora, const std::string& today) {
  const std::int64_t agoraMs = ToMilliseconds(agora);
  const bool newDate = FLastTick && DayOf(agoraMs) != DayOf(ToMilliseconds(*FLastTick)) &&
                       today != FNow && FNow == FServicos.Formatos->ShortDate(*FLastTick);
  FLastTick = agora;
  if (newDate) {
    const std::chrono::milliseconds delay = FServicos.DrawDelay
                                                ? FServicos.DrawDelay(kLongestDateChangeDelay)
                                                : std::chrono::seconds{0};
    FDateChangeWait = TDateChangeWait{agoraMs + delay.count()};
  }
  if (!FDateChangeWait) return false;
  if (FBusy) {
    FDateChangeWait->SawSync = true;
    return true;
  }
  const bool failed = FDateChangeWait->SawSync && FResultado.Kind != TSyncResult::TKind::Set;
  FDateChangeWait->SawSync = false;
  if (today == FNow || failed || agoraMs >= FDateChangeWait->UntilMs) {
    FDateChangeWait.reset();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Shell: close, tray, single instance, settings file

void TfrmPrincipal::closeEvent(QCloseEvent* event) { FormClose(event); }

void TfrmPrincipal::FormClose(QCloseEvent* event) {
  event->ignore();
  if (!FFechar) {
    // Into the tray; without one, where nothing would bring it back, only
    // minimised (a desktop that cannot minimise leaves it as it is).
    if (jvTrayIco1->InTray()) {
      hide();
    } else {
      showMinimized();
    }
    return;
  }
  Timer1->stop();
  try {
    GravaPosicao();
  } catch (const std::exception& e) {
    // The close is abandoned; the program goes on fully working.
    Timer1->start();
    FServicos.ShowMessage(ToQString(e.what()));
    return;
  }
  if (FStarting) {
    // Start-up still runs on this window: end once it has finished.
    FFecharPendente = true;
    return;
  }
  event->accept();
  // exit, not quit: quit would first ask every window (the hidden About box
  // among them) to close.
  QCoreApplication::exit(0);
}

void TfrmPrincipal::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized() && jvTrayIco1->InTray()) {
    // Minimising takes the window to the tray; hide once the state change
    // has been handled.
    QTimer::singleShot(0, this, [this] {
      if (isMinimized() && jvTrayIco1->InTray()) hide();
    });
  }
}

void TfrmPrincipal::btnFecharClick() {
  FFechar = true;
  close();
}

void TfrmPrincipal::Fechar1Click() {
  FFechar = true;
  close();
}

void TfrmPrincipal::Mostrar1Click() { BringForward(*this); }

void TfrmPrincipal::jvAPPInstance1Rejected() {
  FServicos.ShowMessage(
      QString::fromUtf8("Já existe uma instância deste aplciativo sendo executada"));
}

void TfrmPrincipal::lblSobreClick() {
  AbreSobre(ToQString(iAppProject), ToQString(iAppVersion), ToQString(iAppTitle));
}

void TfrmPrincipal::LePosicao() {
  if (!PlacesWindows()) return;  // the desktop places the window
  const int top = FIniFile->ReadInteger("Position", "top", y());
  const int left = FIniFile->ReadInteger("Position", "left", x());
  move(left, top);
}

void TfrmPrincipal::GravaPosicao() {
  // Where the desktop places the window, the program never knew where it
  // was: the stored position stays for the next desktop that lets it place.
  if (!PlacesWindows()) return;
  // The user's configuration may not have the program's folder yet.
  MakeSettingsFolder(QFileInfo(ToQString(FIniName)).absolutePath().toStdString());
  // "top", then "left", in one replacement of the file: a process killed
  // while it writes leaves the old position or the new one, never a mix.
  FIniFile->WriteIntegers("Position", {{"top", y()}, {"left", x()}});
}

}  // namespace selvora
