// Write access as the settings file understands it, on POSIX systems.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace selvora::posix {

// Write access as the Windows read-only attribute would grant it: the
// system's answer for the real user, and for a superuser (who passes every
// permission check) the presence of any write-permission bit. st is the
// path's status.
inline bool Writable(const std::string& path, const struct stat& st) {
  if (::access(path.c_str(), W_OK) != 0) return false;
  return ::geteuid() != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace selvora::posix
