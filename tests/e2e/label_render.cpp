// Renders one text as the main window's status label shows it, into a PNG:
// the reference the end-to-end tests compare the label's pixels with.
//   label_render OUT.png TEXT
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: label_render OUT.png TEXT\n");
    return 2;
  }
  // The main window's font and a plain label on it, as its design has them.
  QWidget window;
  QFont font("Tahoma");
  font.setPixelSize(11);
  window.setFont(font);
  window.resize(398, 177);
  QLabel label(QString::fromUtf8(argv[2]), &window);
  label.move(24, 104);
  label.adjustSize();
  return label.grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
