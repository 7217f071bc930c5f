// The main window: the synchronisation cycle, its schedule, start-up, the
// tray icon and menu, hiding and exit, and the window position.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Servicos.h"
#include "platform/datetime.h"
#include "uKitControles.h"

class QMenu;
class QAction;

namespace selvora {

class TIdSNTP;
class TIniFile;
class TJvAppInstances;
class TJvTrayIcon;

// What a synchronisation is doing; stored in one byte.
enum TWhatImDoing : std::uint8_t { widParado, widConectando, widFinalizando, widErro };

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
  TJvTrayIcon* jvTrayIco1;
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
  // A change of the network was seen (the watch calls it on this thread).
  void NetworkChanged();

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
  // The last fetch's exchange and the setting of the clock that followed it.
  TSyncResult FResultado;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void FormClose(QCloseEvent* event);
  void LePosicao();
  void GravaPosicao();
  void MostraAjuste();
  void MostraTexto(QLabel* label, const std::string& text);
  // The tray icon's tooltip: what the program is doing and when it last set
  // the clock.
  void UpdateTrayHint();
  bool WaitsAfterDateChange(TDateTime agora, const std::string& today);

  void NetworkAndSleepTriggers();

  TServicos FServicos;
  std::shared_ptr<void> FNetworkWatch;  // the subscription, from start-up on
  // The last synchronisation ended without setting the clock because of the
  // network (no usable reply, or the exchange raised).
  bool FNetworkFailed = false;
  // Changes of the network not yet acted on: when the first and the last
  // of them came.
  std::optional<std::chrono::steady_clock::time_point> FFirstChange;
  std::chrono::steady_clock::time_point FLastChange;
  // When a change of the network last started a synchronisation.
  std::optional<std::chrono::steady_clock::time_point> FLastNetworkSync;
  std::optional<std::chrono::nanoseconds> FSlept;  // at the last tick
  bool FResumed = false;                           // woke from sleep; one synchronisation owed
  bool FStarting = false;
  bool FFecharPendente = false;
  // Timer2's previous tick, and the wait of a new date's synchronisation.
  struct TDateChangeWait {
    std::int64_t UntilMs;  // local milliseconds since 1899-12-30
    bool SawSync = false;  // a synchronisation was running at a tick of the wait
  };
  std::optional<TDateTime> FLastTick;
  std::optional<TDateChangeWait> FDateChangeWait;
};

}  // namespace selvora
