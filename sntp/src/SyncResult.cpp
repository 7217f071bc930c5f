/*
 * Runs one SNTP exchange and vets its reply. A second server must confirm a large step before the
 * local clock is stepped, and the outcome is reported as a TSyncResult. Ask makes the exchange and
 * its checks, Confirmed asks the confirming client, QueryAndSet chains them and calls the clock's
 * Step, and SynchroniseClock builds the clients from a server list. FormatSyncResult and
 * ParseSyncResult turn a result into one text line, "kind UTC-time step" or "exception text", and
 * back again.
 */
#include "sntp/SyncResult.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include "sntp/IdSNTP.h"
#include "sntp/NtpTimestamp.h"

namespace selvora {
namespace {

constexpr std::string_view kSet = "set";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kNoReply = "no-reply";
constexpr std::string_view kException = "exception";
constexpr std::string_view kUnconfirmed = "unconfirmed";
// This is the longest line FormatSyncResult writes and ParseSyncResult accepts. Exception text is
// cut so that "exception " plus the text fits.
constexpr std::size_t kMaxLine = 1024;
// No clock is 100000 days (about 274 years) off; a larger step is no report.
constexpr double kMaxStepMs = 1e5 * kMsPerDay;

// Exception is also the fallback for any value outside the named kinds, since its case breaks to
// the shared return.
std::string_view KindName(TSyncResult::TKind kind) {
  switch (kind) {
    case TSyncResult::TKind::Set:
      return kSet;
    case TSyncResult::TKind::Refused:
      return kRefused;
    case TSyncResult::TKind::Failed:
      return kFailed;
    case TSyncResult::TKind::NoReply:
      return kNoReply;
    case TSyncResult::TKind::Unconfirmed:
      return kUnconfirmed;
    case TSyncResult::TKind::Exception:
      break;
  }
  return kException;
}

// "YYYY-MM-DDTHH:MM:SS.mmm".
std::string FormatMilliseconds(const TSystemTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute},
                unsigned{t.wSecond}, unsigned{t.wMilliseconds});
  return text;
}

// An exchange that may be trusted: short on the clock that counts sleep,
// and as long by the local clock as by that one.
bool ExchangeTrusted(const TIdSNTP& sntp) {
  const std::chrono::nanoseconds elapsed = sntp.ExchangeTime();
  const std::chrono::nanoseconds local = sntp.LocalExchangeTime();
  // Both bounds must hold. An exchange inside kMaxExchangeTime is still refused when its two
  // timings differ by more than kMaxClockDisagreement, as when the clock is set during the
  // exchange.
  return elapsed <= kMaxExchangeTime && std::chrono::abs(local - elapsed) <= kMaxClockDisagreement;
}

// One exchange and the checks its reply must pass; Set (not yet made) with
// the reply and its step when it passes them.
TSyncResult Ask(TIdSNTP& sntp, TDateTime notBefore) {
  TSyncResult result;
  try {
    result.Reply = sntp.DateTime();
    // A reply of zero is the client's mark for no usable answer. A reply whose UTC time, local
    // plus UtcBias, is before notBefore is treated the same way.
    if (result.Reply == 0.0 || !ExchangeTrusted(sntp) ||
        result.Reply + UtcBias() < notBefore) {
      // The reply is dropped too, because a fresh default result is returned.
      return TSyncResult{};  // NoReply
    }
  } catch (const std::exception& e) {
    result.Kind = TSyncResult::TKind::Exception;
    result.Text = e.what();
    return result;
  } catch (...) {
    result.Kind = TSyncResult::TKind::Exception;
    return result;
  }
  result.Kind = TSyncResult::TKind::Set;
  // Step is the offset the exchange computed. Applying it is left to QueryAndSet.
  result.Step = sntp.Offset();
  return result;
}

