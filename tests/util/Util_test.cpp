#include "Util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/versioninfo.h"
#include "support/files.h"

namespace selvora {
namespace {

using testing::FixturePath;
using testing::OwnExecutable;

// A table with the given labels and values at the given indices.
TVersaoInfo Table(std::initializer_list<std::tuple<int, std::string, std::string>> entries) {
  TVersaoInfo t;
  for (const auto& [i, label, value] : entries) {
    t[0][i] = label;
    t[1][i] = value;
  }
  return t;
}

TVersaoInfo Filled() {
  TVersaoInfo t;
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 20; ++i) t[row][i] = "old " + std::to_string(row) + "/" + std::to_string(i);
  }
  return t;
}

std::string SizeText(const std::string& path) {
  return std::to_string(GetFileVersionInfoSizeW(path));
}

TEST(ObterVersaoInfo, Lookups) {
  const TVersaoInfo table = Table({{0, "VersionInfoSize = ", "476"},
                                   {3, "FileVersion = ", "1.0.0.1"},
                                   {7, "OriginalFileName = ", "Selvora"},
                                   {12, "FILEVERSION = ", "a later duplicate"},
                                   {15, "Versão = ", "accented label"}});
  struct Case {
    const char* key;
    const char* result;
  } const cases[] = {
      {"FileVersion", "1.0.0.1"},
      {"fileversion", "1.0.0.1"},  // first match wins over index 12
      {"FILEVERSION", "1.0.0.1"},
      {"VersionInfoSize", "476"},
      {"originalfilename", "Selvora"},
      {"OriginalFilename", "Selvora"},
      {"versão", "accented label"},  // only a-z change case ...
      {"VERSÃO", "None"},            // ... so Ã does not meet ã
      {"Comments", "None"},
      {"FileVersion ", "None"},
      {"File", "None"},
      {"", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObterVersaoInfo(c.key, table), c.result) << c.key;
}

TEST(ObterVersaoInfo, ClearedTableHasNothing) {
  const TVersaoInfo cleared;
  for (const char* key : {"FileVersion", "VersionInfoSize", "", " "}) {
    EXPECT_EQ(ObterVersaoInfo(key, cleared), "None") << key;
  }
}

TEST(LimpaVersaoInfo, ClearsTheFirstEntriesOfBothRows) {
  for (const int count : {-5, 0, 1, 7, 20, 21, 1000}) {
    SCOPED_TRACE(count);
    TVersaoInfo table = Filled();
    LimpaVersaoInfo(count, table);
    const TVersaoInfo before = Filled();
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(table[row][i], i < count ? "" : before[row][i]) << row << "/" << i;
      }
    }
  }
}

TEST(AjustaBarra, AddsOrRemovesOneTrailingDelimiter) {
  struct Case {
    std::string text, delimiter;
    bool add;
    std::string result;
  } const cases[] = {
      {"", "\\", true, ""},
      {"", "\\", false, ""},
      {"C:\\Programas\\Selvora\\", "\\", true, "C:\\Programas\\Selvora\\"},
      {"C:\\Programas\\Selvora", "\\", true, "C:\\Programas\\Selvora\\"},
      {"/opt/selvora/", "\\", true, "/opt/selvora/\\"},
      {"C:\\dir\\\\", "\\", false, "C:\\dir\\"},  // only the last one goes
      {"C:\\dir\\", "\\", false, "C:\\dir"},
      {"C:\\dir", "\\", false, "C:\\dir"},
      {"\\", "\\", false, ""},
      {"\\", "\\", true, "\\"},
      {"texto", "O", true, "textoO"},  // case counts
      {"textO", "o", false, "textO"},
      // A delimiter of two characters is never the last character.
      {"abc//", "//", true, "abc////"},
      {"abc//", "//", false, "abc//"},
      {"abc", "", true, "abc"},   // nothing to append
      {"abc", "", false, "abc"},  // never equal to a character
      // A character is a whole UTF-8 sequence, never a byte of one.
      {"maçã", "ã", false, "maç"},
      {"maçã", "ã", true, "maçã"},
      {"maçã", "\xA3", false, "maçã"},
      {"€", "€", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AjustaBarra(c.text, c.delimiter, c.add), c.result)
        << '"' << c.text << "\" \"" << c.delimiter << "\" " << c.add;
  }
}

TEST(LeVersaoInfo, ReadsOurOwnExecutable) {
  const std::string self = OwnExecutable();
  TVersaoInfo table = Filled();
  LeVersaoInfo(self, table);
  const TVersaoInfo expected = Table({{0, "VersionInfoSize = ", SizeText(self)},
                                      {1, "CompanyName = ", "Quorvane"},
                                      {3, "FileVersion = ", "1.0.0.1"},
                                      {7, "OriginalFileName = ", "Selvora"},
                                      {8, "ProductName = ", "Selvora"},
                                      {9, "ProductVersion = ", "1.0.0.0"}});
  EXPECT_EQ(table, expected);
  EXPECT_EQ(ObterVersaoInfo("FileVersion", table), "1.0.0.1");
  EXPECT_EQ(ObterVersaoInfo("fileversion", table), "1.0.0.1");
  EXPECT_EQ(ObterVersaoInfo("VersionInfoSize", table), SizeText(self));
  // Our reader reports the data itself: the bytes the build embedded.
  const auto embedded = std::filesystem::file_size(testing::BuildPath("version/version.bin"));
  EXPECT_EQ(table[1][0], std::to_string(embedded));
}

