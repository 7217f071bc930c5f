// Renders one text as a plain label of the program's windows shows it, into a
// PNG: the reference the end-to-end tests compare the label's pixels with.
//   label_render OUT.png TEXT [FAMILY PIXELS [WINDOW-COLOUR]]
// The default is the main window's font (Tahoma, 11 pixels) on the window
// colour of the style; the About box has other fonts on white. PIXELS 0 takes
// FAMILY for a class name: the font the system gives widgets of that class
// (QMessageBox: the text of a message box).
//   label_render --frame OUT.txt
// writes instead how far the client area of a top-level window like the main
// window lies right of and below the window's position (its frame's corner) as
// Qt has it: "DX DY".
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // As Unicode on every system (a Windows program's argv is in the ANSI
  // code page).
  const QStringList args = QCoreApplication::arguments();
  if (args.size() == 3 && args[1] == QLatin1String("--frame")) {
    QWidget window;
    window.resize(398, 177);
    window.move(100, 100);
    window.show();
    QCoreApplication::processEvents();
    const QPoint offset = window.geometry().topLeft() - window.frameGeometry().topLeft();
    QFile out(args[2]);
    if (!out.open(QIODevice::WriteOnly)) return 1;
    out.write(QByteArray::number(offset.x()) + ' ' + QByteArray::number(offset.y()) + '\n');
    return out.flush() ? 0 : 1;
  }
  if (args.size() != 3 && args.size() != 5 && args.size() != 6) {
    std::fprintf(stderr, "usage: label_render OUT.png TEXT [FAMILY PIXELS [WINDOW-COLOUR]]\n");
    return 2;
  }
  QWidget window;
  const QString family = args.size() > 3 ? args[3] : QStringLiteral("Tahoma");
  const int pixels = args.size() > 3 ? args[4].toInt() : 11;
  QFont font = QApplication::font(family.toLatin1().constData());
  if (pixels > 0) {
    font = QFont(family);
    font.setPixelSize(pixels);
  }
  window.setFont(font);
  if (args.size() > 5) {
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(args[5]));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
  }
  window.resize(800, 480);
  QLabel label(args[2], &window);
  label.move(24, 104);
  label.adjustSize();
  return label.grab().save(args[1], "PNG") ? 0 : 1;
}