// A second server's word on a large step: a usable reply whose offset is
// near it.
bool Confirmed(const TSyncResult& first, const TConfirmingClient& confirming,
               TDateTime notBefore) {
  // A missing factory, a factory that throws, or one that returns null all count as unconfirmed,
  // so the large step is withheld.
  if (!confirming) return false;
  std::unique_ptr<TIdSNTP> client;
  try {
    client = confirming();
  } catch (...) {
    return false;
  }
  if (!client) return false;
  const TSyncResult second = Ask(*client, notBefore);
  // Steps of +3600.0 s and +3600.2 s agree only if kMaxServerDisagreement is at least 200 ms.
  return second.Kind == TSyncResult::TKind::Set &&
         std::chrono::abs(second.Step - first.Step) <= kMaxServerDisagreement;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", exactly.
std::optional<TDateTime> ParseUtc(std::string_view text) {
  // Only the fixed positions are checked here. The fields below check the digits, and ranges such
  // as month 13 are left to EncodeDateTime, whose result is returned as it is.
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t length) -> std::optional<std::uint16_t> {
    std::uint16_t value = 0;
    const char* first = text.data() + at;
    // Parsing into an unsigned type refuses a sign such as "-1". The end check refuses a field
    // with fewer digits than its width.
    const auto [end, ec] = std::from_chars(first, first + length, value);
    if (ec != std::errc{} || end != first + length) return std::nullopt;
    return value;
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
             minute = field(14, 2), second = field(17, 2), ms = field(20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !ms) return std::nullopt;
  return EncodeDateTime({*year, *month, 0, *day, *hour, *minute, *second, *ms});
}

}  // namespace

TDateTime ReleaseDate() {
  // Dereferenced without a check, so the release macros must form a valid date.
  return *EncodeDateTime({SELVORA_RELEASE_YEAR, SELVORA_RELEASE_MONTH, 0, SELVORA_RELEASE_DAY});
}

TSyncResult QueryAndSet(TIdSNTP& sntp, TLocalClock& clock, const TConfirmingClient& confirming,
                        TDateTime notBefore) {
  TSyncResult result = Ask(sntp, notBefore);
  // Any reply that did not pass Ask goes back untouched.
  if (result.Kind != TSyncResult::TKind::Set) return result;
  // A second server is needed only for steps larger than kLargestSingleStep in either direction.
  // Without confirmation the clock is left alone and the result is marked Unconfirmed.
  if (std::chrono::abs(result.Step) > kLargestSingleStep &&
      !Confirmed(result, confirming, notBefore)) {
    result.Kind = TSyncResult::TKind::Unconfirmed;
    return result;
  }
  try {
    switch (clock.Step(result.Step)) {
      case TSetResult::Done:
        result.Kind = TSyncResult::TKind::Set;
        break;
      case TSetResult::Refused:
        result.Kind = TSyncResult::TKind::Refused;
        break;
      case TSetResult::Invalid:
        result.Kind = TSyncResult::TKind::Failed;
        break;
    }
  } catch (...) {
    // Reply and Step are kept so the report still shows what was attempted.
    result.Kind = TSyncResult::TKind::Failed;
  }
  return result;
}

TSyncResult SynchroniseClock(std::span<const TServidor> servers, std::size_t index,
                             TLocalClock& clock) {
  // The clients read the caller's clock, which outlives them.
  const std::shared_ptr<TLocalClock> shared(std::shared_ptr<TLocalClock>{}, &clock);
  auto client = [&shared](const TServidor& server) {
    // A null transport lets TIdUDPClient choose its default one.
    auto sntp = std::make_unique<TIdSNTP>(nullptr, shared);
    sntp->ReceiveTimeout = kExchangeTimeout;
    sntp->Host = server.Host;
    sntp->Port = server.Port;
    return sntp;
  };
  // An out-of-range index is reported as an Exception result instead of being thrown.
  if (index >= servers.size()) {
    TSyncResult none;
    none.Kind = TSyncResult::TKind::Exception;
    none.Text = "no such server";
    return none;
  }
  const std::unique_ptr<TIdSNTP> sntp = client(servers[index]);
  // The next server in turn confirms a large step; with one server, none.
  TConfirmingClient confirming;
  if (servers.size() > 1) {
    // The confirming server wraps round, so index 2 of 3 is confirmed by server 0. The lambda
    // captures client and shared by reference, so it is only usable during this call.
    confirming = [&, next = servers[(index + 1) % servers.size()]] { return client(next); };
  }
  return QueryAndSet(*sntp, clock, confirming);
}

