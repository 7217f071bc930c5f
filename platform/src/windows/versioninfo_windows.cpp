// The version API over the system's own GetFileVersionInfoSizeW,
// GetFileVersionInfoW and VerQueryValueW (version.dll).
#include "platform/versioninfo.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <winver.h>

#include <algorithm>
#include <climits>
#include <vector>
#include <cwchar>

#include "wide.h"

namespace selvora {

std::uint32_t GetFileVersionInfoSizeW(const std::string& path) {
  DWORD handle = 0;
  return ::GetFileVersionInfoSizeW(windows::Widen(path).c_str(), &handle);
}

bool GetFileVersionInfoW(const std::string& path, std::span<std::byte> buffer) {
  if (buffer.size() > UINT_MAX) buffer = buffer.first(UINT_MAX);
  return ::GetFileVersionInfoW(windows::Widen(path).c_str(), 0, static_cast<DWORD>(buffer.size()),
                               buffer.data()) != FALSE;
}

std::optional<std::string> VerQueryValueW(std::span<const std::byte> versionData,
                                          std::string_view subBlock) {
  if (versionData.size() < 2) return std::nullopt;
  // The system follows the 16-bit block lengths stored in the data without
  // knowing where the buffer ends. Damaged data could lead it past the end,
  // so it reads a copy followed by more zeros than any length can reach.
  constexpr std::size_t kGuard = 4 * 65536;
  std::vector<std::byte> data(versionData.size() + kGuard);
  std::copy(versionData.begin(), versionData.end(), data.begin());
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), windows::Widen(subBlock).c_str(), &value, &length) ||
      value == nullptr)
    return std::nullopt;
  const auto* text = static_cast<const wchar_t*>(value);
  // length counts characters of a text value, the terminating null included
  // where present; the value lies inside the data.
  const auto* end = reinterpret_cast<const wchar_t*>(data.data() + data.size());
  std::size_t n = 0;
  while (n < length && text + n < end && text[n] != L'\0') ++n;
  return windows::Narrow(std::wstring_view(text, n));
}

}  // namespace selvora
