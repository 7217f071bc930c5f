/*
 * Builds SNTP server replies and the handlers that act out each named server behaviour for
 * TLoopbackServer. NtpStamp turns a system_clock instant into the 8-byte NTP format. ServerReply
 * lays out a 48-byte reply from two readings of the server's clock. SntpBehaviour parses the
 * behaviour words once, throwing std::invalid_argument on bad input, and returns a lambda that
 * runs on the server's thread for each request. Genuine replies read the clock shifted by Offset
 * and forged ones the clock shifted by Forged, so a client that takes a forged time shows it.
 */
#include "support/sntp_server.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

#include "support/bytes.h"

namespace selvora::testing {

namespace {

using namespace std::chrono_literals;
using TClock = TLoopbackServer::TClock;
using TExchange = TLoopbackServer::TExchange;
using TOutgoing = TLoopbackServer::TOutgoing;
using TBytes = std::vector<std::uint8_t>;

constexpr std::int64_t kNtpToUnix = 2208988800;  // 1900-01-01 to 1970-01-01 in seconds

TClock::duration Ticks(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<TClock::duration>(span);
}

// Copies the request's transmit timestamp, which the reply echoes as originate. Bytes a request
// lacks stay zero, so a request of 40 bytes or fewer gives all zeros.
std::array<std::uint8_t, 8> TransmitOf(const TBytes& request) {
  std::array<std::uint8_t, 8> stamp{};
  for (std::size_t i = 40; i < std::min<std::size_t>(request.size(), 48); ++i) {
    stamp[i - 40] = request[i];
  }
  return stamp;
}

// Accepts only a whole decimal int in [low, high]. stoi skips leading whitespace and stops at the
// first non-digit, so end must reach the end of text: "12x" fails, while " 12" passes.
int Number(const std::string& text, int low, int high, const std::string& what) {
  std::size_t end = 0;
  int value = 0;
  try {
    value = std::stoi(text, &end);
  } catch (const std::exception&) {
    // An empty string, text with no digits, or an overflow throws inside stoi. Setting end to 0
    // turns all of these into the one invalid_argument below.
    end = 0;
  }
  if (end == 0 || end != text.size() || value < low || value > high) {
    throw std::invalid_argument(what + ": " + text + " is not a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

}  // namespace

std::array<std::uint8_t, 8> NtpStamp(TServerTime t) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so before 1970 rest is negative and is folded into [0, 1e9) by
  // borrowing a second. For example, -1.5 s gives seconds -1 and rest -5e8, which become -2 and
  // 5e8.
  std::int64_t seconds = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  std::array<std::uint8_t, 8> stamp{};
  PutBigEndian32(stamp, 0, static_cast<std::uint32_t>(seconds + kNtpToUnix));
  PutBigEndian32(stamp, 4,
                 static_cast<std::uint32_t>((static_cast<std::uint64_t>(rest) << 32) / 1000000000));
  return stamp;
}

std::vector<std::uint8_t> ServerReply(const std::vector<std::uint8_t>& request,
                                      TServerTime received, TServerTime transmit,
                                      const TServerReplyFields& fields) {
  TBytes reply(48, 0);
  // Leap fills the top two bits, Version the next three and mode 4 the low three. The defaults
  // Leap 0 and Version 3 give 0x1C.
  reply[0] = static_cast<std::uint8_t>(fields.Leap << 6 | fields.Version << 3 | 4);
  reply[1] = fields.Stratum;
  reply[2] = 6;     // poll: 64 s
  reply[3] = 0xEC;  // precision: 2^-20 s
  // Bytes 4 to 7, the root delay, stay zero.
  PutBigEndian32(reply, 8, 0x10);
  std::copy(fields.RefId.begin(), fields.RefId.end(), reply.begin() + 12);
  const auto sent = NtpStamp(transmit);
  std::copy(sent.begin(), sent.end(), reply.begin() + 16);
  // An explicit Originate, even one of all zeros, replaces the echo of the request.
  const auto originate = fields.Originate.value_or(TransmitOf(request));
  std::copy(originate.begin(), originate.end(), reply.begin() + 24);
  const auto came = NtpStamp(received);
  std::copy(came.begin(), came.end(), reply.begin() + 32);
  // The same stamp fills the reference field at 16 and the transmit field at 40, so a later
  // rewrite must touch both offsets.
  std::copy(sent.begin(), sent.end(), reply.begin() + 40);
  return reply;
}

const char* const kSntpBehaviours =
    "  genuine                       the true answer (the default)\n"
    "  silent                        no answer\n"
    "  other-port-then-genuine       a forged answer from the other port, 50 ms, the true one\n"
    "  other-port-only               the true answer, from the other port\n"
    "  wrong-originate-then-genuine  a forged answer echoing the request's transmit time with\n"
    "                                every byte XOR 0x5A, 50 ms, the true one\n"
    "  wrong-originate-only          the server's time, with an originate time of zeros\n"
    "  replay-then-genuine           to the first request the true answer; to the later ones\n"
    "                                that first answer again, 50 ms, the true one\n"
    "  replay-only                   the same without the true answer to later requests\n"
    "  flood COUNT SIZES same-port|other-port\n"
    "                                COUNT datagrams of random bytes (sizes picked from the\n"
    "                                comma-separated SIZES, the same for the same request\n"
    "                                number), then the true answer\n"
    "  two-replies                   the true answer, 20 ms, a forged one echoing the request\n"
    "  forged [li=N] [stratum=N] [refid=TEXT]\n"
    "                                a forged answer echoing the request (LI 0, stratum 2,\n"
    "                                refid LOCL unless given)\n"
    "  truncated SIZE                the true answer cut to (or padded with zeros to) SIZE\n"
    "                                bytes\n";

TLoopbackServer::TExchangeHandler SntpBehaviour(const std::vector<std::string>& words,
                                                const TServerClocks& clocks) {
  // With no words, the behaviour is genuine with no arguments.
  const std::string name = words.empty() ? "genuine" : words[0];
  const std::vector<std::string> args(words.empty() ? words.end() : words.begin() + 1, words.end());
  // Checks for an exact argument count. forged accepts a varying number of arguments and does not
  // call it.
  const auto takes = [&](std::size_t count) {
    if (args.size() != count) {
      throw std::invalid_argument(name + " takes " + std::to_string(count) + " argument(s)");
    }
  };
  const TClock::duration offset = Ticks(clocks.Offset);
  const TClock::duration forgedOffset = Ticks(clocks.Forged);

  // The true answer, read from the server's clock as it leaves.
  const auto genuine = [offset](const TExchange& e) {
    // The received time is Arrival, which already includes the inbound delay, plus the server's
    // offset. sendGenuine rewrites the transmit time read here when the datagram leaves.
    return ServerReply(e.Request(), e.Arrival() + offset, TClock::now() + offset);
  };
  // Sent with its transmit (and reference) time read again as it leaves,
  // after any simulated delay.
  const auto sendGenuine = [genuine, offset](TExchange& e) {
    // The fields are positional: the reply does not come from the other port, and it is marked
    // Genuine for the reports.
    TOutgoing reply{genuine(e), false, true};
    // Stamps the leaving instant, which Send back-dates by the delay, into offsets 16 and 40. The
    // transmit time therefore does not lag the actual send.
    reply.Leaving = [offset](TBytes& bytes, TClock::time_point leaves) {
      const auto sent = NtpStamp(leaves + offset);
      std::copy(sent.begin(), sent.end(), bytes.begin() + 16);
      std::copy(sent.begin(), sent.end(), bytes.begin() + 40);
    };
    e.Send(std::move(reply));
  };
  // An answer from the forged clock.
  const auto forged = [forgedOffset](const TExchange& e, const TServerReplyFields& fields = {}) {
    // Both received and transmit come from the forged clock, by default two hours behind this
    // machine's.
    const TServerTime t = TClock::now() + forgedOffset;
    return ServerReply(e.Request(), t, t, fields);
  };

  if (name == "genuine") {
    takes(0);
    return sendGenuine;
  }
  if (name == "silent") {
    takes(0);
    // Sends nothing at all.
    return [](TExchange&) {};
  }
  if (name == "other-port-then-genuine") {
    takes(0);
    return [=](TExchange& e) {
      // The forged answer comes from the second socket, 50 ms before the genuine one arrives from
      // the port that was asked.
      e.Send({forged(e), true});
      e.Pause(50ms);
      sendGenuine(e);
    };
  }
  if (name == "other-port-only") {
    takes(0);
    // The content is correct, but it comes from OtherPort and Genuine stays false.
    return [=](TExchange& e) { e.Send({genuine(e), true}); };
  }
  if (name == "wrong-originate-then-genuine") {
    takes(0);
    return [=](TExchange& e) {
      TServerReplyFields fields;
      fields.Originate = TransmitOf(e.Request());
      // Flipping every byte makes the originate differ from the request's transmit time in all
      // eight bytes, even when that time is all zeros.
      for (std::uint8_t& b : *fields.Originate) b ^= 0x5A;
      e.Send({forged(e, fields)});
      e.Pause(50ms);
      sendGenuine(e);
    };
  }
  if (name == "wrong-originate-only") {
    takes(0);
    return [offset](TExchange& e) {
      TServerReplyFields fields;
      fields.Originate = std::array<std::uint8_t, 8>{};  // a server ignoring the request
      // Uses the true server clock, so only the originate field marks the reply as wrong.
      const TServerTime t = TClock::now() + offset;
      e.Send({ServerReply(e.Request(), t, t, fields)});
    };
  }
  if (name == "replay-then-genuine" || name == "replay-only") {
    takes(0);
    const bool thenGenuine = name == "replay-then-genuine";
    // Every copy of the returned handler shares this buffer, so the first reply is remembered
    // across requests.
    auto first = std::make_shared<TBytes>();
    return [=](TExchange& e) {
      // The first request is recognised by the empty buffer. genuine always yields 48 bytes, so
      // the buffer is filled from then on.
      if (first->empty()) {
        *first = genuine(e);
        e.Send({*first, false, true});
        return;
      }
      // Later requests get the first answer byte for byte, so its originate does not match their
      // transmit time.
      e.Send({*first});
      if (thenGenuine) {
        e.Pause(50ms);
        sendGenuine(e);
      }
    };
  }
  if (name == "flood") {
    takes(3);
    const int count = Number(args[0], 0, 100000, "flood COUNT");
    std::vector<std::size_t> sizes;
    // A loop bound of at <= size makes an empty SIZES, or a trailing comma, produce an empty field
    // that Number rejects, so sizes is never empty. For example, "48,100" gives 48, then 100, and
    // then at is 7, which passes the end.
    for (std::size_t at = 0; at <= args[1].size();) {
      const std::size_t comma = std::min(args[1].find(',', at), args[1].size());
      sizes.push_back(static_cast<std::size_t>(
          Number(args[1].substr(at, comma - at), 0, 65507, "flood SIZES")));
      at = comma + 1;
    }
    if (args[2] != "same-port" && args[2] != "other-port") {
      throw std::invalid_argument("flood: same-port or other-port, not " + args[2]);
    }
    const bool otherPort = args[2] == "other-port";
    return [=](TExchange& e) {
      // The seed is the request index plus one, so a given request number always gets the same
      // sizes and bytes.
      std::mt19937 random(static_cast<std::mt19937::result_type>(e.Index() + 1));
      std::uniform_int_distribution<std::size_t> pick(0, sizes.size() - 1);
      for (int i = 0; i < count; ++i) {
        TBytes junk(sizes[pick(random)]);
        // Uses the top byte of each 32-bit draw.
        for (std::uint8_t& b : junk) b = static_cast<std::uint8_t>(random() >> 24);
        e.Send({std::move(junk), otherPort});
      }
      // The genuine answer still follows the junk, after COUNT datagrams.
      sendGenuine(e);
    };
  }
  if (name == "two-replies") {
    takes(0);
    return [=](TExchange& e) {
      // The genuine reply goes first, and a forged one follows 20 ms later as a second answer to
      // the same request.
      sendGenuine(e);
      e.Pause(20ms);
      e.Send({forged(e)});
    };
  }
  if (name == "forged") {
    TServerReplyFields fields;
    for (const std::string& arg : args) {
      const std::size_t eq = arg.find('=');
      // Without '=', the value is empty: li and stratum then fail, and an empty refid gives four
      // zero bytes.
      const std::string key = arg.substr(0, eq), value = eq == arg.npos ? "" : arg.substr(eq + 1);
      if (key == "li") {
        fields.Leap = static_cast<std::uint8_t>(Number(value, 0, 3, "li"));
      } else if (key == "stratum") {
        fields.Stratum = static_cast<std::uint8_t>(Number(value, 0, 255, "stratum"));
      } else if (key == "refid" && value.size() <= 4) {
        fields.RefId = {};
        std::copy(value.begin(), value.end(), fields.RefId.begin());
      } else {
        throw std::invalid_argument("forged: li=N, stratum=N or refid=TEXT, not " + arg);
      }
    }
    return [=](TExchange& e) { e.Send({forged(e, fields)}); };
  }
  if (name == "truncated") {
    takes(1);
    const auto size = static_cast<std::size_t>(Number(args[0], 0, 65507, "truncated SIZE"));
    return [=](TExchange& e) {
      TBytes packet = genuine(e);
      // resize both cuts and pads with zeros: SIZE 47 drops the last transmit byte, and SIZE 60
      // adds 12 zero bytes.
      packet.resize(size, 0);
      e.Send({std::move(packet)});
    };
  }
  throw std::invalid_argument("unknown behaviour: " + name);
}

}  // namespace selvora::testing
