/*
 * Builds the program's splash form on the shared one without its call, sets its title, then calls
 * MostraCriado.
 */
#include "ufrmsplashCR.h"

namespace selvora {

TfrmsplashCR* frmsplashCR = nullptr;

TfrmsplashCR::TfrmsplashCR(QWidget* parent) : TfrmSplash(parent, SemMostrar{}) {
  setWindowTitle(QStringLiteral("Splash"));
  MostraCriado();
}

}  // namespace selvora
