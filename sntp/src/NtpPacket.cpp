/*
 * Decodes a fixed-size NTP message into its fields and judges whether a decoded reply may be used.
 * FromBytes copies the four leading one-byte fields, then reads the remaining big-endian 32-bit
 * words in wire order. ReplyRejected looks only at the decoded fields.
 */
#include "sntp/NtpPacket.h"

#include <iterator>

namespace selvora {
namespace {

constexpr std::uint32_t NetworkToHost(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

}  // namespace

TNtpPacket TNtpPacket::FromBytes(std::span<const std::uint8_t, kNtpPacketSize> bytes) {
  const std::uint8_t* p = bytes.data();
  TNtpPacket packet;
  packet.LiVnMode = p[0];
  packet.Stratum = p[1];
  packet.Poll = p[2];
  packet.Precision = p[3];
  // The order of this table is the order of the words on the wire: word i starts at byte 4 + 4*i,
  // so the transmit seconds, the tenth word, start at byte 40.
  std::uint32_t* words[] = {
      &packet.RootDelay,         &packet.RootDispersion,    &packet.ReferenceIdentifier,
      &packet.ReferenceSeconds,  &packet.ReferenceFraction, &packet.OriginateSeconds,
      &packet.OriginateFraction, &packet.ReceiveSeconds,    &packet.ReceiveFraction,
      &packet.TransmitSeconds,   &packet.TransmitFraction};
  for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = NetworkToHost(p + 4 + 4 * i);
  return packet;
}

bool ReplyRejected(const TNtpPacket& packet, bool checkStratum) {
  constexpr std::uint8_t kServerMode = 4;
  // The top two bits are the leap indicator, where 3 marks an unsynchronised server. The low three
  // bits are the mode.
  const bool notSynchronised = (packet.LiVnMode >> 6) == 3;
  const bool notFromAServer = (packet.LiVnMode & 0x07) != kServerMode;
  const bool noTransmitTime = packet.TransmitSeconds == 0 && packet.TransmitFraction == 0;
  // Stratum 0 or above 15 rejects the reply only when the caller asks for the stratum check.
  const bool badStratum = checkStratum && (packet.Stratum == 0 || packet.Stratum > 15);
  return notSynchronised || notFromAServer || noTransmitTime || badStratum;
}

}  // namespace selvora
