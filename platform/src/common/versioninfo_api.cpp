// The version API over our own reader of PE and ELF files (ReadVersionData,
// QueryVersionText), on Windows too: the program reads its version resource
// without loading version.dll, which is not among the DLLs Windows takes
// only from its own folder.
#include <algorithm>

#include "platform/versioninfo.h"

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
