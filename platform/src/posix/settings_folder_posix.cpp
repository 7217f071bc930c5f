#include "platform/settings_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "write_access.h"

namespace selvora {
namespace {

bool Absolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string WithSeparator(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The user's home: $HOME when absolute, else the user database's entry for
// the user who started the program. Empty when neither is known.
std::string Home() {
  const char* home = std::getenv("HOME");
  if (Absolute(home)) return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      Absolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

// The user's configuration folder, as the XDG base-directory rules name it.
// The program writes there with the user's own rights alone (it keeps no
// right over files), also when started in secure-execution mode: the
// variable cannot lead it anywhere the user could not write anyway.
std::string ConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (Absolute(config)) return config;
  const std::string home = Home();
  return home.empty() ? std::string() : WithSeparator(home) + ".config";
}

bool UserMayWrite(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && posix::Writable(folder, st) &&
         ::access(folder.c_str(), X_OK) == 0;
}

}  // namespace

std::string SettingsFolder(const std::string& exeFolder, std::string_view program) {
  if (UserMayWrite(exeFolder)) return exeFolder;
  const std::string config = ConfigHome();
  if (config.empty()) return exeFolder;  // nowhere else: writing will say so
  return WithSeparator(config) + std::string(program) + "/";
}

std::string SettingsFileToRead(const std::string& file, const std::string&) { return file; }

void MakeSettingsFolder(const std::string& folder) {
  // Parent by parent; an existing one (EEXIST) is left as it is.
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty()) ::mkdir(part.c_str(), 0700);
    if (end == std::string::npos) break;
  }
}

}  // namespace selvora
