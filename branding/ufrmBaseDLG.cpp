/*
 * Builds the borderless branded dialog at fixed positions: the shaper cuts the window to the
 * mask's outline, then the background picture, icon, title band, version label and project label
 * are stacked in that order. The public constructor builds through the SemMostrar one, then
 * centres on the screen and shows; each setter stores its text and writes it to its label.
 */
#include "ufrmBaseDLG.h"

namespace selvora {

TfrmBaseDLG::TfrmBaseDLG(QWidget* parent) : TfrmBaseDLG(parent, SemMostrar{}) { MostraCriado(); }

TfrmBaseDLG::TfrmBaseDLG(QWidget* parent, SemMostrar)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setWindowTitle(QStringLiteral("BaseDLG"));
  setFont(FonteKit(QStringLiteral("MS Sans Serif"), 11));
  setFixedSize(700, 431);

  // Creation order: later controls lie over earlier ones.
  ShaperDLG = new TAdvShaper(*this, kMascara, qRgb(255, 255, 0));

  img1 = new QLabel(this);
  img1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  img1->setPixmap(PixmapKit(kFundo));
  img1->setGeometry(0, 0, 700, 431);

  Icone = new QLabel(this);
  Icone->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Icone->setGeometry(592, 96, 65, 65);
  // Scaled into the 65 x 65 box, keeping the picture's proportions.
  Icone->setPixmap(
      PixmapKit(kIcone).scaled(Icone->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));

  Titulo = new TJvGradientHeaderPanel(this);
  Titulo->setGeometry(33, 384, 648, 30);
  Titulo->SetLabelFont(FonteKit(QStringLiteral("MS Sans Serif"), 11));
  Titulo->SetLabelCaption(QStringLiteral("Quorvane - Buscando o futuro"));

  QFont bold = font();
  bold.setBold(true);

  // Auto-sizing: the version label grows from (392, 122) with its text, while the project label
  // keeps its 562 x 20 box.
  lblVersao = new TcxLabel(this, true);
  lblVersao->setFont(bold);
  lblVersao->move(392, 122);
  lblVersao->SetCaption(QStringLiteral("Versão 1.0.0.1"));

  lblProject = new TcxLabel(this, false);
  lblProject->setFont(bold);
  lblProject->setGeometry(24, 96, 562, 20);
  lblProject->SetCaption(QStringLiteral("Nome do projeto"));

  FormCreate();
}

void TfrmBaseDLG::MostraCriado() {
  CentraNaTela(*this);
  show();
}

void TfrmBaseDLG::FormCreate() {}

void TfrmBaseDLG::set_iProject(const QString& value) {
  FProject = value;
  lblProject->SetCaption(value);
}

void TfrmBaseDLG::set_iVersion(const QString& value) {
  FVersion = value;
  lblVersao->SetCaption(value);
}

void TfrmBaseDLG::set_iTitle(const QString& value) {
  FTitle = value;
  Titulo->SetLabelCaption(value);
}

// Shows without centring again.
void TfrmBaseDLG::MostraForm() { show(); }

}  // namespace selvora
