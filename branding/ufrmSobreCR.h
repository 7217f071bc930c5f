// This program's About box: the kit's box with the author's note on its first tab,
// and the slot that holds the box currently in existence.
#pragma once

#include <QPlainTextEdit>
#include <QString>

#include "uFrmSobre.h"

namespace selvora {

class TFrmSobreCR : public TFrmSobre {
  Q_OBJECT
 public:
  // Shown at once, centred on the screen.
  explicit TFrmSobreCR(QWidget* parent = nullptr);
  ~TFrmSobreCR() override;

  QPlainTextEdit* mmo1 = nullptr;
};

// The About box currently in existence (shown or hidden), or null. It owns the box.
extern TFrmSobreCR* FrmSobreCR;

// Opens a new About box: destroys the one in the slot, creates a fresh box, writes
// its project, version and title in that order and brings it to the front, not
// modally. What the main window's "Sobre" link runs, with iAppProject, iAppVersion
// and iAppTitle.
void AbreSobre(const QString& project, const QString& version, const QString& title);

}  // namespace selvora
