// One synchronisation's exchange with a time server and the setting of the
// clock that follows it at once, and the line in which the clock helper
// reports it to the window.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/local_clock.h"

namespace selvora {

class TIdSNTP;

struct TSyncResult {
  enum class TKind {
    Set,        // the clock was moved by Step
    Refused,    // the system refused the setting (no right to set the clock)
    Failed,     // the clock could not take the value, or broke
    NoReply,    // no usable reply in time
    Exception,  // the exchange raised (Text)
  };
  TKind Kind = TKind::NoReply;
  TDateTime Reply = 0.0;  // the reply's transmit time, local (Set, Refused, Failed)
  double Step = 0.0;      // the offset set, or to be set, in days
  std::string Text;       // the exception's text

  bool Answered() const { return Kind != TKind::NoReply && Kind != TKind::Exception; }
};

// The longest exchange whose offset is trusted, by the monotonic clock. A
// pause between the reading of T1 and the send, or between the reply and
// the reading of T4, would shift the offset by half its length.
constexpr std::chrono::seconds kMaxExchangeTime{1};

// One query with sntp (its host, port and time-out set by the caller), then
// on a usable reply the clock moved at once by the offset it measured.
// Never raises: what the exchange raises comes back as Exception, what the
// clock raises as Failed.
TSyncResult QueryAndSet(TIdSNTP& sntp, TLocalClock& clock);

// The result as one line (without its line end), the reply's time in UTC:
//   set 2026-12-13T05:22:37.123Z +3600250.000      (step in milliseconds)
//   refused <time> <step>      failed <time> <step>
//   no-reply                   exception <text on one line>
std::string FormatSyncResult(const TSyncResult& result);

// The line back (a trailing line end allowed); the reply's time in this
// process's local time. Empty for anything else.
std::optional<TSyncResult> ParseSyncResult(std::string_view line);

}  // namespace selvora
