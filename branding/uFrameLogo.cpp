#include "uFrameLogo.h"

#include <QVBoxLayout>

#include "uKitControles.h"

namespace selvora {

TFrameLogo::TFrameLogo(QWidget* parent) : QWidget(parent) {
  resize(340, 163);
  Image1 = new QLabel(this);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setPixmap(PixmapKit(kLogo));
  // Fills the frame whatever its size; the picture is cut off at the edges.
  Image1->setMinimumSize(0, 0);
  Image1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Image1);
}

}  // namespace selvora
