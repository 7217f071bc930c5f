// Exceptions of the network and time-zone layer.
#pragma once

#include <stdexcept>
#include <string>

namespace selvora {

class EIdException : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// An error the operating system reported on a socket operation or a name
// lookup; LastError() is the system's own code.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(const std::string& message, int errorCode);
  int LastError() const noexcept { return FLastError; }

 private:
  int FLastError;
};

// The time-zone record could not be read.
class EIdFailedToRetreiveTimeZoneInfo : public EIdException {
 public:
  EIdFailedToRetreiveTimeZoneInfo();
};

}  // namespace selvora
