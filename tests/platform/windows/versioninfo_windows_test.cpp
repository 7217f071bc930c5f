// Windows' own version API (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW of version.dll, which only this test links) against our
// reader of PE files, which the program uses in its place; and the resources
// the build puts into the program.
#include "platform/versioninfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "support/files.h"
#include "test_windows.h"  // windows.h, before winver.h

#include <winver.h>

namespace selvora::testing {
namespace {

using TBytes = std::vector<std::byte>;

// The keys the program looks up, spelled as it spells them, and their
// spellings in files.
const std::vector<std::string> kKeys = {"CompanyName",     "FileDescription",  "FileVersion",
                                        "InternalName",    "LegalCopyright",   "LegalTradeMarks",
                                        "LegalTrademarks", "OriginalFileName", "OriginalFilename",
                                        "ProductName",     "ProductVersion",   "Comments"};

// What one reader finds in a file.
struct TFound {
  bool hasData = false;
  std::uint32_t size = 0;
  std::map<std::string, std::optional<std::string>> texts;  // by sub-block path
  std::optional<TFixedFileInfo> fixed;
  std::vector<TVersionTranslation> translations;
};

// The sub-block paths to ask about: the program's keys in the Brazilian table
// and every key our reader sees in every table, in a few spellings of the path.
std::set<std::string> PathsToAsk(const std::optional<TBytes>& ours) {
  std::set<std::string> tables = {"041604E4"};
  std::set<std::string> keys(kKeys.begin(), kKeys.end());
  if (ours) {
    for (const auto& table : QueryVersionChildren(*ours, "\\StringFileInfo")) {
      tables.insert(table);
      for (const auto& key : QueryVersionChildren(*ours, "\\StringFileInfo\\" + table))
        keys.insert(key);
    }
  }
  std::set<std::string> paths;
  for (const auto& table : tables) {
    for (const auto& key : keys) {
      paths.insert("\\StringFileInfo\\" + table + "\\" + key);
      paths.insert("\\\\StringFileInfo\\\\" + table + "\\\\" + key);  // as the program asks
    }
  }
  return paths;
}

// ---- Windows' version API ---------------------------------------------------

std::uint32_t SystemVersionInfoSize(const std::string& path) {
  DWORD handle = 0;
  return ::GetFileVersionInfoSizeW(Widen(path).c_str(), &handle);
}

bool SystemVersionInfo(const std::string& path, TBytes& buffer) {
  return ::GetFileVersionInfoW(Widen(path).c_str(), 0,
                               static_cast<DWORD>(std::min<std::size_t>(buffer.size(), UINT_MAX)),
                               buffer.data()) != FALSE;
}

// The text value at subBlock, up to its first null character. The system
// follows the 16-bit block lengths stored in the data without knowing where
// the buffer ends: damaged data could lead it past the end, so it reads a
// copy followed by more zeros than any length can reach.
std::optional<std::string> SystemVersionText(const TBytes& versionData, std::string_view subBlock) {
  if (versionData.size() < 2) return std::nullopt;
  constexpr std::size_t kGuard = 4 * 65536;
  TBytes data(versionData.size() + kGuard);
  std::copy(versionData.begin(), versionData.end(), data.begin());
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), Widen(subBlock).c_str(), &value, &length) || value == nullptr)
    return std::nullopt;
  // length counts characters of a text value, the terminating null included
  // where present; the value lies inside the data.
  const auto* text = static_cast<const wchar_t*>(value);
  const auto* end = reinterpret_cast<const wchar_t*>(data.data() + data.size());
  std::size_t n = 0;
  while (n < length && text + n < end && text[n] != L'\0') ++n;
  return Narrow(std::wstring_view(text, n));
}

std::optional<TFixedFileInfo> SystemFixedInfo(const TBytes& data) {
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  const auto* f = static_cast<const VS_FIXEDFILEINFO*>(value);
  return TFixedFileInfo{f->dwSignature,     f->dwStrucVersion,     f->dwFileVersionMS,
                        f->dwFileVersionLS, f->dwProductVersionMS, f->dwProductVersionLS,
                        f->dwFileFlagsMask, f->dwFileFlags,        f->dwFileOS,
                        f->dwFileType,      f->dwFileSubtype,      f->dwFileDateMS,
                        f->dwFileDateLS};
}

