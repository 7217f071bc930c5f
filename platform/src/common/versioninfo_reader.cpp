// The version API where the system has none: our reader of PE and ELF files.
// On Windows the system's GetFileVersionInfoSizeW, GetFileVersionInfoW and
// VerQueryValueW stand behind these names instead (src/windows/).
#include "platform/versioninfo.h"

#include <algorithm>

#if !defined(_WIN32)

namespace selvora {

std::uint32_t GetFileVersionInfoSizeW(const std::string& path) {
  const auto data = ReadVersionData(path);
  return data ? static_cast<std::uint32_t>(data->size()) : 0;
}

bool GetFileVersionInfoW(const std::string& path, std::span<std::byte> buffer) {
  const auto data = ReadVersionData(path);
  if (!data) return false;
  std::copy_n(data->begin(), std::min(data->size(), buffer.size()), buffer.begin());
  return true;
}

std::optional<std::string> VerQueryValueW(std::span<const std::byte> versionData,
                                          std::string_view subBlock) {
  return QueryVersionText(versionData, subBlock);
}

}  // namespace selvora

#endif
