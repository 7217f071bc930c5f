// Helpers of the tests that check against Windows' own functions.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <string_view>

namespace selvora::testing {

// Converts UTF-8 to UTF-16. The first call, with no buffer, only returns the length needed. Empty
// text gives n = 0 and an empty result.
inline std::wstring Widen(std::string_view text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  std::wstring result(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
  return result;
}

// Does the reverse of Widen: UTF-16 to UTF-8, measuring first and then converting into a string of
// exactly that length.
inline std::string Narrow(std::wstring_view text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                        nullptr, nullptr);
  return result;
}

}  // namespace selvora::testing
