/*
 * Test helpers that build paths from the source and build directory macros, read whole files, find
 * the running executable and make throwaway folders. TTempFolder creates a randomly named
 * directory in its constructor and deletes it with everything inside, either through Remove, which
 * throws on failure, or in the destructor, which swallows errors; after a successful Remove the
 * destructor does nothing.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace selvora::testing {

namespace fs = std::filesystem;

std::string SourcePath(std::string_view relative) {
  return std::string(SELVORA_SOURCE_DIR) + "/" + std::string(relative);
}

std::string BuildPath(std::string_view relative) {
  return std::string(SELVORA_BINARY_DIR) + "/" + std::string(relative);
}

std::string FixturePath(std::string_view name) {
  return SourcePath("tests/platform/fixtures/" + std::string(name));
}

std::string OwnExecutable() {
#ifdef _WIN32
  wchar_t path[4096];
  const int n = static_cast<int>(::GetModuleFileNameW(nullptr, path, 4096));
  // Passing the explicit length n instead of -1 counts no terminator, so the string holds no
  // trailing null; this first call only measures the UTF-8 size.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, path, n, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, path, n, utf8.data(), size, nullptr, nullptr);
  return utf8;
#else
  return fs::read_symlink("/proc/self/exe").string();
#endif
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, so an unreadable file gives an empty
  // string, not an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::byte> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::byte> bytes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
  return bytes;
}

TTempFolder::TTempFolder(std::string_view prefix)
    : TTempFolder(prefix, fs::temp_directory_path()) {}

TTempFolder::TTempFolder(std::string_view prefix, const fs::path& parent) {
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = parent / (std::string(prefix) + std::to_string(seed()));
    // create_directory returns false if the name already exists, so a clash just draws another
    // random number; after 100 clashes the constructor throws.
    if (fs::create_directory(candidate)) {
      FPath = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a folder in " + parent.string());
}

TTempFolder::~TTempFolder() {
  if (FRemoved) return;
  try {
    Remove();
  } catch (const fs::filesystem_error&) {
    // Left behind; a destructor cannot report it.
  }
}

void TTempFolder::Remove() {
  // A test may have made the folder or its files read-only (Windows removes
  // no read-only file).
  std::error_code ignored;
  // Permissions are added, never replaced, and every error here goes to ignored, so remove_all is
  // the one step that can throw.
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(FPath, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const auto perms = it->is_directory(ignored) ? fs::perms::owner_all : fs::perms::owner_write;
    fs::permissions(it->path(), perms, fs::perm_options::add, ignored);
  }
  fs::remove_all(FPath);
  // Set only after remove_all returns, so a failed Remove leaves the destructor to try again.
  FRemoved = true;
}

}  // namespace selvora::testing