std::vector<TVersionTranslation> SystemTranslations(const TBytes& data) {
  void* value = nullptr;
  UINT length = 0;
  std::vector<TVersionTranslation> result;
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length)) return result;
  const auto* words = static_cast<const WORD*>(value);
  for (UINT i = 0; i + 4 <= length; i += 4) result.push_back({words[i / 2], words[i / 2 + 1]});
  return result;
}

TFound BySystem(const std::string& path, const std::set<std::string>& paths) {
  TFound found;
  found.size = SystemVersionInfoSize(path);
  if (found.size == 0) return found;
  found.hasData = true;
  TBytes data(found.size);
  EXPECT_TRUE(SystemVersionInfo(path, data));
  for (const auto& p : paths) found.texts[p] = SystemVersionText(data, p);
  found.fixed = SystemFixedInfo(data);
  found.translations = SystemTranslations(data);
  return found;
}

// What the program's version API (our reader) finds, asked as the system is.
TFound ByOurReader(const std::string& path, const std::set<std::string>& paths) {
  TFound found;
  found.size = GetFileVersionInfoSizeW(path);
  if (found.size == 0) return found;
  found.hasData = true;
  TBytes data(found.size);
  EXPECT_TRUE(GetFileVersionInfoW(path, data));
  for (const auto& p : paths) found.texts[p] = VerQueryValueW(data, p);
  found.fixed = QueryFixedFileInfo(data);
  found.translations = QueryTranslations(data);
  return found;
}

// Both readers agree on everything but the size, which Windows rounds up.
TEST(VersionApiCrossCheck, SystemAndOurReaderAgree) {
  const std::string files[] = {
      OwnExecutable(),
      SELVORA_RESOURCE_PROBE,
      FixturePath("pe64_version.exe"),
      FixturePath("pe32_other_language.exe"),
      FixturePath("pe64_no_version.exe"),
      FixturePath("pe64_truncated.exe"),
      FixturePath("pe64_cyclic.exe"),
      FixturePath("not_executable.txt"),
      FixturePath("does-not-exist.exe"),
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const auto ours = ReadVersionData(file);
    const auto paths = PathsToAsk(ours);
    const TFound system = BySystem(file, paths);
    const TFound reader = ByOurReader(file, paths);
    ASSERT_EQ(system.hasData, reader.hasData);
    if (!system.hasData) continue;
    EXPECT_GE(system.size, reader.size);
    EXPECT_EQ(system.fixed, reader.fixed);
    EXPECT_EQ(system.translations, reader.translations);
    for (const auto& p : paths) EXPECT_EQ(system.texts.at(p), reader.texts.at(p)) << p;
  }
}

// Damaged version data, where Windows' reader finds more than ours: the
// size the resource claims, strings behind lying block lengths. Ours finds
// the data well-formed or nothing, and never more than the system.
TEST(VersionApiCrossCheck, OnDamagedDataOurReaderFindsNoMoreThanTheSystem) {
  for (const char* name : {"pe64_lying_lengths.exe", "pe64_oversized.exe"}) {
    SCOPED_TRACE(name);
    const std::string file = FixturePath(name);
    const auto ours = ReadVersionData(file);
    const auto paths = PathsToAsk(ours);
    const std::uint32_t size = SystemVersionInfoSize(file);
    TFound system;
    if (size != 0 && size <= 64 * 1024 * 1024) system = BySystem(file, paths);
    const TFound reader = ByOurReader(file, paths);
    EXPECT_LE(reader.size, kMaxVersionDataSize);
    for (const auto& [p, text] : reader.texts) {
      if (!text) continue;
      const auto found = system.texts.find(p);
      ASSERT_NE(found, system.texts.end()) << p;
      EXPECT_EQ(found->second, text) << p;
    }
  }
}

