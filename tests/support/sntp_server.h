// What the loopback SNTP server answers: replies in the server's mode read
// from a clock of its own, and the ways a server can misbehave, each a
// handler for TLoopbackServer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace selvora::testing {

using TServerTime = TLoopbackServer::TClock::time_point;

// An instant as an NTP timestamp in 8 bytes: seconds since 1900 (modulo
// 2^32, so that instants after 2036-02-07 fall into the next era) and the
// fraction of the second.
std::array<std::uint8_t, 8> NtpStamp(TServerTime t);

struct TServerReplyFields {
  std::uint8_t Leap = 0;
  std::uint8_t Version = 3;
  std::uint8_t Stratum = 2;
  std::array<std::uint8_t, 4> RefId{'L', 'O', 'C', 'L'};
  // Default: the request's transmit time (bytes 40 to 47, zeros where the
  // request is shorter).
  std::optional<std::array<std::uint8_t, 8>> Originate;
};

// A 48-byte reply in the server's mode (4) with poll 6, precision -20, a
// root dispersion of 16/65536 s and the transmit time as reference time;
// received and transmit are readings of the server's clock.
std::vector<std::uint8_t> ServerReply(const std::vector<std::uint8_t>& request,
                                      TServerTime received, TServerTime transmit,
                                      const TServerReplyFields& fields = {});

// The server's own clock runs Offset ahead of this machine's; forged
// datagrams carry a clock Forged ahead of this machine's (behind when
// negative), so that a value taken from one of them shows.
struct TServerClocks {
  std::chrono::nanoseconds Offset{0};
  std::chrono::nanoseconds Forged = std::chrono::hours{-2};
};

// The handler acting out a behaviour named by words[0] with the arguments
// that follow (kSntpBehaviours lists them); raises std::invalid_argument
// for words it does not know.
TLoopbackServer::TExchangeHandler SntpBehaviour(const std::vector<std::string>& words,
                                                const TServerClocks& clocks);

// One line for each behaviour: its words and what the server then does.
extern const char* const kSntpBehaviours;

}  // namespace selvora::testing
