/*
 * Formats dates and times with the current locale's C-library patterns: Format converts a
 * TDateTime into tm fields and passes the D_FMT or T_FMT pattern from nl_langinfo to strftime.
 */
#include <langinfo.h>

#include <ctime>

#include "platform/regional.h"

namespace selvora {
namespace {

std::string Format(TDateTime d, nl_item item) {
  const auto fields = DecodeDateTime(d);
  // A date that cannot be decoded yields empty text.
  if (!fields) return {};
  std::tm tm{};
  tm.tm_year = fields->wYear - 1900;
  tm.tm_mon = fields->wMonth - 1;
  tm.tm_mday = fields->wDay;
  tm.tm_wday = fields->wDayOfWeek;
  tm.tm_hour = fields->wHour;
  tm.tm_min = fields->wMinute;
  tm.tm_sec = fields->wSecond;
  tm.tm_isdst = -1;
  char text[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which gives an empty string.
  const std::size_t n = std::strftime(text, sizeof text, nl_langinfo(item), &tm);
  return std::string(text, n);
}

}  // namespace

std::string FormatShortDate(TDateTime d) { return Format(d, D_FMT); }
std::string FormatLongTime(TDateTime d) { return Format(d, T_FMT); }
std::string ThousandSeparator() { return nl_langinfo(THOUSEP); }

}  // namespace selvora
