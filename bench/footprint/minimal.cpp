// The smallest Qt Widgets program with a window and a tray icon, to compare
// Selvora's footprint with. With --text the window also shows a few labels
// and buttons, so that the share of text rendering (fonts, shaping) can be
// told apart from the rest.
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::darkGreen);
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.show();
  QWidget window;
  window.setWindowTitle("footprint_minimal");
  window.resize(398, 177);
  if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
    for (int i = 0; i < 4; ++i)
      (new QLabel(QString("Texto %1: 00:00:00").arg(i), &window))->move(24, 24 + 40 * i);
    (new QPushButton("Ajustar agora", &window))->setGeometry(271, 8, 113, 25);
    (new QPushButton("Fechar e sair", &window))->setGeometry(271, 60, 113, 25);
  }
  window.show();
  return app.exec();
}
