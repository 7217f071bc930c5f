// Paths into the source and build trees, whole files, and folders of a
// test's own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace selvora::testing {

// A path below the source tree, or below the build tree.
std::string SourcePath(std::string_view relative);
std::string BuildPath(std::string_view relative);

// A file of tests/platform/fixtures (small executables with and without
// version data).
std::string FixturePath(std::string_view name);

// The full path of the running test executable.
std::string OwnExecutable();

// A whole file as text; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

// A whole file as bytes; raises std::runtime_error when it cannot be read
// (a fixture the test needs).
std::vector<std::byte> ReadBytes(const std::filesystem::path& path);

// A new, empty folder of its own, below parent (the system's temporary
// folder by default), named prefix followed by a random number. Removed with
// everything in it at the end, whatever permissions a test left on it.
class TTempFolder {
 public:
  explicit TTempFolder(std::string_view prefix);
  TTempFolder(std::string_view prefix, const std::filesystem::path& parent);
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return FPath / name; }

  // Removes the folder now; raises std::filesystem::filesystem_error when
  // it cannot.
  void Remove();

 private:
  std::filesystem::path FPath;
  bool FRemoved = false;
};

}  // namespace selvora::testing
