#include "uKitControles.h"

#include <QBitmap>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleOptionToolButton>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>

// The resources live in a static library: reference them so the linker keeps them.
static void RegistraRecursos() { Q_INIT_RESOURCE(branding); }

namespace selvora {

namespace {

void GaranteRecursos() {
  static const bool registrados = (RegistraRecursos(), true);
  (void)registrados;
}

}  // namespace

QImage ImagemKit(const QString& alias) {
  GaranteRecursos();
  return QImage(alias);
}

QPixmap PixmapKit(const QString& alias) {
  GaranteRecursos();
  // Through QImage, so the picture is not kept in the pixmap cache once the
  // form that showed it is gone.
  return QPixmap::fromImage(QImage(alias));
}

QFont FonteKit(const QString& family, int pixelSize, bool bold) {
  QFont font(family);
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

// The window's client area is centred: its frame is not known before the window
// manager has decorated it.
void CentraNaTela(QWidget& form) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect box(QPoint(0, 0), form.size());
  box.moveCenter(screen->geometry().center());
  form.setGeometry(box);
}

void CentraSobre(QWidget& form, const QWidget& outra) {
  QRect box(QPoint(0, 0), form.size());
  box.moveCenter(outra.geometry().center());
  form.setGeometry(box);
}

// ---------------------------------------------------------------------------- TAdvShaper

TAdvShaper::TAdvShaper(QWidget& form, const QString& mask, QRgb maskColor)
    : QObject(&form), FOutline(Contorno(ImagemKit(mask), maskColor)) {
  form.setWindowFlag(Qt::FramelessWindowHint, true);
  form.setMask(FOutline);
  // A Wayland compositor takes a window's mask for its input only and shows
  // the whole rectangle: there the window is translucent and its controls
  // paint inside the outline only.
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    form.setAttribute(Qt::WA_TranslucentBackground);
    form.installEventFilter(this);
  }
}

bool TAdvShaper::eventFilter(QObject* watched, QEvent* event) {
  // By the time the form shows, its controls are there.
  if (event->type() == QEvent::Show && watched == parent()) {
    for (QWidget* control : static_cast<QWidget*>(watched)->findChildren<QWidget*>(
             QString(), Qt::FindDirectChildrenOnly)) {
      const QRegion inside = FOutline.translated(-control->pos()) & control->rect();
      if (inside.isEmpty()) {
        control->hide();  // wholly outside: an empty mask would clip nothing
      } else if (inside != QRegion(control->rect())) {
        control->setMask(inside);
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

QRegion TAdvShaper::Contorno(const QImage& mask, QRgb maskColor) {
  if (mask.isNull()) return {};
  // MaskInColor marks the mask colour; as a bitmap those pixels are the ones cut away.
  return QRegion(QBitmap::fromImage(mask.createMaskFromColor(maskColor, Qt::MaskInColor)));
}

// ------------------------------------------------------------------ TJvGradientHeaderPanel

TJvGradientHeaderPanel::TJvGradientHeaderPanel(QWidget* parent)
    : QWidget(parent), FLabel(new QLabel(this)) {
  FLabel->setTextFormat(Qt::PlainText);
  QPalette palette = FLabel->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  FLabel->setPalette(palette);
  PosicionaLabel();
}

void TJvGradientHeaderPanel::SetLabelCaption(const QString& caption) {
  FLabel->setText(caption);
  PosicionaLabel();
}

QString TJvGradientHeaderPanel::LabelCaption() const { return FLabel->text(); }

void TJvGradientHeaderPanel::SetLabelFont(const QFont& font) {
  FLabel->setFont(font);
  PosicionaLabel();
}

QColor TJvGradientHeaderPanel::CorFaixa(int i) {
  const int grey = i * 255 / kStripes;
  return QColor(grey, grey, grey);
}

void TJvGradientHeaderPanel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const int w = width();
  for (int i = 0; i < kStripes; ++i) {
    const int left = i * w / kStripes;
    const int right = (i + 1) * w / kStripes;
    painter.fillRect(left, 0, right - left, height(), CorFaixa(i));
  }
}

void TJvGradientHeaderPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PosicionaLabel();
}

void TJvGradientHeaderPanel::PosicionaLabel() {
  FLabel->adjustSize();
  const QSize size = FLabel->size();
  if (size.width() > width() - 2 * kLabelLeft) {
    FLabel->move((width() - size.width()) / 2, (height() - size.height()) / 2);
  } else {
    FLabel->move(kLabelLeft, kLabelTop);
  }
}

// -------------------------------------------------------------------------------- TcxLabel

TcxLabel::TcxLabel(QWidget* parent, bool autoSize) : QLabel(parent), FAutoSize(autoSize) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void TcxLabel::SetCaption(const QString& caption) {
  setText(caption);
  if (FAutoSize) adjustSize();
}

// ------------------------------------------------------------------------ TJvBehaviorLabel

TJvBehaviorLabel::TJvBehaviorLabel(QWidget* parent) : QLabel(parent), FTimer(new QTimer(this)) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  FTimer->setInterval(kIntervalMs);
  connect(FTimer, &QTimer::timeout, this, &TJvBehaviorLabel::Tick);
}

void TJvBehaviorLabel::SetCaption(const QString& caption) {
  FCaption = caption;
  setText(caption);
  adjustSize();
  // A new caption while scrolling starts the movement over from it.
  if (FScrolling) Inicia();
}

void TJvBehaviorLabel::SetScrolling(bool on) {
  FScrolling = on;
  if (on) {
    Inicia();
  } else {
    FTimer->stop();
    FTexto.clear();
    setText(FCaption);
  }
}

void TJvBehaviorLabel::Inicia() {
  FTimer->stop();
  FTexto.clear();
  if (FCaption.isEmpty()) {
    setText(FCaption);
    return;
  }
  const QFontMetrics metrics(font());
  QString blanks;
  while (metrics.horizontalAdvance(blanks) < width()) blanks += QLatin1Char(' ');
  FTexto = FCaption + blanks;
  setText(FTexto);
  if (isVisible()) FTimer->start();
}

void TJvBehaviorLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  if (FScrolling && !FTexto.isEmpty()) FTimer->start();
}

