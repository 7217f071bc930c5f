// The SNTP client: NTP timestamps, the local offset from UTC and the query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/datetime.h"
#include "sntp/IdException.h"
#include "sntp/IdUDPClient.h"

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

// An NTP timestamp as a local date-time of whole milliseconds (the part
// below one millisecond is dropped), with the offset from UTC now in force.
// Seconds with the top bit set count from 1900 (1968-01-20 to 2036-02-07);
// those with it clear count from 2036-02-07 06:28:16 UTC (the next era).
TDateTime DecodeNtpTimestamp(std::uint32_t seconds, std::uint32_t fraction);

constexpr std::size_t kNtpPacketSize = 48;

// An NTP message in decoded form: the four header bytes as they arrive,
// then the eleven 32-bit words in host byte order.
struct TNtpPacket {
  std::uint8_t LiVnMode = 0;
  std::uint8_t Stratum = 0;
  std::uint8_t Poll = 0;
  std::uint8_t Precision = 0;
  std::uint32_t RootDelay = 0;
  std::uint32_t RootDispersion = 0;
  std::uint32_t ReferenceIdentifier = 0;
  std::uint32_t ReferenceSeconds = 0;
  std::uint32_t ReferenceFraction = 0;
  std::uint32_t OriginateSeconds = 0;
  std::uint32_t OriginateFraction = 0;
  std::uint32_t ReceiveSeconds = 0;
  std::uint32_t ReceiveFraction = 0;
  std::uint32_t TransmitSeconds = 0;
  std::uint32_t TransmitFraction = 0;

  static TNtpPacket FromBytes(std::span<const std::uint8_t, kNtpPacketSize> bytes);
};

// True when a reply must not be used: leap indicator 3 (server clock not
// synchronised), an all-zero transmit timestamp, or, with checkStratum, a
// stratum of 0 or above 15.
bool ReplyRejected(const TNtpPacket& packet, bool checkStratum);

class TIdSNTP : public TIdUDPClient {
 public:
  // The local clock, read for the request's transmit timestamp and for the
  // arrival of the reply; NowLocal by default.
  using TLocalClock = std::function<TDateTime()>;

  explicit TIdSNTP(std::unique_ptr<TUdpTransport> transport = nullptr, TLocalClock clock = {});

  // One query per call: the server's transmit time as a local date-time, or
  // 0.0 when no usable answer came. Raises EIdSocketError for failures the
  // system reports (a name that does not resolve, a reply longer than 48
  // bytes ...) and EIdFailedToRetreiveTimeZoneInfo.
  //
  // The host name is looked up before the local clock is read for the
  // request's transmit timestamp, which is taken just before the send.
  //
  // Only a datagram from the endpoint the request went to that echoes the
  // request's transmit timestamp exactly is taken as the reply; others are
  // dropped and the wait goes on until ReceiveTimeout has passed since the
  // request was sent.
  TDateTime DateTime();

  double AdjustmentTime() const { return FLocalClockOffset; }  // days
  double RoundTripDelay() const { return FRoundTripDelay; }    // days
  bool CheckStratum() const { return FCheckStratum; }
  void SetCheckStratum(bool value) { FCheckStratum = value; }

 private:
  TLocalClock FClock;
  TDateTime FDestinationTimestamp = 0.0;  // T4
  double FLocalClockOffset = 0.0;         // ((T2 - T1) + (T3 - T4)) / 2
  TDateTime FOriginateTimestamp = 0.0;    // T1
  TDateTime FReceiveTimestamp = 0.0;      // T2
  double FRoundTripDelay = 0.0;           // (T4 - T1) - (T3 - T2)
  TDateTime FTransmitTimestamp = 0.0;     // T3
  bool FCheckStratum = true;
};

}  // namespace selvora
