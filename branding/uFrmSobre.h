// The kit's About box: tabs on the left, the maker's logo at the upper right, the
// project name as a scrolling line and the version.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include "uFrameLogo.h"
#include "uKitControles.h"

namespace selvora {

class TFrmSobre : public QWidget {
  Q_OBJECT
 public:
  // Shown at once, centred on the active window (or the screen when there is none).
  explicit TFrmSobre(QWidget* parent = nullptr);

  TFrameLogo* FrameLogo1 = nullptr;
  TcxPageControl* cxPageControl1 = nullptr;
  QWidget* cxTabSheet1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QWidget* cxTabSheet2 = nullptr;
  TJvBehaviorLabel* jvbLabelProject = nullptr;
  QLabel* jvLabelVersao = nullptr;

  // Write-through texts; the getters give the stored text (empty until written).
  QString _iProject() const { return FProject; }
  void set_iProject(const QString& value);  // restarts the scrolling line from it
  QString _iVersion() const { return FVersion; }
  void set_iVersion(const QString& value);  // the version line shows it bare
  QString _iTitle() const { return FTitle; }
  void set_iTitle(const QString& value);  // caption "Sobre - " + value

 protected:
  struct SemMostrar {};
  TFrmSobre(QWidget* parent, SemMostrar);

  // Closing only hides the box; whoever created it frees it.
  void closeEvent(QCloseEvent* event) override;

 private:
  QString FTitle;
  QString FVersion;
  QString FProject;
};

}  // namespace selvora
