#include "platform/privilege.h"

namespace selvora {

bool SecureExecution() { return false; }

void KeepOnlyClockRight() {}

}  // namespace selvora
