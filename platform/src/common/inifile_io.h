// File access behind TIniFile, one implementation per operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace selvora::inifile_io {

enum class TReadStatus { Ok, Missing, Failed, TooLarge };

struct TReadResult {
  TReadStatus status = TReadStatus::Failed;
  std::string content;
};

// The whole content of a regular file of at most maxSize bytes. Never blocks
// on special files (FIFOs, devices): they count as Failed.
TReadResult ReadFile(const std::string& path, std::uintmax_t maxSize);

// The reading loop of ReadFile, the same on every system: reads an open file
// whose size was sizeHint when opened to its end, with read(buffer, room)
// returning the bytes read, 0 at the end, or a negative number on failure.
// TooLarge beyond maxSize, also when the file grew meanwhile.
TReadResult ReadToEnd(std::uintmax_t sizeHint, std::uintmax_t maxSize,
                      const std::function<std::ptrdiff_t(char*, std::size_t)>& read);

// Replaces the file's content through a temporary file in its folder and an
// atomic rename, keeping the old file's permissions. Refuses a read-only file
// or folder (also for a superuser). False on any failure, with the temporary
// file removed and the old file untouched.
bool ReplaceFile(const std::string& path, std::string_view content);

// The path made absolute against the current folder, without file access.
std::string AbsolutePath(const std::string& path);

// The operating system's line break for new files.
std::string_view NativeLineBreak();

}  // namespace selvora::inifile_io
