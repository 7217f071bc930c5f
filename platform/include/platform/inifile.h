// Settings files in the Windows initialisation-file format ("[Section]"
// headers and "key=value" lines), read and written with the semantics of the
// Windows profile-string functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace selvora {

// A settings file could not be written. what() is "Unable to write to <path>"
// with the file's full path.
class EIniFileException : public std::runtime_error {
 public:
  explicit EIniFileException(const std::string& fullPath);
};

// One settings file, named by its path. The object holds nothing but the path:
// every read opens the file anew and every write goes to the file at once.
//
// Reading:
// - Section and key names match without regard to ASCII case; surrounding
//   blanks (spaces, tabs) of names and values are ignored, and one pair of
//   matching quotes (' or ") around a value is removed.
// - The first section of a name counts, and within it the first line of the
//   key. Lines before the first section header, lines without "=" and lines
//   beginning with ";" are not keys.
// - A missing or unreadable file, section or key gives the default. A present
//   key with an empty value gives an empty text from ReadString and the
//   default from ReadInteger.
// - Files larger than kMaxFileSize are not read (default) nor rewritten
//   (EIniFileException).
//
// Writing:
// - The value of the first matching key of the first matching section is
//   replaced where it stands; a missing key is added after the last non-blank
//   line of that section; a missing section is added at the end of the file.
//   Every other byte of the file stays as it was.
// - Added lines use the file's line endings (those of its first line break);
//   a new file, or one without any line break, gets the native ones (LF on
//   POSIX, CRLF on Windows).
// - The new content is written to a temporary file in the same folder, which
//   then replaces the file, so that a failure never leaves a half-written
//   file. The file's permissions (and, when allowed, owner) are kept; a
//   symbolic link is followed and its target replaced.
// - A read-only file or folder, a full disk or any other failure raises
//   EIniFileException. The write-permission bits are honoured even for root,
//   as the read-only attribute is on Windows.
// - Names and values that would break the file's structure (line breaks, NUL,
//   "=" in a key, "]" in a section, empty names) raise std::invalid_argument.
class TIniFile {
 public:
  static constexpr std::uintmax_t kMaxFileSize = 16u * 1024 * 1024;

  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }

  // ReadString and then the conversion of IniStrToInt; the default when the
  // text does not convert.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t deflt) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view deflt) const;

  // Writes the decimal text of value ("-12", "0", "200").
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Several values of one section in a single replacement of the file, so
  // that it holds all of them or none; the result is that of the same
  // WriteInteger calls in the same order.
  void WriteIntegers(std::string_view section,
                     std::initializer_list<std::pair<std::string_view, std::int32_t>> values);

 private:
  void WriteValues(std::string_view section,
                   std::span<const std::pair<std::string_view, std::string_view>> values);

  std::string FFileName;
};

// The conversion behind ReadInteger (the run-time library's StrToIntDef):
// - decimal digits with an optional "+" or "-", within the 32-bit signed range;
// - "$" followed by hexadecimal digits, or "0x"/"0X" followed by at least one
//   hexadecimal digit: up to 32 bits, taken as two's complement, so
//   "$FFFFFFFF" is -1 and "$80000000" is -2147483648; more than 32 bits fail.
// Anything else (blanks, letters, a fraction, an empty text) gives nullopt.
std::optional<std::int32_t> IniStrToInt(std::string_view text);

}  // namespace selvora