// Also sent when the label's window is hidden, e.g. a closed About box that
// waits to be freed: no wake-ups for a line nobody sees.
void TJvBehaviorLabel::hideEvent(QHideEvent* event) {
  QLabel::hideEvent(event);
  FTimer->stop();
}

void TJvBehaviorLabel::Tick() {
  if (FTexto.size() < 2) return;
  // Move a whole code point, never half of a surrogate pair.
  const qsizetype first = FTexto.at(0).isHighSurrogate() ? 2 : 1;
  FTexto = FTexto.mid(first) + FTexto.left(first);
  setText(FTexto);
}

// -------------------------------------------------------------------------- TcxPageControl

namespace {

// The list button draws its own down arrow; the style would add its small
// menu indicator beside it, a second arrow saying the same.
class TBotaoLista : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  void initStyleOption(QStyleOptionToolButton* option) const override {
    QToolButton::initStyleOption(option);
    option->features &= ~QStyleOptionToolButton::HasMenu;
  }
};

}  // namespace

TcxPageControl::TcxPageControl(QWidget* parent)
    : QTabWidget(parent), FBotaoLista(new TBotaoLista(this)) {
  FBotaoLista->setArrowType(Qt::DownArrow);
  FBotaoLista->setAutoRaise(true);
  FBotaoLista->setPopupMode(QToolButton::InstantPopup);
  FBotaoLista->setToolTip(QStringLiteral("Abas"));
  FBotaoLista->setAccessibleName(QStringLiteral("Lista de abas"));
  auto* menu = new QMenu(FBotaoLista);
  FBotaoLista->setMenu(menu);
  connect(menu, &QMenu::aboutToShow, this, [this, menu] {
    menu->clear();
    for (int i = 0; i < count(); ++i) {
      QAction* action = menu->addAction(tabText(i), this, [this, i] { setCurrentIndex(i); });
      action->setCheckable(true);
      action->setChecked(i == currentIndex());
    }
  });
  setCornerWidget(FBotaoLista, Qt::TopRightCorner);
}

// -------------------------------------------------------------------------- TClickLabel

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
}

}  // namespace selvora