// The program's resources, as Windows finds them in the executable.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    FModule = ::LoadLibraryExW(Widen(SELVORA_RESOURCE_PROBE).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(FModule, nullptr);
  }
  void TearDown() override {
    if (FModule) ::FreeLibrary(FModule);
  }

  // The bytes of one resource; empty when there is none.
  std::string Resource(LPCWSTR type, LPCWSTR name, WORD language) const {
    HRSRC found = ::FindResourceExW(FModule, type, name, language);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(FModule, found);
    const auto* bytes = static_cast<const char*>(::LockResource(loaded));
    return bytes ? std::string(bytes, ::SizeofResource(FModule, found)) : std::string();
  }

  HMODULE FModule = nullptr;
};

// The resource types, as wide-character names.
const LPCWSTR kVersionType = MAKEINTRESOURCEW(16);
const LPCWSTR kGroupIconType = MAKEINTRESOURCEW(14);
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);

constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

TEST_F(ProgramResources, VersionTable) {
  // Filed under English (United States), holding the Brazilian table.
  EXPECT_FALSE(Resource(kVersionType, MAKEINTRESOURCEW(1), kEnglishUs).empty());

  const std::string file = SELVORA_RESOURCE_PROBE;
  TBytes data(SystemVersionInfoSize(file));
  ASSERT_FALSE(data.empty());
  ASSERT_TRUE(SystemVersionInfo(file, data));
  const std::string table = "\\\\StringFileInfo\\\\041604E4\\\\";
  const std::map<std::string, std::optional<std::string>> expected = {
      {"CompanyName", "Quorvane"},      {"FileDescription", std::nullopt},
      {"FileVersion", "1.0.0.1"},       {"InternalName", std::nullopt},
      {"LegalCopyright", std::nullopt}, {"LegalTradeMarks", std::nullopt},
      {"OriginalFileName", "Selvora"},  {"ProductName", "Selvora"},
      {"ProductVersion", "1.0.0.0"},    {"Comments", std::nullopt}};
  for (const auto& [key, value] : expected)
    EXPECT_EQ(SystemVersionText(data, table + key), value) << key;

  const auto fixed = SystemFixedInfo(data);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, (TFixedFileInfo{0xFEEF04BD, fixed->dwStrucVersion, 0x00010000, 0x00000001,
                                    0x00010000, 0x00000000, 0x3F, 0, 4, 1, 0, 0, 0}));
  EXPECT_EQ(SystemTranslations(data), (std::vector<TVersionTranslation>{{0x0416, 0x04E4}}));
}

TEST_F(ProgramResources, ManifestRunsAsInvokerWithThemedControls) {
  std::string manifest = Resource(kManifestType, MAKEINTRESOURCEW(1), kEnglishUs);
  ASSERT_FALSE(manifest.empty());
  // Compare without line breaks and runs of blanks.
  std::string flat;
  for (char c : manifest) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += c;
  }
  for (
      const char* part : {
          R"(<assemblyIdentity type="win32" name="Selvora.exe" version="3.1.0.0" processorArchitecture="*"/>)",
          R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0" publicKeyToken="6595b64144ccf1df" language="*" processorArchitecture="*"/>)",
          R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
          R"(<supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>)",  // Vista
          R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",  // 7
          R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",  // 8
      }) {
    EXPECT_NE(flat.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(flat.find("requireAdministrator"), std::string::npos);
  EXPECT_EQ(flat.find("dpiAware"), std::string::npos);
  EXPECT_EQ(flat.find("dpiAwareness"), std::string::npos);
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = flat.find(what); at != std::string::npos; at = flat.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<supportedOS "), 3u);  // not 8.1 or 10
}

TEST_F(ProgramResources, MainIconHoldsEveryImageOfTheIconFile) {
  const std::string ico = ReadText(SourcePath("resources/icons/main.ico"));
  ASSERT_GE(ico.size(), 6u);
  const std::string group = Resource(kGroupIconType, L"MAINICON", kEnglishUs);
  ASSERT_GE(group.size(), 6u);
  // ICONDIR and GRPICONDIR: reserved, type 1, count.
  EXPECT_EQ(group.substr(0, 6), ico.substr(0, 6));
  EXPECT_NE(::LoadImageW(FModule, L"MAINICON", IMAGE_ICON, 32, 32, 0), nullptr);
}

}  // namespace
}  // namespace selvora::testing
