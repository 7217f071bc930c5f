// Fuzz target: the settings-file reader and writer on a file of fuzzed
// content. Names found in the content are read before and after one write
// (WriteString or WriteInteger of a fuzzed name and value); re-reading must
// give the written value (as the reading rules present it: without
// surrounding blanks and one pair of matching quotes) and every other key
// must read as before.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/inifile.h"

using namespace selvora;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "inifile: %s\n", what);
  std::abort();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The value as ReadString gives it back.
std::string AsRead(std::string_view value) {
  std::string v = Trim(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

// Section and key names that appear in the content (a rough scan: it only
// proposes names to read).
std::vector<std::pair<std::string, std::string>> NamesIn(const std::string& content) {
  std::vector<std::pair<std::string, std::string>> names;
  std::string section;
  std::size_t pos = 0;
  while (pos < content.size() && names.size() < 24) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) nl = content.size();
    std::string line = Trim(std::string_view(content).substr(pos, nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = nl + 1;
    if (!line.empty() && line.front() == '[' && line.find(']') != std::string::npos) {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    if (const auto eq = line.find('='); eq != std::string::npos && !section.empty())
      names.emplace_back(section, line.substr(0, eq));
  }
  return names;
}

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/dev/shm/selvora-fuzz-ini-XXXXXX";
    if (!mkdtemp(pattern)) Fail("mkdtemp failed");
    return std::string(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int op = in.ConsumeIntegral<std::uint8_t>();
  std::string section = in.ConsumeRandomLengthString(24);
  std::string key = in.ConsumeRandomLengthString(24);
  const std::string value = in.ConsumeRandomLengthString(48);
  const std::int32_t number = in.ConsumeIntegral<std::int32_t>();
  const std::string content = in.ConsumeRemainingBytesAsString();

  auto names = NamesIn(content);
  // Often write to a name the file has, so values are replaced in place.
  if ((op & 2) && !names.empty()) {
    const auto& picked = names[static_cast<std::size_t>(number) % names.size()];
    section = (op & 4) ? picked.first : Lower(picked.first);
    key = picked.second;
  }

  const std::string path = Folder() + "/settings.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) Fail("cannot write the settings file");
  }
  TIniFile ini(path);
  const std::string kDefault = "\x01(default)";
  std::vector<std::string> before;
  for (const auto& [s, k] : names) {
    before.push_back(ini.ReadString(s, k, kDefault));
    const auto asInt = IniStrToInt(before.back());
    if (ini.ReadInteger(s, k, 7) != (before.back() == kDefault ? 7 : asInt.value_or(7)))
      Fail("ReadInteger differs from the conversion of ReadString");
  }

  const bool writeInteger = op & 1;
  try {
    if (writeInteger)
      ini.WriteInteger(section, key, number);
    else
      ini.WriteString(section, key, value);
  } catch (const std::invalid_argument&) {
    return 0;  // a name or value that would break the file
  } catch (const EIniFileException& e) {
    Fail(e.what());
  }

  const std::string expected = writeInteger ? std::to_string(number) : AsRead(value);
  if (ini.ReadString(section, key, kDefault) != expected)
    Fail("the written value does not read back");
  if (writeInteger && ini.ReadInteger(section, key, number ^ 1) != number)
    Fail("the written integer does not read back");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& [s, k] = names[i];
    if (Lower(Trim(s)) == Lower(Trim(section)) && Lower(Trim(k)) == Lower(Trim(key))) continue;
    if (ini.ReadString(s, k, kDefault) != before[i]) Fail("another key changed");
  }
  return 0;
}
