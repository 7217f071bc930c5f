/*
 * Builds this program's About box on top of TFrmSobre: its first tab gets a memo holding the note,
 * then the box is centred on the screen and shown. FrmSobreCR points at the current box; AbreSobre
 * replaces it and the destructor clears it.
 */
#include "ufrmSobreCR.h"

#include <QStringList>
#include <QVBoxLayout>

namespace selvora {

TFrmSobreCR* FrmSobreCR = nullptr;

namespace {

// Empty entries become blank lines once joined with newlines.
const QStringList kNota = {
    QStringLiteral("Olá!"),
    QString(),
    QStringLiteral(
        "Este aplicativo foi desenvolvido para sanar um problema que estou tendo com minha "),
    QStringLiteral("máquina."),
    QStringLiteral("A data e hora mudam sem qualquer explicação... Não sei o que pode ser."),
    QString(),
    QStringLiteral("Tem nada não..."),
    QStringLiteral("Se ele resolver meu problema pode resolver o seu se for o mesmo. hehehehe!"),
    QString(),
    QStringLiteral("T+"),
    QStringLiteral("Rê"),
};

}  // namespace

// The non-showing base constructor skips centring on the active window; centring and showing
// happen below.
TFrmSobreCR::TFrmSobreCR(QWidget* parent) : TFrmSobre(parent, SemMostrar{}) {
  setWindowTitle(QStringLiteral("FrmSobreCR"));

  mmo1 = new QPlainTextEdit(cxTabSheet1);
  mmo1->setFont(font());
  mmo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmo1->setPlainText(kNota.join(QLatin1Char('\n')));
  auto* layout = new QVBoxLayout(cxTabSheet1);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(mmo1);

  CentraNaTela(*this);
  show();
}

TFrmSobreCR::~TFrmSobreCR() {
  // Cleared only if the slot still points here, so freeing an older box leaves a newer one in
  // place.
  if (FrmSobreCR == this) FrmSobreCR = nullptr;
}

void AbreSobre(const QString& project, const QString& version, const QString& title) {
  if (FrmSobreCR != nullptr) {
    TFrmSobreCR* old = FrmSobreCR;
    FrmSobreCR = nullptr;
    delete old;
  }
  FrmSobreCR = new TFrmSobreCR;
  FrmSobreCR->set_iProject(project);
  FrmSobreCR->set_iVersion(version);
  // Replaces the design caption with "Sobre - " plus the title.
  FrmSobreCR->set_iTitle(title);
  FrmSobreCR->show();
  FrmSobreCR->raise();
  FrmSobreCR->activateWindow();
}

}  // namespace selvora
