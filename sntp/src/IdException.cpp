/*
 * Builds two exception types: a socket error that keeps the system's error code in FLastError, and
 * a time-zone failure with a fixed message.
 */
#include "sntp/IdException.h"

namespace selvora {

EIdSocketError::EIdSocketError(const std::string& message, int errorCode)
    : EIdException(message), FLastError(errorCode) {}

EIdFailedToRetreiveTimeZoneInfo::EIdFailedToRetreiveTimeZoneInfo()
    : EIdException("Failed attempting to retrieve time zone information.") {}

}  // namespace selvora
