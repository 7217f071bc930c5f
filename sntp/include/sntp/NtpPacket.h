// The NTP message and the rules a reply must meet to be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace selvora {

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
// synchronised), a mode other than 4 (server), an all-zero transmit
// timestamp, or, with checkStratum, a stratum of 0 or above 15.
bool ReplyRejected(const TNtpPacket& packet, bool checkStratum);

}  // namespace selvora
