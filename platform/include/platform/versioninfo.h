// Version information of executable files: the VS_VERSIONINFO structure of a
// Windows version resource.
//
// The three operations GetFileVersionInfoSizeW, GetFileVersionInfoW and
// VerQueryValueW answer as Windows' version API (version.dll) does for
// well-formed files. On every system, Windows included, they are our reader
// below, which finds the structure in
//   - a Windows PE executable (PE32 or PE32+): its RT_VERSION resource;
//   - an ELF executable: the section .selvora_version, where the build puts
//     the program's own version data (cmake/SelvoraVersion.cmake).
//
// Sub-block paths follow Windows' rules: every run of backslashes is one
// separator, an empty path (or only backslashes) names the root, and key
// names match regardless of the case of ASCII letters. Texts are UTF-16LE in
// the data and UTF-8 here. Files are untrusted: damaged data reads as "no
// version data" or as missing keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selvora {

// ---- The version API -------------------------------------------------------

// Size in bytes of the buffer GetFileVersionInfoW needs for the version data
// of the file at path (UTF-8); 0 when the file cannot be read or holds no
// version data. It is the size of the data itself (Windows' own function
// reports more, room for its conversions).
std::uint32_t GetFileVersionInfoSizeW(const std::string& path);

// Copies the file's version data into buffer (at most buffer.size() bytes;
// the rest of the buffer is left alone). False when there is none.
bool GetFileVersionInfoW(const std::string& path, std::span<std::byte> buffer);

// The text value at subBlock of version data read by GetFileVersionInfoW, in
// UTF-8 and up to its first null character; nullopt when the path names no
// block. Meant for text values (string-table entries).
std::optional<std::string> VerQueryValueW(std::span<const std::byte> versionData,
                                          std::string_view subBlock);

// ---- Our reader, on every platform ------------------------------------------

// Version data larger than this is not taken from a file.
inline constexpr std::size_t kMaxVersionDataSize = 1024 * 1024;

// Finds the version data in the bytes of an executable file (PE resource or
// ELF section). The result starts with a well-formed root block
// "VS_VERSION_INFO"; nullopt when there is no such data.
std::optional<std::vector<std::byte>> LocateVersionData(std::span<const std::byte> image);

// The same for a file (UTF-8 path), reading only the parts it needs.
std::optional<std::vector<std::byte>> ReadVersionData(const std::string& path);

// The value of one block, as stored.
struct TVersionValue {
  std::span<const std::byte> bytes;  // into the version data
  bool text = false;                 // wType 1: UTF-16LE text
};

// The value of the block at subBlock; nullopt when the path names no block.
std::optional<TVersionValue> QueryVersionValue(std::span<const std::byte> versionData,
                                               std::string_view subBlock);

// The value at subBlock as UTF-8 text up to its first null character (what
// VerQueryValueW gives for a text value).
std::optional<std::string> QueryVersionText(std::span<const std::byte> versionData,
                                            std::string_view subBlock);

// Keys of the child blocks of the block at subBlock, in stored order.
std::vector<std::string> QueryVersionChildren(std::span<const std::byte> versionData,
                                              std::string_view subBlock);

// VS_FIXEDFILEINFO, the root block's value.
struct TFixedFileInfo {
  std::uint32_t dwSignature = 0;  // 0xFEEF04BD
  std::uint32_t dwStrucVersion = 0;
  std::uint32_t dwFileVersionMS = 0;
  std::uint32_t dwFileVersionLS = 0;
  std::uint32_t dwProductVersionMS = 0;
  std::uint32_t dwProductVersionLS = 0;
  std::uint32_t dwFileFlagsMask = 0;
  std::uint32_t dwFileFlags = 0;
  std::uint32_t dwFileOS = 0;
  std::uint32_t dwFileType = 0;
  std::uint32_t dwFileSubtype = 0;
  std::uint32_t dwFileDateMS = 0;
  std::uint32_t dwFileDateLS = 0;

  bool operator==(const TFixedFileInfo&) const = default;
};

// The fixed part; nullopt when the root value is too short or its signature
// is wrong.
std::optional<TFixedFileInfo> QueryFixedFileInfo(std::span<const std::byte> versionData);

// One entry of \VarFileInfo\Translation.
struct TVersionTranslation {
  std::uint16_t language = 0;
  std::uint16_t codePage = 0;

  bool operator==(const TVersionTranslation&) const = default;
};

std::vector<TVersionTranslation> QueryTranslations(std::span<const std::byte> versionData);

// UTF-16LE code units (as bytes, an odd last byte ignored) up to the first
// null unit, to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(std::span<const std::byte> bytes);

}  // namespace selvora
