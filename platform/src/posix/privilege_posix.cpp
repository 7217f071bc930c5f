#include "platform/privilege.h"

#include <sys/auxv.h>
#include <sys/capability.h>

#include "clock_right.h"

namespace selvora {
namespace {

constexpr cap_value_t kClockRight = CAP_SYS_TIME;

bool ClockRightPermitted(cap_t caps) {
  cap_flag_value_t value = CAP_CLEAR;
  return cap_get_flag(caps, kClockRight, CAP_PERMITTED, &value) == 0 && value == CAP_SET;
}

}  // namespace

bool SecureExecution() { return getauxval(AT_SECURE) != 0; }

void KeepOnlyClockRight() {
  cap_t caps = cap_get_proc();
  if (!caps) return;
  const bool permitted = ClockRightPermitted(caps);
  // Lowering needs no right of its own; the ambient set, bounded by the
  // permitted and inheritable ones, empties with them.
  cap_clear(caps);
  if (permitted) cap_set_flag(caps, CAP_PERMITTED, 1, &kClockRight, CAP_SET);
  cap_set_proc(caps);
  cap_free(caps);
}

void DropAllRights() {
  cap_t caps = cap_init();  // every set empty
  if (!caps) return;
  cap_set_proc(caps);
  cap_free(caps);
}

bool RaiseClockRight(bool raise) {
  cap_t caps = cap_get_proc();
  if (!caps) return false;
  const bool done =
      ClockRightPermitted(caps) &&
      cap_set_flag(caps, CAP_EFFECTIVE, 1, &kClockRight, raise ? CAP_SET : CAP_CLEAR) == 0 &&
      cap_set_proc(caps) == 0;
  cap_free(caps);
  return done;
}

}  // namespace selvora
