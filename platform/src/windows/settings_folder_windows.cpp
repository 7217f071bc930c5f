#include "platform/settings_folder.h"

#include <filesystem>
#include <system_error>

#include "wide.h"

namespace selvora {

// The program runs elevated on Windows: its folder is always its own.
std::string SettingsFolder(const std::string& exeFolder, std::string_view) { return exeFolder; }

void MakeSettingsFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(windows::Widen(folder)), ignored);
}

}  // namespace selvora
