/*
 * Chooses where the program's settings live: a folder named after the program under the user's
 * roaming application data, or the executable's folder when the shell names none. When reading, a
 * file of the same name beside the executable stands in for one missing from the settings folder.
 * Paths travel as UTF-8 and are widened for the file system.
 */
#include "platform/settings_folder.h"

#include <filesystem>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include "wide.h"

namespace selvora {
namespace {

namespace fs = std::filesystem;

// The user's roaming application data (%APPDATA%), empty when the shell
// names none.
std::wstring RoamingAppData() {
  PWSTR path = nullptr;
  std::wstring folder;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &path) ==
          S_OK &&
      path) {
    folder = path;
  }
  ::CoTaskMemFree(path);
  return folder;
}

bool IsFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

}  // namespace

std::string SettingsFolder(const std::string& exeFolder, std::string_view program) {
  std::wstring folder = RoamingAppData();
  if (folder.empty()) return exeFolder;
  if (folder.back() != L'\\') folder += L'\\';
  return windows::Narrow(folder) + std::string(program) + "\\";
}

std::string SettingsFileToRead(const std::string& file, const std::string& exeFolder) {
  const fs::path written(windows::Widen(file));
  if (IsFile(written)) return file;
  const fs::path beside = fs::path(windows::Widen(exeFolder)) / written.filename();
  // When file already lies in exeFolder, the fallback would be the same missing file, so file
  // itself is returned.
  if (beside == written || !IsFile(beside)) return file;
  return windows::Narrow(beside.wstring());
}

void MakeSettingsFolder(const std::string& folder) {
  std::error_code ignored;
  // Errors are dropped, and folders that already exist are left as they are.
  std::filesystem::create_directories(std::filesystem::path(windows::Widen(folder)), ignored);
}

}  // namespace selvora
