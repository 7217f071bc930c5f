// The branded dialog base and the splash screens: design, texts, outline, title band.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>

#include <functional>
#include <memory>

#include "ufrmBaseDLG.h"
#include "ufrmSplash.h"
#include "ufrmsplashCR.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace selvora {
namespace {

// One row of expectations per form class. create returns a new heap form that the caller owns;
// icone is the top-left of the 65x65 icon and titulo the whole geometry of the title band.
struct FormCase {
  const char* name;
  std::function<TfrmBaseDLG*()> create;
  QSize size;
  const char* caption;
  QPoint icone;
  QRect titulo;
};

// The two splash forms share the 703x435 size and the same icon and band positions. The base
// dialog is 700x431, with the icon at x 592 and a narrower band from x 33.
const FormCase kForms[] = {
    {"TfrmBaseDLG",
     [] { return new TfrmBaseDLG; },
     {700, 431},
     "BaseDLG",
     {592, 96},
     {33, 384, 648, 30}},
    {"TfrmSplash",
     [] { return new TfrmSplash; },
     {703, 435},
     "frmSplash",
     {616, 96},
     {17, 381, 664, 30}},
    {"TfrmsplashCR",
     [] { return new TfrmsplashCR; },
     {703, 435},
     "Splash",
     {616, 96},
     {17, 381, 664, 30}},
};

// The pixels of the mask that are not pure yellow, gathered one by one.
QRegion NonYellowPixels() {
  // x runs one past the last column so that the extra step, where keep is false, closes a run that
  // reaches the right edge. Example: non-yellow pixels at x 3 to 5 of row y open a run at 3 and,
  // at x 6, add QRect(3, y, 3, 1).
  const QImage mask = ImagemKit(kMascara);
  QRegion region;
  for (int y = 0; y < mask.height(); ++y) {
    int start = -1;
    for (int x = 0; x <= mask.width(); ++x) {
      const bool keep = x < mask.width() && mask.pixel(x, y) != qRgb(255, 255, 0);
      if (keep && start < 0) start = x;
      if (!keep && start >= 0) {
        region += QRect(start, y, x - start, 1);
        start = -1;
      }
    }
  }
  return region;
}

// Each form must already be shown, frameless and centred on the primary screen once constructed;
// the test never calls show itself.
TEST(SplashForms, DesignOfEachForm) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TfrmBaseDLG> form(c.create());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form->size(), c.size);
    EXPECT_EQ(form->windowTitle(), c.caption);
    EXPECT_EQ(form->geometry().center(), screen.center());

    // The background label covers the whole form while its pixmap keeps its own 710x429 size,
    // pinned to the form's top-left corner.
    EXPECT_EQ(form->img1->geometry(), QRect(QPoint(0, 0), c.size));
    EXPECT_EQ(form->img1->pixmap().size(), QSize(710, 429));  // unscaled
    EXPECT_EQ(form->img1->alignment(), Qt::AlignLeft | Qt::AlignTop);

    EXPECT_EQ(form->Icone->geometry(), QRect(c.icone, QSize(65, 65)));
    const QImage icon = form->Icone->pixmap().toImage();
    EXPECT_EQ(icon.size(), QSize(65, 65));
    EXPECT_TRUE(icon.hasAlphaChannel());
    // A fully transparent corner shows the icon keeps its alpha instead of being drawn onto an
    // opaque background.
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);

    EXPECT_EQ(form->Titulo->geometry(), c.titulo);
    EXPECT_EQ(form->Titulo->LabelCaption(), "Quorvane - Buscando o futuro");
    EXPECT_EQ(form->Titulo->Label().font().pixelSize(), 11);
    EXPECT_EQ(form->Titulo->Label().palette().color(QPalette::WindowText), QColor(Qt::white));

    EXPECT_EQ(form->lblProject->geometry(), QRect(24, 96, 562, 20));
    EXPECT_EQ(form->lblProject->text(), "Nome do projeto");
    EXPECT_EQ(form->lblVersao->pos(), QPoint(392, 122));
    EXPECT_EQ(form->lblVersao->text(), "Versão 1.0.0.1");
    // The casts give both entries one type, so the braced list deduces a
    // std::initializer_list<QLabel*>.
    for (const QLabel* label :
         {static_cast<QLabel*>(form->lblProject), static_cast<QLabel*>(form->lblVersao)}) {
      EXPECT_TRUE(label->font().bold());
      EXPECT_EQ(label->font().pixelSize(), 11);
    }
  }
}

TEST(SplashForms, OutlineIsTheMasksNonYellowPixels) {
  const QRegion expected = NonYellowPixels();
  // The two corners are inclusive, so this is 705 columns by 428 rows starting at row 1. The
  // assertion stops the test before the point checks if the mask image does not yield this region.
  ASSERT_EQ(expected.boundingRect(), QRect(QPoint(0, 1), QPoint(704, 428)));
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TfrmBaseDLG> form(c.create());
    EXPECT_EQ(form->mask(), expected);
    EXPECT_EQ(form->ShaperDLG->Outline(), expected);
    // Cut away: row 0 and the columns right of 704; kept: the panel's middle.
    EXPECT_FALSE(form->mask().contains(QPoint(350, 0)));
    EXPECT_FALSE(form->mask().contains(QPoint(705, 200)));
    EXPECT_TRUE(form->mask().contains(QPoint(350, 300)));
  }
  TfrmSplash splash;
  EXPECT_EQ(splash.ShaperSplash->Outline(), expected);
}

