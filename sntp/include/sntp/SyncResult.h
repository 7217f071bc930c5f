// One synchronisation's exchange with a time server and the setting of the
// clock that follows it at once, and the line in which the clock helper
// reports it to the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/local_clock.h"
#include "sntp/Servidores.h"

namespace selvora {

class TIdSNTP;

struct TSyncResult {
  enum class TKind {
    Set,          // the clock was moved by Step
    Refused,      // the system refused the setting (no right to set the clock)
    Failed,       // the clock could not take the value, or broke
    NoReply,      // no usable reply in time
    Exception,    // the exchange raised (Text)
    Unconfirmed,  // a step too large to take from one server, and the next
                  // one did not confirm it: nothing was set
  };
  TKind Kind = TKind::NoReply;
  TDateTime Reply = 0.0;            // the reply's transmit time, local (with a Step)
  std::chrono::nanoseconds Step{0};  // the offset set, or to be set
  std::string Text;                 // the exception's text

  // The clock was asked to take the reply's step.
  bool Answered() const {
    return Kind == TKind::Set || Kind == TKind::Refused || Kind == TKind::Failed;
  }
  // The line carries the reply's time and step.
  bool HasStep() const { return Answered() || Kind == TKind::Unconfirmed; }
};

// How long one exchange waits for its reply, in milliseconds.
constexpr std::int32_t kExchangeTimeout = 5000;

// The longest exchange whose offset is trusted, on the clock that counts
// the time the computer slept. A pause between the reading of T1 and the
// send, or between the reply and the reading of T4, would shift the offset
// by half its length.
constexpr std::chrono::seconds kMaxExchangeTime{1};
// How far the local clock's T4 - T1 may differ from that: more, and the
// local clock jumped (or was moved) during the exchange.
constexpr std::chrono::milliseconds kMaxClockDisagreement{50};
// A step larger than this either way is taken only when the next server
// measures an offset within kMaxServerDisagreement of it.
constexpr std::chrono::seconds kLargestSingleStep{1000};
constexpr std::chrono::seconds kMaxServerDisagreement{2};

// The program's release date, 00:00 UTC, as a date-time in UTC: a server
// whose time is earlier is wrong.
TDateTime ReleaseDate();

// A client for the server that confirms a large step, its host, port and
// time-out set; empty or null when there is none.
using TConfirmingClient = std::function<std::unique_ptr<TIdSNTP>()>;

// One query with sntp (its host, port and time-out set by the caller), then
// on a usable reply the clock moved at once by the offset it measured. A
// usable reply passes the client's rules, came within kMaxExchangeTime on
// both clocks, and is not older than notBefore (UTC); a step larger than
// kLargestSingleStep needs a usable reply from the confirming client too
// (asked at once, before the setting) with an offset near it, or the result
// is Unconfirmed. Never raises: what the exchange raises comes back as
// Exception, what the clock raises as Failed.
TSyncResult QueryAndSet(TIdSNTP& sntp, TLocalClock& clock,
                        const TConfirmingClient& confirming = {},
                        TDateTime notBefore = ReleaseDate());

// One synchronisation as whatever sets the clock runs it (the clock helper,
// an elevated window): servers[index] asked, the next one in the list (in
// turn) confirming a large step, each with kExchangeTimeout.
TSyncResult SynchroniseClock(std::span<const TServidor> servers, std::size_t index,
                             TLocalClock& clock);

// The result as one line (without its line end), the reply's time in UTC:
//   set 2026-12-13T05:22:37.123Z +3600250.000      (step in milliseconds,
//                                                    to the microsecond)
//   refused <time> <step>      failed <time> <step>    unconfirmed <time> <step>
//   no-reply                   exception <text on one line>
std::string FormatSyncResult(const TSyncResult& result);

// The line back (a trailing line end allowed); the reply's time in this
// process's local time. Empty for anything else.
std::optional<TSyncResult> ParseSyncResult(std::string_view line);

}  // namespace selvora
