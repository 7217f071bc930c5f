#include "Util.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/versioninfo.h"

namespace selvora {

std::string iAppPath;
TVersaoInfo iVersionInfo;
std::string iAppVersion;
std::string iAppProject;
std::string iAppTitle;

namespace {

// Table columns 1 to 10, in this order.
constexpr std::array<std::string_view, 10> kVersionKeys = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTradeMarks", "OriginalFileName", "ProductName", "ProductVersion", "Comments"};

// Only the string table of Portuguese (Brazil), code page 1252, is read.
constexpr std::string_view kStringTablePath = "\\\\StringFileInfo\\\\041604E4\\\\";
static_assert(kStringTablePath.size() == 28);

constexpr std::string_view kLabelSuffix = " = ";

// Version data bigger than this is not read (the size still shows).
constexpr std::uint32_t kMaxBuffer = 64 * 1024 * 1024;

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Length in bytes of the last UTF-8 character of a non-empty text (one byte
// for a stray continuation byte).
std::size_t LastCharacterLength(std::string_view text) {
  std::size_t n = 1;
  while (n < text.size() && n < 4 &&
         (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) {
    ++n;
  }
  const auto lead = static_cast<unsigned char>(text[text.size() - n]);
  const std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return expected == n ? n : 1;
}

}  // namespace

void LimpaVersaoInfo(std::int32_t count, TVersaoInfo& info) {
  const auto n = static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, 20));
  for (auto& row : info) std::fill_n(row.begin(), n, std::string());
}

void LeVersaoInfo(const std::string& fileName, TVersaoInfo& info) {
  LimpaVersaoInfo(20, info);
  const std::uint32_t size = GetFileVersionInfoSizeW(fileName);
  if (size == 0) {
    info[0][0] = "Versão não encontrada";
    return;
  }
  info[0][0] = "VersionInfoSize = ";
  info[1][0] = std::to_string(size);
  if (size > kMaxBuffer) return;
  std::vector<std::byte> buffer(size);
  // A failed read leaves the buffer zero-filled, so every lookup fails.
  GetFileVersionInfoW(fileName, buffer);
  for (std::size_t i = 0; i < kVersionKeys.size(); ++i) {
    const std::string key(kVersionKeys[i]);
    if (const auto value = VerQueryValueW(buffer, std::string(kStringTablePath) + key)) {
      info[0][i + 1] = key + std::string(kLabelSuffix);
      info[1][i + 1] = value->substr(0, value->find('\0'));
    }
  }
}

std::string ObterVersaoInfo(const std::string& key, const TVersaoInfo& info) {
  const std::string target = AsciiUpper(key + std::string(kLabelSuffix));
  for (std::size_t i = 0; i < info[0].size(); ++i) {
    if (AsciiUpper(info[0][i]) == target) return info[1][i];
  }
  return "None";
}

std::string AjustaBarra(const std::string& text, const std::string& delimiter, bool add) {
  if (text.empty()) return text;
  const std::size_t last = LastCharacterLength(text);
  const bool endsInDelimiter = std::string_view(text).substr(text.size() - last) == delimiter;
  if (add) return endsInDelimiter ? text : text + delimiter;
  return endsInDelimiter ? text.substr(0, text.size() - last) : text;
}

}  // namespace selvora
