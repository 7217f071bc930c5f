// Shows the branded forms on a real display for screenshot_forms.sh.
//   forms_demo splash   the splash screen over a plain window
//   forms_demo sobre    the About box
// Prints "pronto" when the form is up, and one line per mouse press naming the
// window that got it. Ends by itself after 60 s.
#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

#include <cstdio>

#include "ufrmSobreCR.h"
#include "ufrmsplashCR.h"

namespace {

class RelataCliques : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
      const auto* widget = static_cast<QWidget*>(watched);
      if (widget->isWindow()) {
        std::printf("clique em %s\n", qPrintable(widget->windowTitle()));
        std::fflush(stdout);
      }
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("splash");
  RelataCliques clicks;
  app.installEventFilter(&clicks);

  QWidget ground;
  ground.setWindowTitle(QStringLiteral("fundo"));
  ground.setWindowFlag(Qt::FramelessWindowHint);
  QPalette palette = ground.palette();
  palette.setColor(QPalette::Window, QColor(40, 90, 140));
  ground.setPalette(palette);
  ground.setAutoFillBackground(true);
  ground.setGeometry(QGuiApplication::primaryScreen()->geometry());
  ground.show();
  QCoreApplication::processEvents();

  if (what == QLatin1String("sobre")) {
    selvora::AbreSobre(QStringLiteral("Selvora"), QStringLiteral("1.0.0.1"),
                       QStringLiteral("Quorvane - Buscando o futuro"));
  } else {
    selvora::frmsplashCR = new selvora::TfrmsplashCR;
    selvora::frmsplashCR->set_iVersion(QStringLiteral("1.0.0.1"));
    selvora::frmsplashCR->set_iProject(QStringLiteral("Selvora"));
    selvora::frmsplashCR->set_iTitle(QStringLiteral("Quorvane - Buscando o futuro"));
    selvora::frmsplashCR->show();
    selvora::frmsplashCR->repaint();
    const QPoint at = selvora::frmsplashCR->pos();
    std::printf("splash em %d %d\n", at.x(), at.y());
  }
  QTimer::singleShot(500, [] {
    std::printf("pronto\n");
    std::fflush(stdout);
  });
  QTimer::singleShot(60000, &app, &QCoreApplication::quit);
  const int code = QApplication::exec();
  delete selvora::frmsplashCR;
  delete selvora::FrmSobreCR;
  return code;
}