std::string FormatSyncResult(const TSyncResult& result) {
  std::string line(KindName(result.Kind));
  if (result.Kind == TSyncResult::TKind::Exception) {
    line += ' ';
    // The text is cut to keep the line within kMaxLine. Line breaks become spaces so the result
    // stays one line, which ParseSyncResult requires.
    for (char c : result.Text.substr(0, kMaxLine - line.size())) {
      line += (c == '\n' || c == '\r') ? ' ' : c;
    }
  } else if (result.HasStep()) {
    // Reply is local time, and adding UtcBias gives UTC. A date that fails to decode prints as
    // "-".
    const auto utc = DecodeDateTime(result.Reply + UtcBias());
    // Milliseconds to the microsecond, from the whole nanoseconds.
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(result.Step).count();
    // A step of -1500250 ns truncates to -1500 µs and prints as "-1.500". Sign and magnitude are
    // split so that a step under one millisecond, such as -250 µs, still prints "-0.250".
    const auto magnitude = static_cast<unsigned long long>(micro < 0 ? -micro : micro);
    char step[64];
    std::snprintf(step, sizeof step, "%c%llu.%03llu", micro < 0 ? '-' : '+', magnitude / 1000,
                  magnitude % 1000);
    line += ' ';
    line += utc ? FormatMilliseconds(*utc) + 'Z' : std::string("-");
    line += ' ';
    line += step;
  }
  return line;
}

std::optional<TSyncResult> ParseSyncResult(std::string_view line) {
  // One trailing newline, as read from a file, is dropped before the checks.
  if (line.ends_with('\n')) line.remove_suffix(1);
  // One line, as FormatSyncResult makes it.
  if (line.size() > kMaxLine || line.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto space = line.find(' ');
  const std::string_view kind = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  TSyncResult result;
  // "no-reply" is valid only on its own, so "no-reply x" falls through to the refusal below.
  if (kind == kNoReply && space == std::string_view::npos) return result;
  // An exception line needs the space but may carry empty text.
  if (kind == kException && space != std::string_view::npos) {
    result.Kind = TSyncResult::TKind::Exception;
    result.Text = std::string(rest);
    return result;
  }
  if (kind == kSet) {
    result.Kind = TSyncResult::TKind::Set;
  } else if (kind == kRefused) {
    result.Kind = TSyncResult::TKind::Refused;
  } else if (kind == kFailed) {
    result.Kind = TSyncResult::TKind::Failed;
  } else if (kind == kUnconfirmed) {
    result.Kind = TSyncResult::TKind::Unconfirmed;
  } else {
    return std::nullopt;
  }
  const auto gap = rest.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  const auto utc = ParseUtc(rest.substr(0, gap));
  const std::string_view step = rest.substr(gap + 1);
  // A digit must follow the sign, so "+-1" and "+.5" are refused before from_chars sees them.
  if (!utc || step.size() < 2 || (step[0] != '+' && step[0] != '-') || step[1] < '0' ||
      step[1] > '9') {
    return std::nullopt;
  }
  double ms = 0.0;
  const auto [end, ec] =
      std::from_chars(step.data() + 1, step.data() + step.size(), ms, std::chars_format::fixed);
  // Written as a negated comparison so that a value that is not a number also fails. A magnitude
  // beyond kMaxStepMs is refused.
  if (ec != std::errc{} || end != step.data() + step.size() || !(ms <= kMaxStepMs)) {
    return std::nullopt;
  }
  // Milliseconds go back to nanoseconds, rounded, so "+1.500" gives 1500000 ns.
  const auto ns = std::chrono::nanoseconds{std::llround(ms * 1e6)};
  result.Step = step[0] == '-' ? -ns : ns;
  // This undoes the UTC conversion in FormatSyncResult, so Reply is stored as local time again.
  result.Reply = *utc + LocalTimeOffset();
  return result;
}

}  // namespace selvora
