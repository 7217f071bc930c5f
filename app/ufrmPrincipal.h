// The main window: the synchronisation cycle, its schedule, start-up, the
// tray icon and menu, hiding and exit, and the window position.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/local_clock.h"
#include "platform/datetime.h"

class QMenu;
class QAction;
class QSystemTrayIcon;

namespace selvora {

class TIdSNTP;
class TIniFile;
class TJvAppInstances;

// What a synchronisation is doing; stored in one byte.
enum TWhatImDoing : std::uint8_t { widParado, widConectando, widFinalizando, widErro };

// A time server: host name (or dotted IPv4 address) and UDP port.
struct TServidor {
  std::string Host;
  std::uint16_t Port = 123;
};

// The built-in pair of servers.
TServidor HostPrimario();
TServidor HostSecundario();

// Parses "host[:port],host[:port]"; empty when the text is malformed.
std::optional<std::pair<TServidor, TServidor>> ParseServidores(std::string_view text);

// The user's regional formats, read at each use.
class TRegionalFormats {
 public:
  virtual ~TRegionalFormats() = default;
  virtual std::string ShortDate(TDateTime d) = 0;
  virtual std::string LongTime(TDateTime d) = 0;
  virtual std::string ThousandSeparator() = 0;
};
std::unique_ptr<TRegionalFormats> MakeSystemRegionalFormats();

// Everything the window takes from its surroundings, so that tests can run
// it without waiting, without a network and without touching the clock.
struct TServicos {
  std::function<void()> ProcessMessages;                 // dispatch waiting events
  std::function<void(std::chrono::milliseconds)> Sleep;  // the status pauses
  std::function<std::unique_ptr<TIdSNTP>()> NovoSNTP;    // one client per fetch
  std::function<void(const QString&)> ShowMessage;       // modal message box
  std::shared_ptr<TLocalClock> Relogio;
  std::shared_ptr<TRegionalFormats> Formatos;
  TServidor Primario = HostPrimario();
  TServidor Secundario = HostSecundario();
  std::string ExeName;          // full path of the executable
  bool TrayIcon = true;         // show the tray icon (it docks when a tray exists)
  bool SingleInstance = true;   // create the single-instance component

  // The program's own: the real event loop, pauses, network and clock,
  // with the servers and the clock sink the environment may name.
  static TServicos Padrao();
};

class TClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TfrmPrincipal : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmPrincipal(TServicos servicos, QWidget* parent = nullptr);
  ~TfrmPrincipal() override;

  // Controls, in creation order.
  QLabel* lbl1;
  QLabel* lblAutoChange;
  QLabel* lblStatus;
  TClickLabel* lblSobre;
  QLabel* lbl2;
  QLabel* lblProxima;
  QPushButton* btnAjustarAgora;
  QPushButton* btnFechar;
  QTimer* Timer1;
  QSystemTrayIcon* jvTrayIco1;
  QMenu* PopMenu1;
  QAction* Mostrar1;
  QAction* N1;
  QAction* Fechar1;
  QTimer* Timer2;
  TJvAppInstances* jvAPPInstance1 = nullptr;

  // Start-up, run once after construction.
  void FormCreate();
  // True when a real close was asked for before start-up had finished; the
  // main routine carries it out then.
  bool FecharPendente() const { return FFecharPendente; }

  // The synchronisation cycle.
  void MostraStatus(TWhatImDoing activity);
  TDateTime ObterDataHoraInternet();
  void btnAjustarAgoraClick();

  // The schedule.
  void Timer1Timer();
  void Timer2Timer();

  // Shell.
  void btnFecharClick();
  void Fechar1Click();
  void Mostrar1Click();
  void jvAPPInstance1Rejected();
  void lblSobreClick();

  // State, readable by tests.
  bool FFechar = false;
  std::string FNow;
  TWhatImDoing FWID = widParado;
  std::int32_t FTime = 0;
  std::string FIniName;
  std::unique_ptr<TIniFile> FIniFile;
  bool FBusy = false;
  std::int32_t FCount = 1;
  std::string FHost;
  std::int32_t FMaxErrors = 0;
  // The exchange's offset of the last fetch that got an answer: server
  // time minus local time, in days.
  double FAjuste = 0.0;

  // The application title: the executable's file name up to its first dot,
  // every letter after the first in lower case.
  static QString TituloAplicacao(const std::string& exeName);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void FormClose(QCloseEvent* event);
  void LePosicao();
  void GravaPosicao();
  void AjustaRelogio(TDateTime quando);
  void MostraTexto(QLabel* label, const std::string& text);

  TServicos S;
  bool FStarting = false;
  bool FFecharPendente = false;
};

}  // namespace selvora
