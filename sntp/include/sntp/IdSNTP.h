// The SNTP client: one query of a time server per call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/local_clock.h"
#include "sntp/IdException.h"
#include "sntp/IdUDPClient.h"
#include "sntp/NtpPacket.h"
#include "sntp/NtpTimestamp.h"

namespace selvora {

class TIdSNTP : public TIdUDPClient {
 public:
  // transport: the Asio one by default. clock: the local clock, read for the
  // request's transmit timestamp and for the arrival of the reply; the
  // computer's by default.
  explicit TIdSNTP(std::unique_ptr<TUdpTransport> transport = nullptr,
                   std::shared_ptr<TLocalClock> clock = nullptr);

  // One query per call: the server's transmit time as a local date-time, or
  // 0.0 when no usable answer came. Raises EIdSocketError for failures the
  // system reports (a name that does not resolve, every address of the host
  // unreachable, a reply longer than 48 bytes ...) and
  // EIdFailedToRetreiveTimeZoneInfo.
  //
  // The host name is looked up first, to every address it has (both
  // families where this machine has addresses of them), before the local
  // clock is read for a request's transmit timestamp, which is taken just
  // before its send. The addresses are asked in the resolver's order, one
  // request each, and the next one only when the system reports the last
  // one unreachable at once (no route to it, or an ICMP port, host or
  // network unreachable in answer to the request).
  //
  // Only a datagram from the address the request went to that echoes that
  // request's transmit timestamp exactly is taken as the reply; others are
  // dropped. The whole wait, over every address, ends when ReceiveTimeout
  // has passed since the first request was stamped.
  TDateTime DateTime();

  // How long the last answered exchange took, from just before T1 was read
  // to just after T4 was, on the clock that counts the time the computer
  // slept (BootTimeNow): a bound on the error of its offset that neither a
  // pause of the process (a stop signal) nor a suspend can hide.
  std::chrono::nanoseconds ExchangeTime() const { return FExchangeTime; }
  // The same exchange by the local clock: T4 - T1.
  std::chrono::nanoseconds LocalExchangeTime() const { return FT4 - FT1; }
  // The clock that times the exchange; tests replace it.
  std::function<std::chrono::nanoseconds()> BootTimeNow = &BootTime;
  // The monotonic clock of the wait's deadline; tests replace it.
  std::function<TUdpTransport::TClock::time_point()> MonotonicNow = [] {
    return TUdpTransport::TClock::now();
  };

  // The last exchange that received a whole reply, at full resolution: T1
  // and T4 as the local clock read them, T2 and T3 to the nanosecond. The
  // offset ((T2 - T1) + (T3 - T4)) / 2 and the round trip
  // (T4 - T1) - (T3 - T2).
  std::chrono::nanoseconds Offset() const { return FOffset; }
  std::chrono::nanoseconds RoundTrip() const { return FRoundTrip; }

  // Offset() and RoundTrip() in days.
  double AdjustmentTime() const { return FLocalClockOffset; }
  double RoundTripDelay() const { return FRoundTripDelay; }
  bool CheckStratum() const { return FCheckStratum; }
  void SetCheckStratum(bool value) { FCheckStratum = value; }

 private:
  std::shared_ptr<TLocalClock> FClock;
  TDateTime FDestinationTimestamp = 0.0;  // T4
  double FLocalClockOffset = 0.0;         // ((T2 - T1) + (T3 - T4)) / 2
  TDateTime FOriginateTimestamp = 0.0;    // T1
  TDateTime FReceiveTimestamp = 0.0;      // T2
  double FRoundTripDelay = 0.0;           // (T4 - T1) - (T3 - T2)
  TDateTime FTransmitTimestamp = 0.0;     // T3
  bool FCheckStratum = true;
  std::chrono::nanoseconds FExchangeTime{0};
  TPreciseTime FT1{0};
  TPreciseTime FT4{0};
  std::chrono::nanoseconds FOffset{0};
  std::chrono::nanoseconds FRoundTrip{0};
};

}  // namespace selvora
