// Builds without D-Bus (Windows): no StatusNotifierItem; Qt's tray icon serves.
#include "StatusNotifierItem.h"

namespace selvora {

std::unique_ptr<TStatusNotifierItem> TStatusNotifierItem::Make(const QString&, const QIcon&, QMenu*,
                                                               const QString&) {
  return nullptr;
}

}  // namespace selvora
