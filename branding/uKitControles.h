// Controls shared by the branded forms: the window shaper, the gradient title band,
// the skinned label, the scrolling label, the page control with its tab list, and
// the clickable label.
#pragma once

#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QRegion>
#include <QString>
#include <QTabWidget>

class QTimer;
class QToolButton;

namespace selvora {

// Pictures stored with the form designs (":/branding/...").
inline const QString kFundo = QStringLiteral(":/branding/fundo.jpg");
inline const QString kMascara = QStringLiteral(":/branding/mascara.bmp");
inline const QString kIcone = QStringLiteral(":/branding/icone.png");
inline const QString kLogo = QStringLiteral(":/branding/logo.jpg");

// Loads a picture of the forms' resources (registering them on first use).
QImage ImagemKit(const QString& alias);
QPixmap PixmapKit(const QString& alias);

// A font by name and character height in pixels; fontconfig substitutes
// families that are not installed ("MS Sans Serif", "Verdana").
QFont FonteKit(const QString& family, int pixelSize, bool bold = false);

// Centres a top-level widget on the primary screen / on another window.
void CentraNaTela(QWidget& form);
void CentraSobre(QWidget& form, const QWidget& outra);

// Gives a form the outline of a mask picture: the form's window keeps only the
// pixels of the mask (laid on its top-left corner) whose colour differs from the
// mask colour; the rest is no part of the window and clicks there reach what lies
// beneath. On Wayland, where a mask clips input only, the window is translucent
// and its controls paint inside the outline.
class TAdvShaper : public QObject {
  Q_OBJECT
 public:
  TAdvShaper(QWidget& form, const QString& mask, QRgb maskColor);

  // The outline made from a mask picture: its pixels of any colour but maskColor.
  static QRegion Contorno(const QImage& mask, QRgb maskColor);

  const QRegion& Outline() const { return FOutline; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QRegion FOutline;
};

// Title band: 100 vertical grey stripes from black towards white, with a label
// 10 px from the left and 8 px from the top, centred when it does not fit.
class TJvGradientHeaderPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kStripes = 100;
  static constexpr int kLabelLeft = 10;
  static constexpr int kLabelTop = 8;

  explicit TJvGradientHeaderPanel(QWidget* parent);

  void SetLabelCaption(const QString& caption);
  QString LabelCaption() const;
  void SetLabelFont(const QFont& font);
  const QLabel& Label() const { return *FLabel; }

  // Grey of stripe i (0 = left-most).
  static QColor CorFaixa(int i);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PosicionaLabel();

  QLabel* FLabel;
};

// Label of the component pack: transparent, plain text, optionally sized to its text.
class TcxLabel : public QLabel {
  Q_OBJECT
 public:
  TcxLabel(QWidget* parent, bool autoSize);

  void SetCaption(const QString& caption);
  QString Caption() const { return text(); }

 private:
  bool FAutoSize;
};

// Label that can scroll its caption from right to left. While scrolling it shows
// the caption followed by as many blanks as it takes to fill the label's width,
// and every 50 ms the first character goes to the end. The label sizes itself to
// the caption, not to the moving text. The movement pauses while the label is
// not on screen (its window hidden) and goes on from where it stood once shown.
class TJvBehaviorLabel : public QLabel {
  Q_OBJECT
 public:
  static constexpr int kIntervalMs = 50;

  explicit TJvBehaviorLabel(QWidget* parent);

  void SetCaption(const QString& caption);
  QString Caption() const { return FCaption; }

  // On builds the moving text from the current caption and width and starts the
  // timer (not for an empty caption, and only once the label is shown); off stops
  // it and shows the plain caption.
  void SetScrolling(bool on);
  bool Scrolling() const { return FScrolling; }

  // One step of the movement (what the timer runs).
  void Tick();
  const QString& TextoMovel() const { return FTexto; }
  const QTimer& Timer() const { return *FTimer; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void Inicia();

  QString FCaption;
  QString FTexto;
  bool FScrolling = false;
  QTimer* FTimer;
};

// Page control with a button at the end of the tab row that lists the tabs.
class TcxPageControl : public QTabWidget {
  Q_OBJECT
 public:
  explicit TcxPageControl(QWidget* parent);

  QToolButton& BotaoLista() const { return *FBotaoLista; }

 private:
  QToolButton* FBotaoLista;
};

// Label that acts like a link: a left click released over it emits clicked().
class TClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace selvora