// The getters return what the setters stored, not what the labels show. Before any write they
// return empty text while lblProject still shows its design text.
TEST(SplashForms, TextsReadBackWhatWasWritten) {
  TfrmsplashCR form;
  // Nothing written yet: empty, although the labels show the design texts.
  EXPECT_EQ(form._iProject(), "");
  EXPECT_EQ(form._iVersion(), "");
  EXPECT_EQ(form._iTitle(), "");
  EXPECT_EQ(form.lblProject->text(), "Nome do projeto");

  // Start-up's writes, in its order.
  form.set_iVersion("1.0.0.1");
  form.set_iProject("Selvora");
  form.set_iTitle("Quorvane - Buscando o futuro");
  EXPECT_EQ(form._iVersion(), "1.0.0.1");
  EXPECT_EQ(form.lblVersao->text(), "1.0.0.1");
  EXPECT_EQ(form.lblVersao->size(), form.lblVersao->sizeHint());  // sized to the new text
  EXPECT_EQ(form._iProject(), "Selvora");
  EXPECT_EQ(form.lblProject->text(), "Selvora");
  EXPECT_EQ(form._iTitle(), "Quorvane - Buscando o futuro");
  EXPECT_EQ(form.Titulo->LabelCaption(), "Quorvane - Buscando o futuro");

  // A second write keeps only the last text; the empty text is taken as it is.
  form.set_iProject("Outro");
  form.set_iProject("");
  EXPECT_EQ(form._iProject(), "");
  EXPECT_EQ(form.lblProject->text(), "");
  form.set_iVersion("None");
  EXPECT_EQ(form.lblVersao->text(), "None");
}

// Unlike lblVersao, lblProject keeps its design geometry however long its text is; 200 W
// characters are far wider than its 562 pixels.
TEST(SplashForms, LongProjectTextIsCutAtTheLabelsEdge) {
  TfrmBaseDLG form;
  form.set_iProject(QString(200, QLatin1Char('W')));
  EXPECT_EQ(form.lblProject->geometry(), QRect(24, 96, 562, 20));
}

// A label wider than the band less 20 pixels is centred both ways; any other sits at (10, 8).
// Example: on the 664-pixel splash band the 300 M characters exceed 644 pixels and are centred.
TEST(SplashForms, TitleBandPlacesItsLabel) {
  struct Case {
    const char* name;
    QString title;
    bool centred;
  };
  const Case cases[] = {
      {"short", "Quorvane - Buscando o futuro", false},
      {"too wide", QString(300, QLatin1Char('M')), true},
  };
  for (const FormCase& f : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " / " + c.name);
      std::unique_ptr<TfrmBaseDLG> form(f.create());
      form->set_iTitle(c.title);
      const QLabel& label = form->Titulo->Label();
      const int band = form->Titulo->width();
      EXPECT_EQ(label.width(), label.sizeHint().width());
      EXPECT_EQ(label.width() > band - 20, c.centred);
      if (c.centred) {
        EXPECT_EQ(label.x(), (band - label.width()) / 2);
        EXPECT_EQ(label.geometry().center().y(), form->Titulo->rect().center().y());
      } else {
        EXPECT_EQ(label.pos(), QPoint(10, 8));
      }
    }
  }
}

TEST(SplashForms, TitleBandIsHundredGreyStripesFromBlack) {
  TfrmSplash form;
  form.set_iTitle("");
  const QImage band = form.Titulo->grab().toImage();
  const int w = band.width();
  ASSERT_EQ(w, 664);
  int previous = -1;
  for (int i = 0; i < TJvGradientHeaderPanel::kStripes; ++i) {
    SCOPED_TRACE(i);
    // Stripe i spans columns i*w/100 to (i+1)*w/100 - 1 in integer division. With w 664, stripe 0
    // covers 0 to 5 and stripe 1 covers 6 to 12, so stripes are 6 or 7 pixels wide.
    const int left = i * w / 100;
    const int right = (i + 1) * w / 100 - 1;
    // Each stripe is sampled at its first column on row 15 and at its last on row 29. The two
    // samples must match and be grey, and the grey must rise strictly from stripe to stripe.
    const QRgb colour = band.pixel(left, 15);
    EXPECT_EQ(band.pixel(right, 29), colour);  // one plain colour per stripe
    EXPECT_EQ(qRed(colour), qGreen(colour));
    EXPECT_EQ(qGreen(colour), qBlue(colour));
    EXPECT_GT(qRed(colour), previous);
    previous = qRed(colour);
  }
  EXPECT_EQ(band.pixel(0, 0), qRgb(0, 0, 0));
  EXPECT_GT(previous, 240);
}

// The global frmsplashCR is expected null; constructing the forms above does not assign it.
TEST(SplashForms, SplashReferenceStartsEmpty) { EXPECT_EQ(frmsplashCR, nullptr); }

}  // namespace
}  // namespace selvora
