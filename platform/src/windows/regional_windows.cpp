#include "platform/regional.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "wide.h"

namespace selvora {
namespace {

// The user's format picture for item, e.g. "dd/MM/yyyy" for LOCALE_SSHORTDATE.
std::wstring LocaleText(LCTYPE item) {
  const int n = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, item, nullptr, 0);
  if (n <= 0) return {};
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, item, text.data(), n) <= 0) return {};
  text.resize(static_cast<std::size_t>(n - 1));  // without the terminating null
  return text;
}

// The date or the time of d formatted with the user's picture for item.
std::string Format(TDateTime d, LCTYPE item, bool date) {
  const auto fields = DecodeDateTime(d);
  if (!fields || fields->wYear < 1601) return {};  // the API knows no earlier dates
  SYSTEMTIME st{};
  st.wYear = fields->wYear;
  st.wMonth = fields->wMonth;
  st.wDayOfWeek = fields->wDayOfWeek;
  st.wDay = fields->wDay;
  st.wHour = fields->wHour;
  st.wMinute = fields->wMinute;
  st.wSecond = fields->wSecond;
  st.wMilliseconds = fields->wMilliseconds;
  const std::wstring picture = LocaleText(item);
  const wchar_t* format = picture.empty() ? nullptr : picture.c_str();
  wchar_t text[128];
  const int n =
      date ? ::GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, format, text, 128, nullptr)
           : ::GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, format, text, 128);
  if (n <= 0) return {};
  return windows::Narrow(std::wstring_view(text, static_cast<std::size_t>(n - 1)));
}

}  // namespace

std::string FormatShortDate(TDateTime d) { return Format(d, LOCALE_SSHORTDATE, true); }
std::string FormatLongTime(TDateTime d) { return Format(d, LOCALE_STIMEFORMAT, false); }
std::string ThousandSeparator() { return windows::Narrow(LocaleText(LOCALE_STHOUSAND)); }

}  // namespace selvora
