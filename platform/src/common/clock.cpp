/*
 * Reads the local clock as a TDateTime, zero when its fields cannot be encoded.
 */
#include "platform/clock.h"

namespace selvora {

TDateTime NowLocal() { return EncodeDateTime(GetLocalTime()).value_or(0.0); }

}  // namespace selvora
