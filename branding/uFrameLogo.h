// Frame with the maker's logo, shown unscaled from its top-left corner.
#pragma once

#include <QLabel>
#include <QWidget>

namespace selvora {

class TFrameLogo : public QWidget {
  Q_OBJECT
 public:
  explicit TFrameLogo(QWidget* parent = nullptr);

  QLabel* Image1 = nullptr;
};

}  // namespace selvora
