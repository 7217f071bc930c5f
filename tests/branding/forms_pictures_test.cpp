// The committed pictures and icons keep the formats and sizes the forms and the
// main window rely on (they are drawn by tools/make_pictures.py).
#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include "uKitControles.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace selvora {
namespace {

TEST(Pictures, FormatsAndSizes) {
  struct Case {
    QString alias;
    QByteArray format;
    QSize size;
    bool alpha;
  };
  const Case cases[] = {
      {kFundo, "jpeg", {710, 429}, false},
      {kMascara, "bmp", {710, 429}, false},
      {kIcone, "png", {48, 48}, true},
      {kLogo, "jpeg", {341, 162}, false},
      {":/app/main16.png", "png", {16, 16}, true},
      {":/app/main.png", "png", {32, 32}, true},
      {":/app/main48.png", "png", {48, 48}, true},
  };
  ImagemKit(kFundo);  // registers the forms' resources
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias.toStdString());
    QImageReader reader(c.alias);
    EXPECT_EQ(reader.format(), c.format);
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.size(), c.size);
    EXPECT_EQ(image.hasAlphaChannel(), c.alpha);
  }
}

TEST(Pictures, MaskIsPaletteBitmapOutliningTheBackground) {
  const QImage mask = ImagemKit(kMascara);
  EXPECT_EQ(mask.format(), QImage::Format_Indexed8);
  EXPECT_EQ(mask.colorCount(), 256);
  const QImage background = ImagemKit(kFundo);
  // The panel's middle is kept and light grey; the top row is cut away.
  EXPECT_NE(mask.pixel(350, 300), qRgb(255, 255, 0));
  const QColor panel = background.pixelColor(350, 300);
  EXPECT_GT(panel.lightness(), 200);
  EXPECT_LT(panel.saturation(), 20);
  EXPECT_EQ(mask.pixel(350, 0), qRgb(255, 255, 0));
  // The card rising at the upper right is kept above the panel.
  EXPECT_NE(mask.pixel(600, 30), qRgb(255, 255, 0));
  EXPECT_EQ(mask.pixel(100, 30), qRgb(255, 255, 0));
}

TEST(Pictures, TrayIconIsOne32PixelImageIn16Colours) {
  QFile file(":/app/tray.ico");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray data = file.readAll();
  ASSERT_EQ(data.size(), 766);
  const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
  EXPECT_EQ(qFromLittleEndian<quint16>(bytes + 2), 1);   // icon
  EXPECT_EQ(qFromLittleEndian<quint16>(bytes + 4), 1);   // one image
  EXPECT_EQ(bytes[6], 32);                               // width
  EXPECT_EQ(bytes[7], 32);                               // height
  EXPECT_EQ(bytes[8], 16);                               // colours
  EXPECT_EQ(qFromLittleEndian<quint16>(bytes + 12), 4);  // bits per pixel
  EXPECT_EQ(qFromLittleEndian<quint32>(bytes + 14), 766u - 22u);
  EXPECT_EQ(qFromLittleEndian<quint32>(bytes + 22), 40u);  // BITMAPINFOHEADER

  const QImage watch(":/app/tray.ico");
  ASSERT_EQ(watch.size(), QSize(32, 32));
  EXPECT_EQ(qAlpha(watch.pixel(0, 0)), 0);                         // transparent ground
  EXPECT_EQ(watch.pixel(11, 11), qRgb(255, 255, 255));             // white dial
  EXPECT_EQ(watch.pixel(15, 12), qRgb(0, 0, 0));                   // a hand
  EXPECT_EQ(qGray(watch.pixel(15, 2)), qRed(watch.pixel(15, 2)));  // grey strap
  EXPECT_EQ(qAlpha(watch.pixel(15, 2)), 255);
}

TEST(Pictures, MainIconIsBlackLetteringOnTransparentGround) {
  for (const char* alias : {":/app/main16.png", ":/app/main.png", ":/app/main48.png"}) {
    SCOPED_TRACE(alias);
    const QImage icon = QImage(alias).convertToFormat(QImage::Format_ARGB32);
    int black = 0;
    for (int y = 0; y < icon.height(); ++y) {
      for (int x = 0; x < icon.width(); ++x) {
        const QRgb p = icon.pixel(x, y);
        ASSERT_TRUE(qAlpha(p) == 0 || p == qRgb(0, 0, 0)) << x << "," << y;
        black += qAlpha(p) != 0;
      }
    }
    EXPECT_GT(black, 10);
  }
  EXPECT_EQ(QIcon(":/app/main.ico").availableSizes().size(), 3);
}

}  // namespace
}  // namespace selvora
