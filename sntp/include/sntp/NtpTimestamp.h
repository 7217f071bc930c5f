// NTP timestamps and the local offset from UTC.
#pragma once

#include <cstdint>

#include "platform/datetime.h"

namespace selvora {

// Local time minus UTC now, in days (a date-time span). The zone record is
// read anew at every call. Raises EIdFailedToRetreiveTimeZoneInfo when it
// cannot be read.
double LocalTimeOffset();
// UTC minus local time now, in days: -LocalTimeOffset().
double UtcBias();

// An NTP timestamp: seconds since 1900-01-01 00:00:00 UTC modulo 2^32, and
// the part of a second in units of 2^-32 s.
struct TNtpTimestamp {
  std::uint32_t Seconds = 0;
  std::uint32_t Fraction = 0;

  friend bool operator==(const TNtpTimestamp&, const TNtpTimestamp&) = default;
};

// A local date-time (from 1900-01-01 00:00 UTC on) as an NTP timestamp,
// with the offset from UTC now in force. Instants from 2036-02-07 06:28:16
// UTC on wrap into the next era.
TNtpTimestamp EncodeNtpTimestamp(TDateTime local);
// The same with the offset given: utcBias is UTC minus local time in days,
// as UtcBias() read it.
TNtpTimestamp EncodeNtpTimestamp(TDateTime local, double utcBias);

// An NTP timestamp as a local date-time of whole milliseconds (the part
// below one millisecond is dropped), with the offset from UTC now in force.
// Seconds with the top bit set count from 1900 (1968-01-20 to 2036-02-07);
// those with it clear count from 2036-02-07 06:28:16 UTC (the next era).
TDateTime DecodeNtpTimestamp(std::uint32_t seconds, std::uint32_t fraction);

// The same instant at full resolution: the fraction to the nearest
// nanosecond, nothing dropped. For measuring the clock's offset.
TPreciseTime DecodeNtpTimestampPrecise(std::uint32_t seconds, std::uint32_t fraction);

}  // namespace selvora
