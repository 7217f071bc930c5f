// The VS_VERSIONINFO structure: a tree of blocks, each
//   WORD wLength        bytes of the block, children included
//   WORD wValueLength   characters of a text value, bytes of a binary one
//   WORD wType          1 text, 0 binary
//   WCHAR szKey[]       null-terminated
//   padding to 4 bytes, Value, padding to 4 bytes, child blocks (each on a
//   4-byte boundary)
// Every offset below is checked against the enclosing block, and the walk
// only moves forward, so damaged data ends a search instead of a read.
#include "platform/versioninfo.h"

#include <algorithm>

namespace selvora {
namespace {

// The three little-endian header words wLength, wValueLength and wType; the key starts right after
// them.
constexpr std::size_t kHeaderSize = 6;

// Reads the bytes at and at + 1, little-endian, with no bounds check of its own.
std::uint16_t Word(std::span<const std::byte> data, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(data[at]) |
                                    std::to_integer<unsigned>(data[at + 1]) << 8);
}

std::uint32_t Dword(std::span<const std::byte> data, std::size_t at) {
  return Word(data, at) | static_cast<std::uint32_t>(Word(data, at + 2)) << 16;
}

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct TBlock {
  std::size_t begin = 0;
  std::size_t end = 0;  // begin + wLength
  std::size_t keyBegin = 0;
  std::size_t keyEnd = 0;  // at the null character
  std::size_t valueBegin = 0;
  std::size_t valueEnd = 0;
  std::size_t childrenBegin = 0;  // may lie beyond end: no children
  bool text = false;
};

// The block at offset `at`, which must lie within [at, limit).
std::optional<TBlock> ParseBlock(std::span<const std::byte> data, std::size_t at,
                                 std::size_t limit) {
  // These checks keep the header words inside the data, and once at <= limit, limit - at cannot
  // wrap.
  if (limit > data.size() || at > limit || limit - at < kHeaderSize) return std::nullopt;
  const std::size_t length = Word(data, at);
  // A length below the header size would put end inside the header, and one beyond limit would
  // reach outside the parent.
  if (length < kHeaderSize || length > limit - at) return std::nullopt;
  TBlock b;
  b.begin = at;
  b.end = at + length;
  b.text = Word(data, at + 4) == 1;
  b.keyBegin = at + kHeaderSize;
  std::size_t p = b.keyBegin;
  while (p + 2 <= b.end && Word(data, p) != 0) p += 2;
  if (p + 2 > b.end) return std::nullopt;  // key without its null character
  b.keyEnd = p;
  const std::size_t valueLength = Word(data, at + 2);
  const std::size_t valueBytes = b.text ? valueLength * 2 : valueLength;
  // Clamped to end, so a value claimed past the block is cut short. For example, a key "A" at
  // offset 6 has its null at 8 to 10, so the value starts at Align4(10) = 12.
  b.valueBegin = std::min(Align4(p + 2), b.end);
  b.valueEnd = std::min(b.valueBegin + valueBytes, b.end);
  // This is not clamped: when the claimed value overruns the block, it lies past end and
  // ForEachChild sees no children.
  b.childrenBegin = Align4(b.valueBegin + valueBytes);
  return b;
}

char32_t Utf16Unit(std::span<const std::byte> bytes, std::size_t i) { return Word(bytes, i * 2); }

// Encodes one code point as 1 to 4 UTF-8 bytes, by the thresholds 0x80, 0x800 and 0x10000.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The lengths must match too, and only ASCII letters fold, so any other characters must match
// exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

std::string KeyOf(std::span<const std::byte> data, const TBlock& b) {
  return Utf16LeToUtf8(data.subspan(b.keyBegin, b.keyEnd - b.keyBegin));
}

// Calls visit(child) for each well-formed child of parent, in order, until
// visit returns true; a damaged child ends the walk.
template <typename Visit>
std::optional<TBlock> ForEachChild(std::span<const std::byte> data, const TBlock& parent,
                                   Visit visit) {
  // The first child follows the parent's value, and each later one starts at the 4-byte boundary
  // after the previous child's end.
  std::size_t at = parent.childrenBegin;
  while (at < parent.end) {
    const auto child = ParseBlock(data, at, parent.end);
    if (!child) break;
    if (visit(*child)) return child;
    at = Align4(child->end);
  }
  return std::nullopt;
}

// Walks the backslash-separated path from the root, taking the first child whose key matches each
// name. For example, \VarFileInfo\Translation goes from the root to VarFileInfo and then to
// Translation.
std::optional<TBlock> FindBlock(std::span<const std::byte> data, std::string_view path) {
  auto block = ParseBlock(data, 0, data.size());
  std::size_t i = 0;
  while (block) {
    while (i < path.size() && path[i] == '\\') ++i;
    if (i == path.size()) return block;
    const std::size_t next = std::min(path.find('\\', i), path.size());
    const std::string_view name = path.substr(i, next - i);
    i = next;
    // When no child matches, block becomes empty and the outer loop ends with nullopt.
    block = ForEachChild(data, *block, [&](const TBlock& child) {
      return EqualsIgnoringAsciiCase(KeyOf(data, child), name);
    });
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first zero unit and ignores an odd trailing byte. A high surrogate followed by a
// low one makes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string Utf16LeToUtf8(std::span<const std::byte> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = Utf16Unit(bytes, i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = Utf16Unit(bytes, i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate left unpaired, including a high one in the last unit, becomes U+FFFD.
    AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

// The value bytes are a view into versionData and last only as long as it does.
std::optional<TVersionValue> QueryVersionValue(std::span<const std::byte> versionData,
                                               std::string_view subBlock) {
  const auto block = FindBlock(versionData, subBlock);
  if (!block) return std::nullopt;
  return TVersionValue{versionData.subspan(block->valueBegin, block->valueEnd - block->valueBegin),
                       block->text};
}

std::optional<std::string> QueryVersionText(std::span<const std::byte> versionData,
                                            std::string_view subBlock) {
  const auto value = QueryVersionValue(versionData, subBlock);
  if (!value) return std::nullopt;
  // Decodes the value as UTF-16 whatever the block's type flag says.
  return Utf16LeToUtf8(value->bytes);
}

// Keys of all the block's children in order, up to the first damaged child; empty when the path is
// not found.
std::vector<std::string> QueryVersionChildren(std::span<const std::byte> versionData,
                                              std::string_view subBlock) {
  std::vector<std::string> keys;
  if (const auto block = FindBlock(versionData, subBlock)) {
    ForEachChild(versionData, *block, [&](const TBlock& child) {
      keys.push_back(KeyOf(versionData, child));
      return false;
    });
  }
  return keys;
}

std::optional<TFixedFileInfo> QueryFixedFileInfo(std::span<const std::byte> versionData) {
  const auto value = QueryVersionValue(versionData, "\\");
  // The fixed part is 13 doublewords (52 bytes), read little-endian in field order.
  if (!value || value->bytes.size() < 13 * 4) return std::nullopt;
  const auto d = value->bytes;
  TFixedFileInfo f;
  std::uint32_t* fields[] = {&f.dwSignature,     &f.dwStrucVersion,     &f.dwFileVersionMS,
                             &f.dwFileVersionLS, &f.dwProductVersionMS, &f.dwProductVersionLS,
                             &f.dwFileFlagsMask, &f.dwFileFlags,        &f.dwFileOS,
                             &f.dwFileType,      &f.dwFileSubtype,      &f.dwFileDateMS,
                             &f.dwFileDateLS};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = Dword(d, i * 4);
  if (f.dwSignature != 0xFEEF04BD) return std::nullopt;
  return f;
}

// Each whole 4-byte entry gives two words in order. A shorter tail is dropped, and a missing
// Translation block gives an empty list.
std::vector<TVersionTranslation> QueryTranslations(std::span<const std::byte> versionData) {
  std::vector<TVersionTranslation> list;
  if (const auto value = QueryVersionValue(versionData, "\\VarFileInfo\\Translation")) {
    for (std::size_t at = 0; at + 4 <= value->bytes.size(); at += 4) {
      list.push_back({Word(value->bytes, at), Word(value->bytes, at + 2)});
    }
  }
  return list;
}

}  // namespace selvora
