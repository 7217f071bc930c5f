#include "sntp/SyncResult.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include "sntp/IdSNTP.h"

namespace selvora {
namespace {

constexpr std::string_view kSet = "set";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kNoReply = "no-reply";
constexpr std::string_view kException = "exception";
constexpr std::size_t kMaxLine = 1024;
// No clock is 100000 days (about 274 years) off; a larger step is no report.
constexpr double kMaxStepMs = 1e5 * kMsPerDay;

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
    case TSyncResult::TKind::Exception:
      break;
  }
  return kException;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", exactly.
std::optional<TDateTime> ParseUtc(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t length) -> std::optional<std::uint16_t> {
    std::uint16_t value = 0;
    const char* first = text.data() + at;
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

TSyncResult QueryAndSet(TIdSNTP& sntp, TLocalClock& clock) {
  TSyncResult result;
  try {
    result.Reply = sntp.DateTime();
  } catch (const std::exception& e) {
    result.Kind = TSyncResult::TKind::Exception;
    result.Text = e.what();
    return result;
  } catch (...) {
    result.Kind = TSyncResult::TKind::Exception;
    return result;
  }
  if (result.Reply == 0.0 || sntp.ExchangeTime() > kMaxExchangeTime) {
    result.Reply = 0.0;
    return result;  // NoReply
  }
  result.Step = sntp.AdjustmentTime();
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
    result.Kind = TSyncResult::TKind::Failed;
  }
  return result;
}

std::string FormatSyncResult(const TSyncResult& result) {
  std::string line(KindName(result.Kind));
  if (result.Kind == TSyncResult::TKind::Exception) {
    line += ' ';
    for (char c : result.Text.substr(0, kMaxLine - line.size())) {
      line += (c == '\n' || c == '\r') ? ' ' : c;
    }
  } else if (result.Answered()) {
    const auto utc = DecodeDateTime(result.Reply + UtcBias());
    char step[64];
    std::snprintf(step, sizeof step, "%+.3f", result.Step * kMsPerDay);
    line += ' ';
    line += utc ? FormatSinkTime(*utc) + 'Z' : std::string("-");
    line += ' ';
    line += step;
  }
  return line;
}

std::optional<TSyncResult> ParseSyncResult(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // One line, as FormatSyncResult makes it.
  if (line.size() > kMaxLine || line.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto space = line.find(' ');
  const std::string_view kind = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  TSyncResult result;
  if (kind == kNoReply && space == std::string_view::npos) return result;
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
  } else {
    return std::nullopt;
  }
  const auto gap = rest.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  const auto utc = ParseUtc(rest.substr(0, gap));
  const std::string_view step = rest.substr(gap + 1);
  if (!utc || step.size() < 2 || (step[0] != '+' && step[0] != '-') || step[1] < '0' ||
      step[1] > '9') {
    return std::nullopt;
  }
  double ms = 0.0;
  const auto [end, ec] =
      std::from_chars(step.data() + 1, step.data() + step.size(), ms, std::chars_format::fixed);
  if (ec != std::errc{} || end != step.data() + step.size() || !(ms <= kMaxStepMs)) {
    return std::nullopt;
  }
  result.Step = (step[0] == '-' ? -ms : ms) / kMsPerDay;
  result.Reply = *utc + LocalTimeOffset();
  return result;
}

}  // namespace selvora
