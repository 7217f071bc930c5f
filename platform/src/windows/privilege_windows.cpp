#include "platform/privilege.h"

namespace selvora {

bool SecureExecution() { return false; }

void KeepOnlyClockRight() {}

void DropAllRights() {}

}  // namespace selvora
