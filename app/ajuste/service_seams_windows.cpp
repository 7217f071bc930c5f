/*
 * Reads a service's test seams from two REG_SZ values under its Parameters key in
 * HKEY_LOCAL_MACHINE, converting each from UTF-16 to UTF-8. A value that is missing or cannot be
 * read yields an empty string.
 */
#include "service_seams_windows.h"

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace selvora::ajuste {
namespace {

// A REG_SZ value as UTF-8; empty when missing.
std::string Value(const std::wstring& key, const wchar_t* name) {
  DWORD size = 0;
  // The first call only asks for the size in bytes, which counts the terminating null.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return {};
  }
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text.data(),
                     &size) != ERROR_SUCCESS) {
    return {};
  }
  // Cuts the text at its first null: "ab" reports 6 bytes, so 3 characters, trimmed to 2.
  text.resize(::wcsnlen(text.c_str(), text.size()));
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  // A failed conversion (n of 0) gives an empty string.
  std::string result(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                        nullptr, nullptr);
  return result;
}

}  // namespace

TTestSeams ReadServiceSeams(const wchar_t* service) {
  const std::wstring key =
      std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + service + L"\\Parameters";
  TTestSeams seams;
  seams.ClockSink = Value(key, L"SELVORA_CLOCK_SINK");
  const std::string servers = Value(key, L"SELVORA_SERVERS");
  // Without the value, Servers keeps its default.
  if (!servers.empty()) seams.Servers = ParseServidores(servers);
  return seams;
}

}  // namespace selvora::ajuste
