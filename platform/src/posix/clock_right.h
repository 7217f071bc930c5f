// Raising and lowering the right to set the clock, for the clock setter.
#pragma once

namespace selvora {

// Makes CAP_SYS_TIME effective (raise) or not; false when the process does
// not hold it, or the system refused.
bool RaiseClockRight(bool raise);

}  // namespace selvora
