// The kit's splash screen: the branded dialog, slightly larger, with the icon and
// the title band moved and a second window shaper.
#pragma once

#include "ufrmBaseDLG.h"

namespace selvora {

class TfrmSplash : public TfrmBaseDLG {
  Q_OBJECT
 public:
  explicit TfrmSplash(QWidget* parent = nullptr);

  TAdvShaper* ShaperSplash = nullptr;

 protected:
  TfrmSplash(QWidget* parent, SemMostrar);
};

}  // namespace selvora
