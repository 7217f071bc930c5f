/*
 * Reads and replaces settings files on POSIX systems. ReadFile opens only regular files and hands
 * ReadToEnd a read callback that retries after interruptions. ReplaceFile resolves a symbolic
 * link, checks the file and its folder with posix::Writable, writes the content to a hidden,
 * randomly named temporary in the same folder, syncs it and renames it over the target, so the
 * path names either the old file or the new one. After each successful replacement it removes
 * leftover temporaries older than a minute.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "../common/inifile_io.h"
#include "write_access.h"

namespace selvora::inifile_io {

namespace {

// Owns one descriptor, with -1 meaning none; Close reports close's result once and sets -1, so the
// destructor never closes twice, and later calls return true.
class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int get() const { return FFd; }
  bool Close() {
    if (FFd < 0) return true;
    const bool ok = ::close(FFd) == 0;
    FFd = -1;
    return ok;
  }

 private:
  int FFd;
};

// write may take fewer bytes than asked; the loop sends the rest and retries a call interrupted by
// a signal (EINTR).
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// 'a.ini' gives '.', '/a.ini' gives '/', and '/etc/a.ini' gives '/etc'.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files of this settings file that a killed writer left behind:
// ".<name>.<digits>.tmp", older than a minute so that a writer still at work
// (another session's copy of the program) keeps its own.
void RemoveStaleTemporaries(const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  const std::string prefix = "." + name + ".";
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The length test demands at least one character between prefix and '.tmp': for name 'x.ini',
    // '.x.ini.42.tmp' passes with digits '42'.
    if (file.size() <= prefix.size() + 4 || file.compare(0, prefix.size(), prefix) != 0 ||
        !file.ends_with(".tmp")) {
      continue;
    }
    const std::string_view digits(file.data() + prefix.size(), file.size() - prefix.size() - 4);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code e;
    // A file whose type or write time cannot be read is kept.
    if (it->is_regular_file(e) && now - it->last_write_time(e) > std::chrono::minutes(1) && !e) {
      fs::remove(it->path(), e);
    }
  }
}

}  // namespace

TReadResult ReadFile(const std::string& path, std::uintmax_t maxSize) {
  TReadResult result;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    // Only ENOENT counts as Missing; every other open error is a failure.
    result.status = errno == ENOENT ? TReadStatus::Missing : TReadStatus::Failed;
    return result;
  }
  struct stat st {};
  // A failed fstat or a file that is not regular returns the result with its status as
  // constructed.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  // The size from fstat is passed along with the limit; the callback returns -1 on any error other
  // than EINTR.
  return ReadToEnd(static_cast<std::uintmax_t>(st.st_size), maxSize,
                   [&fd](char* buffer, std::size_t room) -> std::ptrdiff_t {
                     while (true) {
                       const auto n = ::read(fd.get(), buffer, room);
                       if (n >= 0 || errno != EINTR) return n;
                     }
                   });
}

bool ReplaceFile(const std::string& path, std::string_view content) {
  // Replace the target of a symbolic link, not the link itself.
  std::string target = path;
  struct stat lst {};
  // realpath follows the whole chain of links to the final file.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return false;
    target = resolved;
  }

  struct stat st {};
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    // An existing target must be a regular file that posix::Writable accepts.
    if (!S_ISREG(st.st_mode) || !posix::Writable(target, st)) return false;
    exists = true;
  } else if (errno != ENOENT) {
    return false;
  }

  const std::string folder = FolderOf(target);
  struct stat dst {};
  // rename needs the folder to be writable and searchable (X_OK).
  if (::stat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !posix::Writable(folder, dst) ||
      ::access(folder.c_str(), X_OK) != 0)
    return false;

  // A new file gets 0666 less the umask, as a plain creation would.
  const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
  std::random_device seed;
  std::mt19937 random(seed());
  std::string temp;
  int raw = -1;
  // O_EXCL with O_NOFOLLOW makes open fail on any existing name, a link included; EEXIST only
  // leads to another random name, for at most 100 tries.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp =
        folder + "/." + BaseNameOf(target) + "." + std::to_string(random() % 1000000000u) + ".tmp";
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw < 0 && errno != EEXIST) return false;
  }
  if (raw < 0) return false;
  TFd fd(raw);

  bool ok = true;
  if (exists) {
    // fchmod gives the file the old file's exact mode, because the umask reduced the mode that
    // open applied.
    ok = ::fchmod(fd.get(), mode) == 0;
    if (ok && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
      // Best effort: only a superuser may give the file away.
      [[maybe_unused]] const int ignored = ::fchown(fd.get(), st.st_uid, st.st_gid);
    }
  }
  ok = ok && WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  // Close runs even when ok is already false, and its result counts, since close can report an
  // earlier write error.
  ok = fd.Close() && ok;
  // Both names lie in the same folder, so rename swaps the file in one step.
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: make the rename durable
  // Temporaries are cleaned up only after a successful replacement.
  RemoveStaleTemporaries(folder, BaseNameOf(target));
  return true;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  // On error the path comes back unchanged; otherwise '.' and '..' are resolved by text alone,
  // without following links.
  return ec ? path : abs.lexically_normal().string();
}

std::string_view NativeLineBreak() { return "\n"; }

}  // namespace selvora::inifile_io
