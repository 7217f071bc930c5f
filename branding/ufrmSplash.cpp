/*
 * Sets up the splash dialog at a fixed 703 by 435, with the image, icon and title placed and a
 * second window shaper.
 */
#include "ufrmSplash.h"

namespace selvora {

TfrmSplash::TfrmSplash(QWidget* parent) : TfrmSplash(parent, SemMostrar{}) { MostraCriado(); }

// Leaves MostraCriado to the caller, so a derived form can finish its own setup before
// MostraCriado runs.
TfrmSplash::TfrmSplash(QWidget* parent, SemMostrar) : TfrmBaseDLG(parent, SemMostrar{}) {
  setWindowTitle(QStringLiteral("frmSplash"));
  setFixedSize(703, 435);
  ShaperSplash = new TAdvShaper(*this, kMascara, qRgb(255, 255, 0));
  img1->resize(703, 435);
  Icone->move(616, 96);
  Titulo->setGeometry(17, 381, 664, 30);
}

}  // namespace selvora