TEST(LeVersaoInfo, ReadsExecutablesWithTheBrazilianTable) {
  struct Case {
    const char* file;
    TVersaoInfo expected;
  } const cases[] = {
      // Keys spelled OriginalFilename and LegalTrademarks in the file; no
      // Comments; an English table first and a key outside the list.
      {"pe64_version.exe",
       Table({{0, "VersionInfoSize = ", SizeText(FixturePath("pe64_version.exe"))},
              {1, "CompanyName = ", "Quorvane"},
              {2, "FileDescription = ", "Relógio certo"},
              {3, "FileVersion = ", "2.3.4.5"},
              {4, "InternalName = ", "fixture"},
              {5, "LegalCopyright = ", "© 2024 Quorvane"},
              {6, "LegalTradeMarks = ", "Selvora™"},
              {7, "OriginalFileName = ", "fixture.exe"},
              {8, "ProductName = ", "Selvora Fixture"},
              {9, "ProductVersion = ", "2.3.0.0"}})},
      // Our own reader also finds the section of ELF files.
      {"elf64_version.bin",
       Table({{0, "VersionInfoSize = ", SizeText(FixturePath("elf64_version.bin"))},
              {3, "FileVersion = ", "7.8.9.10"},
              {8, "ProductName = ", "Selvora ELF"}})},
      {"elf32be_version.bin",
       Table({{0, "VersionInfoSize = ", SizeText(FixturePath("elf32be_version.bin"))},
              {3, "FileVersion = ", "7.8.9.10"},
              {8, "ProductName = ", "Selvora ELF"}})},
  };
  for (const auto& c : cases) {
    TVersaoInfo table = Filled();
    LeVersaoInfo(FixturePath(c.file), table);
    EXPECT_EQ(table, c.expected) << c.file;
  }
}

// Version data whose Brazilian table is missing or unreadable: only the size.
TEST(LeVersaoInfo, DataWithoutTheBrazilianTableGivesOnlyTheSize) {
  for (const char* file : {
           "pe32_other_language.exe",
           "pe64_lying_lengths.exe",
       }) {
    const std::string path = FixturePath(file);
    const std::string size = SizeText(path);
    ASSERT_NE(size, "0") << file;
    TVersaoInfo table = Filled();
    LeVersaoInfo(path, table);
    EXPECT_EQ(table, Table({{0, "VersionInfoSize = ", size}})) << file;
    EXPECT_EQ(ObterVersaoInfo("VersionInfoSize", table), size);
    EXPECT_EQ(ObterVersaoInfo("FileVersion", table), "None");
  }
}

TEST(LeVersaoInfo, FilesWithoutVersionData) {
  const std::string paths[] = {
      FixturePath("does-not-exist.exe"),
      FixturePath("not_executable.txt"),
      FixturePath("pe64_no_version.exe"),
      FixturePath("pe64_truncated.exe"),
      FixturePath("pe64_oversized.exe"),
      FixturePath("pe64_cyclic.exe"),
      FixturePath(""),
      std::string(),
  };
  for (const auto& path : paths) {
    TVersaoInfo table = Filled();
    LeVersaoInfo(path, table);
    EXPECT_EQ(table, Table({{0, "Versão não encontrada", ""}})) << path;
    EXPECT_EQ(ObterVersaoInfo("VersionInfoSize", table), "None") << path;
    EXPECT_EQ(ObterVersaoInfo("FileVersion", table), "None") << path;
  }
}

#ifndef _WIN32
// Damaged executables (cut short, or with 32-bit fields that lie): the table
// either says there is no version data or holds what the data still gives,
// and when the damage spared the version data the table is the undamaged one.
// (Not repeated on Windows, where the same reader reads the same files: its
// thousands of files would take minutes under Wine.)
TEST(LeVersaoInfo, DamagedExecutables) {
  // Thousands of small rewrites: in memory where the system offers it.
  const testing::TTempFolder folder("selvora-damaged-",
                                    std::filesystem::is_directory("/dev/shm")
                                        ? std::filesystem::path("/dev/shm")
                                        : std::filesystem::temp_directory_path());
  const auto file = folder / "damaged.exe";
  for (const char* name : {"pe64_version.exe", "pe32_other_language.exe", "elf64_version.bin",
                           "elf32be_version.bin"}) {
    SCOPED_TRACE(name);
    const std::vector<std::byte> image = testing::ReadBytes(FixturePath(name));
    const auto data = LocateVersionData(image);
    ASSERT_TRUE(data);
    TVersaoInfo intact;
    LeVersaoInfo(FixturePath(name), intact);

    std::vector<std::vector<std::byte>> damaged;
    for (std::size_t n = 0; n < image.size(); ++n)
      damaged.emplace_back(image.begin(), image.begin() + n);
    for (std::size_t at = 0; at + 4 <= image.size(); at += 4) {
      for (const std::uint32_t lie : {0xFFFFFFFFu, 0x80000000u, 0x00010000u}) {
        auto& d = damaged.emplace_back(image);
        for (int i = 0; i < 4; ++i) d[at + i] = std::byte(lie >> (8 * i) & 0xFF);
      }
    }
    for (const auto& bytes : damaged) {
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
      }
      TVersaoInfo table = Filled();
      LeVersaoInfo(file.string(), table);
      const auto found = LocateVersionData(bytes);
      if (!found) {
        ASSERT_EQ(table, Table({{0, "Versão não encontrada", ""}})) << bytes.size();
      } else if (*found == *data) {
        ASSERT_EQ(table, intact) << bytes.size();
      } else {
        ASSERT_EQ(table[1][0], std::to_string(found->size()));
        for (std::size_t i = 11; i < 20; ++i)
          ASSERT_TRUE(table[0][i].empty() && table[1][i].empty());
      }
    }
  }
}
#endif

}  // namespace
}  // namespace selvora
