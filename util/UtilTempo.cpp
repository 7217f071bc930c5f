// FormataTempo: a number of seconds as hours, minutes and seconds.
#include <cstdio>

#include "Util.h"
#include "platform/regional.h"

namespace selvora {

std::string FormataTempo(std::uint32_t seconds, std::string_view thousandSeparator) {
  const std::uint32_t hours = seconds / 3600;
  const std::uint32_t minutes = seconds % 3600 / 60;
  const std::uint32_t secs = seconds % 3600 % 60;

  // Hours: at least two digits, the separator between groups of three.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02u", hours);
  const std::string plain = digits;
  std::string text;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && (plain.size() - i) % 3 == 0) text += thousandSeparator;
    text += plain[i];
  }
  char rest[8];
  std::snprintf(rest, sizeof rest, ":%02u:%02u", minutes, secs);
  return text + rest;
}

std::string FormataTempo(std::uint32_t seconds) {
  return FormataTempo(seconds, ThousandSeparator());
}

}  // namespace selvora
