/*
 * Converts between UTF-8 and UTF-16 with the system's code-page functions, each in two passes: one
 * measures the result, one fills it.
 */
#include "wide.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>

namespace selvora::windows {

std::wstring Widen(std::string_view text) {
  // Empty text, or text longer than the API's int length can hold, gives an empty string.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  // n is zero when the conversion fails, leaving an empty result.
  std::wstring result(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), n);
  return result;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), n, nullptr, nullptr);
  return result;
}

}  // namespace selvora::windows
