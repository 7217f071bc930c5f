/*
 * Builds the kit's About box at fixed pixel positions: the tab control on the left, the logo frame
 * at the upper right, and maroon captions over the scrolling project line and the version line.
 * The public constructor builds through the SemMostrar one, then centres and shows; a subclass
 * calls the SemMostrar one directly to add content before showing. Each setter stores its text and
 * pushes it to its control at once.
 */
#include "uFrmSobre.h"

#include <QApplication>
#include <QCloseEvent>

namespace selvora {

namespace {

const QColor kMaroon(128, 0, 0);

// Plain-text label at (left, top) in the given font and text colour, sized to its caption by the
// final adjustSize.
QLabel* Rotulo(QWidget* parent, const QString& caption, int left, int top, const QFont& font,
               const QColor& color) {
  auto* label = new QLabel(caption, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->move(left, top);
  label->adjustSize();
  return label;
}

}  // namespace

TFrmSobre::TFrmSobre(QWidget* parent) : TFrmSobre(parent, SemMostrar{}) {
  // Centring runs before show(), so the box first appears already in place.
  if (const QWidget* active = QApplication::activeWindow(); active != nullptr && active != this) {
    CentraSobre(*this, *active);
  } else {
    CentraNaTela(*this);
  }
  show();
}

TFrmSobre::TFrmSobre(QWidget* parent, SemMostrar)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setWindowTitle(QStringLiteral("Sobre"));
  setFont(FonteKit(QStringLiteral("MS Sans Serif"), 11));
  setFixedSize(776, 478);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);

  const QFont labelFont = FonteKit(QStringLiteral("MS Sans Serif"), 16);
  const QFont lineFont = FonteKit(QStringLiteral("Verdana"), 24);
  // Read after the white palette is set, so the version line keeps the form's default text colour.
  const QColor text = palette().color(QPalette::WindowText);

  Label1 = Rotulo(this, QStringLiteral("Projeto:"), 456, 184, labelFont, kMaroon);
  Label2 = Rotulo(this, QStringLiteral("Versão"), 456, 232, labelFont, kMaroon);
  Label3 = Rotulo(this, QStringLiteral("Atualização"), 456, 288, labelFont, kMaroon);

  jvbLabelProject = new TJvBehaviorLabel(this);
  jvbLabelProject->setFont(lineFont);
  jvbLabelProject->move(456, 200);
  jvbLabelProject->SetCaption(QStringLiteral("outro"));

  jvLabelVersao = Rotulo(this, QStringLiteral("1.0.0.0 Beta"), 456, 248, lineFont, text);

  FrameLogo1 = new TFrameLogo(this);
  FrameLogo1->setGeometry(432, 0, 340, 163);

  cxPageControl1 = new TcxPageControl(this);
  cxPageControl1->setGeometry(0, 0, 433, 478);
  // Created without a parent; addTab makes the page control their parent.
  cxTabSheet1 = new QWidget;
  cxTabSheet2 = new QWidget;
  cxPageControl1->addTab(cxTabSheet1, QStringLiteral("Sobre"));
  cxPageControl1->addTab(cxTabSheet2, QStringLiteral("Colaboradores"));
  cxPageControl1->setCurrentWidget(cxTabSheet1);

  setTabOrder(FrameLogo1, cxPageControl1);
}

void TFrmSobre::set_iProject(const QString& value) {
  FProject = value;
  // With scrolling off, SetCaption only sizes the label to the bare caption; turning it back on
  // then builds the moving text once, against that new width.
  jvbLabelProject->SetScrolling(false);
  jvbLabelProject->SetCaption(value);
  jvbLabelProject->SetScrolling(true);
}

void TFrmSobre::set_iVersion(const QString& value) {
  FVersion = value;
  jvLabelVersao->setText(value);
  jvLabelVersao->adjustSize();
}

void TFrmSobre::set_iTitle(const QString& value) {
  FTitle = value;
  setWindowTitle(QStringLiteral("Sobre - ") + value);
}

void TFrmSobre::closeEvent(QCloseEvent* event) {
  hide();
  // Ignored so that closing the last visible window does not end the program.
  event->ignore();
}

}  // namespace selvora
