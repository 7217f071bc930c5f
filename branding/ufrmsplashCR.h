// This program's splash screen.
#pragma once

#include "ufrmSplash.h"

namespace selvora {

class TfrmsplashCR : public TfrmSplash {
  Q_OBJECT
 public:
  explicit TfrmsplashCR(QWidget* parent = nullptr);
};

// The splash screen of start-up while it is up, else null. Whoever creates the
// form keeps it here and empties the reference before freeing it.
extern TfrmsplashCR* frmsplashCR;

}  // namespace selvora
