/*
 * Reads and replaces settings files on Windows with the wide-character file API, converting paths
 * through windows::Widen and windows::Narrow. ReadFile accepts only disk files and reads them
 * through ReadToEnd in chunks of at most 1 GiB. ReplaceFile follows a link to its final target and
 * refuses directories and read-only files. It then writes a hidden, randomly named temporary
 * beside the target, flushes it and moves it over the target in one step. THandle closes the
 * handle on every early return.
 */
#include "../common/inifile_io.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef ReplaceFile  // ours, not the ReplaceFileA/W macro

#include <filesystem>
#include <optional>
#include <random>

#include "wide.h"

namespace selvora::inifile_io {

namespace {

// Owns one handle, with INVALID_HANDLE_VALUE meaning none; Close resets it, so the destructor
// never closes twice.
class THandle {
 public:
  explicit THandle(HANDLE h) : FHandle(h) {}
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  ~THandle() { Close(); }
  HANDLE get() const { return FHandle; }
  bool valid() const { return FHandle != INVALID_HANDLE_VALUE; }
  bool Close() {
    if (!valid()) return true;
    const bool ok = ::CloseHandle(FHandle) != FALSE;
    FHandle = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE FHandle;
};

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so chunks of at most 2^30 bytes keep it in range: a 3 GiB
    // buffer takes three calls.
    const DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    // A call that writes nothing counts as failure, so the loop cannot spin forever.
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The file a symbolic link (or junction) finally names; the path itself for
// anything else.
std::optional<std::wstring> FinalPath(const std::wstring& path) {
  // Access 0 opens the object for queries alone; FILE_FLAG_BACKUP_SEMANTICS lets directories open
  // too; the share flags leave other users of the file undisturbed.
  THandle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  // A result at or beyond the buffer size means the buffer was too small, and it is treated as
  // failure.
  if (n == 0 || n >= MAX_PATH * 4) return std::nullopt;
  return std::wstring(buffer, n);
}

}  // namespace

TReadResult ReadFile(const std::string& path, std::uintmax_t maxSize) {
  TReadResult result;
  THandle file(::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    // Both not-found errors count as Missing.
    result.status = IsMissing(::GetLastError()) ? TReadStatus::Missing : TReadStatus::Failed;
    return result;
  }
  // Pipes, consoles and devices are no settings files.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return result;
  LARGE_INTEGER size{};
  // A negative size is rejected before it is cast to unsigned.
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return result;
  return ReadToEnd(static_cast<std::uintmax_t>(size.QuadPart), maxSize,
                   [&file](char* buffer, std::size_t room) -> std::ptrdiff_t {
                     const DWORD chunk = room > 1u << 30 ? 1u << 30 : static_cast<DWORD>(room);
                     DWORD n = 0;
                     if (!::ReadFile(file.get(), buffer, chunk, &n, nullptr)) return -1;
                     return static_cast<std::ptrdiff_t>(n);
                   });
}

bool ReplaceFile(const std::string& path, std::string_view content) {
  std::wstring target = windows::Widen(path);
  bool exists = false;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Only ERROR_FILE_NOT_FOUND means a new file; a missing folder ends the replacement here.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  } else {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Replace the target of a link, not the link itself.
      const auto final = FinalPath(target);
      if (!final) return false;
      target = *final;
      const DWORD targetAttributes = ::GetFileAttributesW(target.c_str());
      if (targetAttributes == INVALID_FILE_ATTRIBUTES) return false;
      // The final target must be an existing file that is neither a directory nor read-only.
      if (targetAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return false;
    } else if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) {
      return false;
    }
    exists = true;
  }

  const std::filesystem::path targetPath(target);
  std::filesystem::path folder = targetPath.parent_path();
  // A bare file name lives in the current folder.
  if (folder.empty()) folder = L".";
  const DWORD folderAttributes = ::GetFileAttributesW(folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES || !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;

  std::random_device seed;
  std::mt19937 random(seed());
  std::wstring temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = (folder / (L"." + targetPath.filename().wstring() + L"." +
                      std::to_wstring(random() % 1000000000u) + L".tmp"))
               .wstring();
    // CREATE_NEW fails on an existing name, which leads to another try; share mode 0 keeps other
    // processes out while the file is written.
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (raw == INVALID_HANDLE_VALUE) return false;
  THandle file(raw);

  // FlushFileBuffers puts the data on disk before the move makes it visible under the target's
  // name.
  bool ok = WriteAll(file.get(), content) && ::FlushFileBuffers(file.get());
  // Close runs even after a failed write, and its result counts toward ok.
  ok = file.Close() && ok;
  if (ok) {
    // One rename over the old file, so that a process killed at any moment
    // leaves the old file or the new one. (ReplaceFileW is no such step: it
    // may move the old file aside and delete it before the new one is in
    // place, and Wine's does.) The new file takes the old one's attributes;
    // its security comes from the folder, as the old file's did.
    const DWORD old = exists ? ::GetFileAttributesW(target.c_str()) : INVALID_FILE_ATTRIBUTES;
    // The old attributes are read just before the move; a failure to copy them is ignored.
    if (old != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(temp.c_str(), old);
    // With MOVEFILE_WRITE_THROUGH the call returns only once the move has reached the disk.
    ok = ::MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  }
  if (!ok) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(std::filesystem::path(windows::Widen(path)), ec);
  // On error the path comes back unchanged; otherwise it is normalized as text and narrowed again.
  return ec ? path : windows::Narrow(abs.lexically_normal().wstring());
}

// Settings files on Windows use CR LF line breaks.
std::string_view NativeLineBreak() { return "\r\n"; }

}  // namespace selvora::inifile_io
