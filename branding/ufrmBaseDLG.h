// The maker's borderless branded dialog: a window cut to the outline of its
// background picture, with an icon, a project line, a version line and a title band.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include "uKitControles.h"

namespace selvora {

class TfrmBaseDLG : public QWidget {
  Q_OBJECT
 public:
  // Shown at once, centred on the screen, with the design texts.
  explicit TfrmBaseDLG(QWidget* parent = nullptr);

  TJvGradientHeaderPanel* Titulo = nullptr;
  QLabel* Icone = nullptr;
  TAdvShaper* ShaperDLG = nullptr;
  TcxLabel* lblVersao = nullptr;
  TcxLabel* lblProject = nullptr;
  QLabel* img1 = nullptr;

  // Write-through texts: the setters store the text and put it on the form's
  // label; the getters give the stored text (empty until written).
  QString _iProject() const { return FProject; }
  void set_iProject(const QString& value);
  QString _iVersion() const { return FVersion; }
  void set_iVersion(const QString& value);
  QString _iTitle() const { return FTitle; }
  void set_iTitle(const QString& value);

  // Shows the form, not modally.
  void MostraForm();

 protected:
  // Builds the design without showing it, for forms that change it first.
  struct SemMostrar {};
  TfrmBaseDLG(QWidget* parent, SemMostrar);

  // What the design does once it is complete: centre on the screen and show.
  void MostraCriado();

  void FormCreate();

 private:
  QString FProject;
  QString FVersion;
  QString FTitle;
};

}  // namespace selvora
