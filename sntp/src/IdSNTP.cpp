#include "sntp/IdSNTP.h"

#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <variant>

namespace selvora {
namespace {

// Byte offsets in an NTP message.
constexpr std::size_t kOriginateOffset = 24;
constexpr std::size_t kTransmitOffset = 40;
constexpr std::uint8_t kClientRequestHeader = 0x1B;  // LI 0, version 3, mode 3 (client)

void HostToNetwork(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

// The request's transmit timestamp: the local clock to the millisecond, as
// encoded, with the bits below the millisecond taken from random (drawn
// before the clock is read, so that the draw does not lie between the
// reading and the send), so that a reply echoing it cannot have been made
// up by someone who only guessed our clock.
TNtpTimestamp RequestTimestamp(TDateTime local, double utcBias, std::uint32_t random) {
  TNtpTimestamp t = EncodeNtpTimestamp(local, utcBias);
  // The millisecond the fraction falls in; the clock reads whole
  // milliseconds, and the allowance of 1/100 ms takes up the rounding error
  // of the encoding, which may land just below the millisecond's start.
  constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;
  std::uint64_t ms = (std::uint64_t{t.Fraction} * 1000 + kTwoTo32 / 100) >> 32;
  if (ms == 1000) {
    ms = 0;
    ++t.Seconds;  // wraps into the next era like the encoding does
  }
  // Fractions that decode to this millisecond: [first, next).
  const std::uint64_t first = (ms * kTwoTo32 + 999) / 1000;
  const std::uint64_t next = ((ms + 1) * kTwoTo32 + 999) / 1000;
  t.Fraction = static_cast<std::uint32_t>(first + ((next - first) * random >> 32));
  return t;
}

}  // namespace

TIdSNTP::TIdSNTP(std::unique_ptr<TUdpTransport> transport, std::shared_ptr<TLocalClock> clock)
    : TIdUDPClient(std::move(transport)),
      FClock(clock ? std::move(clock) : std::shared_ptr<TLocalClock>(MakeSystemClock())) {
  Port = 123;
}

TDateTime TIdSNTP::DateTime() {
  const auto wait = ReceiveWait();

  // The name lookup may take long; it is over before the clock is read for
  // a request, so that the time it takes does not count as network delay.
  const std::vector<TUdpEndpoint> servers = ResolveHost();

  std::array<std::uint8_t, kNtpPacketSize> request{};
  std::array<std::uint8_t, kNtpPacketSize> reply{};
  TUdpTransport::TDeadline deadline;  // of the whole wait, from the first request on
  std::optional<TSocketError> failure;
  bool answered = false;
  // One request to each address in turn, to the next only when the system
  // reports the last one unreachable.
  for (const TUdpEndpoint& server : servers) {
    if (deadline && MonotonicNow() >= *deadline) return 0.0;
    // The socket is opened and connected, and so its route chosen, before
    // the clock is read: the send that follows the reading does no more.
    TUdpTransport::TOpened opened = Open(server);
    if (auto* error = std::get_if<TSocketError>(&opened)) {
      failure = std::move(*error);
      continue;
    }
    const auto& connection = std::get<std::unique_ptr<TUdpTransport::TConnection>>(opened);

    request.fill(0);
    request[0] = kClientRequestHeader;
    std::random_device randomSource;
    const std::uint32_t random = randomSource();
    // The zone is read before the clock, so that neither its reading nor
    // its loading (the first reading in a process) lies between T1 and the
    // send, where it would count as the way out.
    const double utcBias = UtcBias();
    const auto started = MonotonicNow();
    const auto booted = BootTimeNow();
    const TPreciseTime t1 = FClock->NowPrecise();
    const TNtpTimestamp sent = RequestTimestamp(FromPrecise(t1), utcBias, random);
    HostToNetwork(sent.Seconds, &request[kTransmitOffset]);
    HostToNetwork(sent.Fraction, &request[kTransmitOffset + 4]);
    if (auto error = connection->Send(request)) {
      failure = std::move(*error);
      continue;
    }
    const auto left = connection->LastSent();
    if (wait && !deadline) deadline = started + *wait;

    for (;;) {
      TUdpReceipt receipt = connection->Receive(deadline);
      if (std::holds_alternative<TUdpTimedOut>(receipt)) return 0.0;
      if (auto* error = std::get_if<TSocketError>(&receipt)) {
        failure = std::move(*error);
        break;  // on to the next address
      }
      const TUdpDatagram& datagram = std::get<TUdpDatagram>(receipt);
      const std::vector<std::uint8_t>& bytes = datagram.Bytes;
      if (datagram.From != server) continue;  // not from where the request went
      if (bytes.size() < kNtpPacketSize) return 0.0;
      if (bytes.size() > kNtpPacketSize) throw MessageTooLongError();
      // The reply to this request echoes its transmit timestamp exactly.
      if (!std::equal(bytes.begin() + kOriginateOffset, bytes.begin() + kOriginateOffset + 8,
                      request.begin() + kTransmitOffset)) {
        continue;
      }
      // T4 at once, before anything is closed or freed.
      FT4 = FClock->NowPrecise();
      FExchangeTime = BootTimeNow() - booted;
      FT1 = t1;
      // Where the system stamped the request as it left and the reply as
      // it came in, and the clock can tell its readings then, T1 and T4 are
      // those: the way from the reading into the system, and the time this
      // process took to wake up and read the reply, do not count as the
      // way out or back. Not when they fall out of order with the readings
      // (the clock was set in between).
      const auto sentAt = left ? FClock->AtRealTime(*left) : std::nullopt;
      const auto arrivedAt =
          datagram.Arrived ? FClock->AtRealTime(*datagram.Arrived) : std::nullopt;
      const TPreciseTime t1Stamped = sentAt.value_or(t1);
      const TPreciseTime t4Stamped = arrivedAt.value_or(FT4);
      if (t1 <= t1Stamped && t1Stamped <= t4Stamped && t4Stamped <= FT4) {
        FT1 = t1Stamped;
        FT4 = t4Stamped;
      }
      std::copy(bytes.begin(), bytes.end(), reply.begin());
      answered = true;
      break;
    }
    if (answered) break;
  }
  // Every address failed at once: the last failure, as the system gave it.
  if (!answered) {
    if (failure) throw SocketException(*failure);
    return 0.0;
  }

  // The offset from the readings themselves, to the nanosecond: T1 as read
  // (the request carries only its millisecond), T2 and T3 undropped.
  const TNtpPacket packet = TNtpPacket::FromBytes(reply);
  const TPreciseTime t2 = DecodeNtpTimestampPrecise(packet.ReceiveSeconds, packet.ReceiveFraction);
  const TPreciseTime t3 =
      DecodeNtpTimestampPrecise(packet.TransmitSeconds, packet.TransmitFraction);
  FRoundTrip = (FT4 - FT1) - (t3 - t2);
  FOffset = ((t2 - FT1) + (t3 - FT4)) / 2;
  FRoundTripDelay = static_cast<double>(FRoundTrip.count()) / (kMsPerDay * 1e6);
  FLocalClockOffset = static_cast<double>(FOffset.count()) / (kMsPerDay * 1e6);
  // The date-times of the exchange, in whole milliseconds.
  FOriginateTimestamp = FromPrecise(FT1);
  FDestinationTimestamp = FromPrecise(FT4);
  FReceiveTimestamp = DecodeNtpTimestamp(packet.ReceiveSeconds, packet.ReceiveFraction);
  FTransmitTimestamp = DecodeNtpTimestamp(packet.TransmitSeconds, packet.TransmitFraction);
  if (ReplyRejected(packet, FCheckStratum)) return 0.0;
  return FTransmitTimestamp;
}

}  // namespace selvora
