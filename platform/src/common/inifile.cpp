/*
 * Implements TIniFile on top of inifile_io's whole-file read and whole-file replacement. Locate is
 * the only scanner of the content, so reads and writes agree on which section and key count. A
 * read trims the found value and strips its quotes. A write checks every name and value first,
 * then splices each value into the content with WithValue, and finally replaces the file once. The
 * bytes around each value are copied unchanged. IniStrToInt supplies the decimal and hexadecimal
 * conversion behind ReadInteger.
 */
#include "platform/inifile.h"

#include <utility>
#include <vector>

#include "inifile_io.h"

namespace selvora {

namespace {

// A byte-order mark at the start of the content is skipped, so that a "[Section]" header right
// after it is still recognised.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// CR and LF are not blanks; LineAt removes the CR of a line break itself.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// [begin, end) of s without surrounding blanks, as offsets into s.
std::pair<std::size_t, std::size_t> TrimSpan(std::string_view s, std::size_t begin,
                                             std::size_t end) {
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  // An all-blank range comes back empty, with begin == end.
  return {begin, end};
}

std::string_view Trim(std::string_view s) {
  const auto [b, e] = TrimSpan(s, 0, s.size());
  return s.substr(b, e - b);
}

// Only ASCII letters are folded; other bytes, UTF-8 ones included, must match exactly.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// One line of the file: text is [begin, textEnd) without the line break,
// next is the offset of the following line (content.size() for the last).
// A CR at the very end of the file is a line break cut short: not text.
struct TLine {
  std::size_t begin = 0;
  std::size_t textEnd = 0;
  std::size_t next = 0;
  bool hasBreak = false;  // ends in LF
};

// For example, "a=1\r\nb" at offset 0 gives textEnd 3, next 5 and hasBreak; for the last line
// "b\r" the CR is left out of the text.
TLine LineAt(std::string_view content, std::size_t begin) {
  TLine line;
  line.begin = begin;
  const auto nl = content.find('\n', begin);
  if (nl == std::string_view::npos) {
    line.textEnd = line.next = content.size();
    if (line.textEnd > begin && content[line.textEnd - 1] == '\r') --line.textEnd;
  } else {
    line.hasBreak = true;
    line.next = nl + 1;
    // The nl > begin test keeps an empty line from looking at the byte before it.
    line.textEnd = nl > begin && content[nl - 1] == '\r' ? nl - 1 : nl;
  }
  return line;
}

// Where a key stands in the file, or where it would go.
struct TLocation {
  bool sectionFound = false;
  bool keyFound = false;
  std::size_t valueBegin = 0;  // the value's text without surrounding blanks
  std::size_t valueEnd = 0;
  TLine lastNonBlank;  // of the section, when the key is missing
};

// Walks the lines until the line after the first matching section's next header, or until the
// key's first line in that section. A later section of the same name is never reached.
TLocation Locate(std::string_view content, std::string_view section, std::string_view key) {
  TLocation loc;
  std::size_t pos = content.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
  bool inSection = false;
  while (pos < content.size()) {
    const TLine line = LineAt(content, pos);
    pos = line.next;
    const auto [b, e] = TrimSpan(content, line.begin, line.textEnd);
    if (b == e) continue;
    const char first = content[b];
    if (first == '[') {
      // The search for "]" is limited to this line's trimmed text; anything after the "]" is
      // ignored, so "[A] x" names A.
      const auto close = content.substr(0, e).find(']', b + 1);
      if (close != std::string_view::npos) {
        if (inSection) break;  // the first section of the name has ended
        const auto [nb, ne] = TrimSpan(content, b + 1, close);
        if (SameName(content.substr(nb, ne - nb), section)) {
          inSection = true;
          loc.sectionFound = true;
          // Starting from the header means a key added to an empty section goes directly under it.
          loc.lastNonBlank = line;
        }
        continue;
      }
    }
    if (!inSection) continue;
    // Comments and "[" lines without "]" still move the insertion point, but are never keys.
    loc.lastNonBlank = line;
    if (first == ';' || first == '[') continue;
    // The first "=" splits the line, so a value may contain "=" but a key may not.
    const auto eq = content.substr(0, e).find('=', b);
    if (eq == std::string_view::npos) continue;
    const auto [kb, ke] = TrimSpan(content, b, eq);
    if (!SameName(content.substr(kb, ke - kb), key)) continue;
    const auto [vb, ve] = TrimSpan(content, eq + 1, e);
    loc.keyFound = true;
    // An empty value is located just after the "=": writing 5 over "k=   " gives "k=5   ".
    loc.valueBegin = vb == ve ? eq + 1 : vb;
    loc.valueEnd = vb == ve ? eq + 1 : ve;
    break;
  }
  return loc;
}

std::string_view LineBreakOf(std::string_view content) {
  const auto nl = content.find('\n');
  if (nl == std::string_view::npos) return inifile_io::NativeLineBreak();
  // The first line break decides for the whole file: "a\r\nb\nc" gets CRLF.
  return nl > 0 && content[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The line break to add after text that does not end in one: after a CR
// only the LF, so that the CR and the key's value stay as they were read.
std::string_view BreakAfter(std::string_view text, std::string_view br) {
  // Text ending in a cut-short CR, such as "x=1\r", gets only "\n", which completes that CRLF.
  return !text.empty() && text.back() == '\r' ? "\n" : br;
}

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

using namespace std::string_view_literals;

void CheckForWriting(std::string_view section, std::string_view key, std::string_view value) {
  // The sv literal keeps the NUL in the set; a plain char pointer would end before it.
  const auto breaks = "\r\n\0"sv;
  if (section.empty() || HasAny(section, breaks) || HasAny(section, "]"))
    throw std::invalid_argument("invalid settings section name");
  // A key starting with "[" or ";" would read back as a header or a comment, and an empty name
  // could never be found again.
  if (key.empty() || HasAny(key, breaks) || HasAny(key, "=") || key.front() == '[' ||
      key.front() == ';')
    throw std::invalid_argument("invalid settings key name");
  if (HasAny(value, breaks)) throw std::invalid_argument("invalid settings value");
}

// The content with key's value set: replaced in place, added to its section
// or added with a new section at the end.
std::string WithValue(std::string_view content, std::string_view section, std::string_view key,
                      std::string_view value) {
  const TLocation loc = Locate(content, section, key);
  std::string out;
  out.reserve(content.size() + section.size() + key.size() + value.size() + 8);
  if (loc.keyFound) {
    // Only the value's bytes change. Locate does not strip quotes, so quotes around the old value
    // are replaced along with it.
    out.append(content.substr(0, loc.valueBegin));
    out.append(value);
    out.append(content.substr(loc.valueEnd));
    return out;
  }
  const auto br = LineBreakOf(content);
  std::string keyLine;
  keyLine.append(key).append("=").append(value).append(br);
  if (loc.sectionFound) {
    const TLine& after = loc.lastNonBlank;
    // The new key goes after the section's last non-blank line, so blank lines that end the
    // section stay below it.
    out.append(content.substr(0, after.next));
    if (!after.hasBreak) out.append(BreakAfter(content.substr(0, after.next), br));
    out.append(keyLine);
    out.append(content.substr(after.next));
    return out;
  }
  out.append(content);
  // Content without a final LF gets a line break before the new header.
  if (!content.empty() && content.back() != '\n') out.append(BreakAfter(content, br));
  out.append("[").append(section).append("]").append(br);
  out.append(keyLine);
  return out;
}

bool HexDigitValue(char c, std::uint32_t& v) {
  if (c >= '0' && c <= '9')
    v = static_cast<std::uint32_t>(c - '0');
  else if (c >= 'a' && c <= 'f')
    v = static_cast<std::uint32_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    v = static_cast<std::uint32_t>(c - 'A' + 10);
  else
    return false;
  return true;
}

std::optional<std::int32_t> HexToInt(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t result = 0;
  for (char c : digits) {
    std::uint32_t d = 0;
    // A result above 0x0FFFFFFF would lose bits on the next shift, so "$100000000" fails at its
    // ninth digit. Leading zeros keep the result at 0 and are allowed.
    if (!HexDigitValue(c, d) || result > 0x0FFFFFFFu) return std::nullopt;
    result = result << 4 | d;
  }
  return static_cast<std::int32_t>(result);  // two's complement above 0x7FFFFFFF
}

}  // namespace

EIniFileException::EIniFileException(const std::string& fullPath)
    : std::runtime_error("Unable to write to " + fullPath) {}

std::optional<std::int32_t> IniStrToInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A lone "$" fails through the empty-digits check; no sign is taken before a hexadecimal number.
  if (text.front() == '$') return HexToInt(text.substr(1));
  // Requiring size > 2 sends a lone "0x" to the decimal path, where the "x" makes it fail.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return HexToInt(text.substr(2));
  std::size_t start = 0;
  if (text.front() == '+' || text.front() == '-') start = 1;
  if (start == text.size()) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap stops int64 overflow on long digit strings. The value 2^31 itself passes here and
    // survives only with a "-", so "-2147483648" converts and "2147483648" fails below.
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (text.front() == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view deflt) const {
  section = Trim(section);
  key = Trim(key);
  // Names are trimmed as in the file; an empty name gives the default without opening the file.
  if (section.empty() || key.empty()) return std::string(deflt);
  const auto file = inifile_io::ReadFile(FFileName, kMaxFileSize);
  // Every status but Ok, a missing or oversized file included, gives the default.
  if (file.status != inifile_io::TReadStatus::Ok) return std::string(deflt);
  const std::string_view content = file.content;
  const TLocation loc = Locate(content, section, key);
  if (!loc.keyFound) return std::string(deflt);
  std::string_view value = content.substr(loc.valueBegin, loc.valueEnd - loc.valueBegin);
  // Quotes are removed only when the same kind stands at both ends: "'a\"" and a lone quote stay
  // as they are.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t deflt) const {
  // An empty default makes a missing key and an empty value both fail conversion and give deflt.
  return IniStrToInt(ReadString(section, key, "")).value_or(deflt);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // The one-element array becomes the span that WriteValues takes.
  const std::pair<std::string_view, std::string_view> one[] = {{key, value}};
  WriteValues(section, one);
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteIntegers(
    std::string_view section,
    std::initializer_list<std::pair<std::string_view, std::int32_t>> values) {
  std::vector<std::string> texts;
  // All texts are made before any view into them is taken, so no later push_back can move the
  // strings that pairs refers to.
  for (const auto& [key, value] : values) texts.push_back(std::to_string(value));
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::size_t i = 0;
  for (const auto& entry : values) pairs.emplace_back(entry.first, texts[i++]);
  WriteValues(section, pairs);
}

void TIniFile::WriteValues(std::string_view section,
                           std::span<const std::pair<std::string_view, std::string_view>> values) {
  section = Trim(section);
  // Every pair is checked before the file is read, so invalid input raises without touching the
  // file.
  for (const auto& [key, value] : values) CheckForWriting(section, Trim(key), value);
  auto file = inifile_io::ReadFile(FFileName, kMaxFileSize);
  // A missing file starts as empty content; any other read failure raises before anything is
  // written.
  if (file.status == inifile_io::TReadStatus::Missing)
    file.content.clear();
  else if (file.status != inifile_io::TReadStatus::Ok)
    throw EIniFileException(inifile_io::AbsolutePath(FFileName));
  // Every value goes into the content in order, then the file is replaced
  // once: it holds all of them or none.
  std::string content = std::move(file.content);
  // Each WithValue sees the previous ones' results, so a key given twice ends with its last value,
  // as separate WriteInteger calls would.
  for (const auto& [key, value] : values) content = WithValue(content, section, Trim(key), value);
  if (!inifile_io::ReplaceFile(FFileName, content))
    throw EIniFileException(inifile_io::AbsolutePath(FFileName));
}

}  // namespace selvora
