/*
 * Tests the version-data reader: finding the version block in PE and ELF images, walking its
 * nested blocks by backslash-separated paths, turning UTF-16LE text into UTF-8, and the
 * Windows-style version API functions built on these. The program's own embedded data is compared
 * field by field, and fixtures cover path rules, language tables and images with no data or broken
 * data. The damaged-data tests truncate, overwrite and randomize bytes, then run every query; the
 * assertions bound each answer to the data, while the address sanitizer catches any read outside
 * it.
 */
#include "platform/versioninfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "support/files.h"

namespace selvora {
namespace {

using Bytes = std::vector<std::byte>;
using testing::FixturePath;

// Each fixture is read whole into memory, so each test works on its own copy.
Bytes Fixture(const std::string& name) { return testing::ReadBytes(FixturePath(name)); }

// The data the build embeds in the program (from resources/version/version.json).
Bytes ProgramVersionData() { return testing::ReadBytes(testing::BuildPath("version/version.bin")); }

// The string table every test queries; its trailing backslash lets a key be appended directly.
const std::string kTable = "\\StringFileInfo\\041604E4\\";

// An exact match, so any change to the embedded version data must be repeated here.
TEST(VersionData, TheProgramsResourceHasExactlyTheAgreedContent) {
  const Bytes data = ProgramVersionData();
  ASSERT_FALSE(data.empty());

  TFixedFileInfo fixed;
  fixed.dwSignature = 0xFEEF04BD;
  fixed.dwStrucVersion = 0x00010000;
  fixed.dwFileVersionMS = 0x00010000;  // 1.0
  fixed.dwFileVersionLS = 0x00000001;  // .0.1
  fixed.dwProductVersionMS = 0x00010000;
  fixed.dwProductVersionLS = 0x00000000;
  fixed.dwFileFlagsMask = 0x3F;
  fixed.dwFileFlags = 0;
  fixed.dwFileOS = 4;    // VOS__WINDOWS32
  fixed.dwFileType = 1;  // VFT_APP
  EXPECT_EQ(QueryFixedFileInfo(data), fixed);

  // Children are compared as ordered vectors, so the order of the entries counts as well as their
  // names.
  EXPECT_EQ(QueryVersionChildren(data, ""),
            (std::vector<std::string>{"StringFileInfo", "VarFileInfo"}));
  EXPECT_EQ(QueryVersionChildren(data, "\\StringFileInfo"), std::vector<std::string>{"041604E4"});
  EXPECT_EQ(QueryVersionChildren(data, kTable),
            (std::vector<std::string>{"CompanyName", "FileVersion", "OriginalFilename",
                                      "ProductName", "ProductVersion"}));
  const std::pair<const char*, const char*> strings[] = {{"CompanyName", "Quorvane"},
                                                         {"FileVersion", "1.0.0.1"},
                                                         {"OriginalFilename", "Selvora"},
                                                         {"ProductName", "Selvora"},
                                                         {"ProductVersion", "1.0.0.0"}};
  for (const auto& [key, value] : strings) {
    // Each value must be flagged as text and read back as the same UTF-8 string.
    const auto v = QueryVersionValue(data, kTable + key);
    ASSERT_TRUE(v) << key;
    EXPECT_TRUE(v->text) << key;
    EXPECT_EQ(QueryVersionText(data, kTable + key), value) << key;
  }
  EXPECT_EQ(QueryTranslations(data), (std::vector<TVersionTranslation>{{0x0416, 0x04E4}}));
}

// Leading, doubled and trailing backslashes are ignored and names match without regard to case,
// but only whole names match. A forward slash is not a separator, a block with no value of its own
// gives an empty string, and anything absent gives nullopt.
TEST(VersionData, SubBlockPathsFollowWindowsRules) {
  const auto data = LocateVersionData(Fixture("pe64_version.exe"));
  ASSERT_TRUE(data);
  struct Case {
    const char* path;
    std::optional<std::string> value;
  } const cases[] = {
      {"\\StringFileInfo\\041604E4\\FileVersion", "2.3.4.5"},
      {"\\\\StringFileInfo\\\\041604E4\\\\FileVersion", "2.3.4.5"},
      {"StringFileInfo\\041604E4\\FileVersion", "2.3.4.5"},
      {"\\StringFileInfo\\041604E4\\FileVersion\\\\", "2.3.4.5"},
      {"\\STRINGFILEINFO\\041604e4\\fileversion", "2.3.4.5"},
      {"\\StringFileInfo\\041604E4\\OriginalFileName", "fixture.exe"},
      {"\\StringFileInfo\\041604E4\\LegalTradeMarks", "Selvora™"},
      {"\\StringFileInfo\\041604E4\\LegalCopyright", "© 2024 Quorvane"},
      {"\\StringFileInfo\\041604E4\\FileDescription", "Relógio certo"},
      {"\\StringFileInfo\\040904B0\\FileVersion", "9.9.9.9"},
      {"\\StringFileInfo\\041604E4", ""},  // a block without a value of its own
      {"\\StringFileInfo\\041604E4\\Comments", std::nullopt},
      {"\\StringFileInfo\\041604E4\\FileVersio", std::nullopt},
      {"\\StringFileInfo\\041604E4\\FileVersion2", std::nullopt},
      {"\\StringFileInfo\\041604E4\\FileVersion\\More", std::nullopt},
      {"/StringFileInfo/041604E4/FileVersion", std::nullopt},
      {"\\StringFileInfo\\041604E5\\FileVersion", std::nullopt},
      {"\\StringFileInfo\\041604E4\\File Version", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryVersionText(*data, c.path), c.value) << c.path;

  // Empty, single and repeated backslashes all name the root, whose value is binary, not text, and
  // has the size the fixture gives it.
  for (const char* root : {"", "\\", "\\\\\\"}) {
    const auto v = QueryVersionValue(*data, root);
    ASSERT_TRUE(v) << root;
    EXPECT_FALSE(v->text);
    EXPECT_EQ(v->bytes.size(), 52u);
  }
  // Both language tables appear, in the order the data holds them.
  EXPECT_EQ(QueryTranslations(*data),
            (std::vector<TVersionTranslation>{{0x0409, 0x04B0}, {0x0416, 0x04E4}}));
}

TEST(VersionData, Utf16Conversion) {
  // Builds little-endian bytes from 16-bit units, low byte first.
  auto units = [](std::initializer_list<std::uint16_t> list) {
    Bytes b;
    for (auto u : list) {
      b.push_back(std::byte(u & 0xFF));
      b.push_back(std::byte(u >> 8));
    }
    return b;
  };
  // Covers one, two and three-byte UTF-8 forms and a surrogate pair that becomes one four-byte
  // character.
  EXPECT_EQ(Utf16LeToUtf8(units({'A', 0xE3, 0x20AC, 0xD83D, 0xDE00})), "Aã€😀");
  // Conversion stops at the first zero unit, so nothing after it is kept.
  EXPECT_EQ(Utf16LeToUtf8(units({'a', 0, 'b'})), "a");
  // An unpaired surrogate, high or low or cut off at the end, becomes the replacement character EF
  // BF BD rather than being dropped.
  EXPECT_EQ(Utf16LeToUtf8(units({0xD800, 'x'})), "\xEF\xBF\xBDx");  // lone high surrogate
  EXPECT_EQ(Utf16LeToUtf8(units({'x', 0xDC00})), "x\xEF\xBF\xBD");  // lone low surrogate
  EXPECT_EQ(Utf16LeToUtf8(units({0xD83D})), "\xEF\xBF\xBD");        // cut pair
  Bytes odd = units({'o', 'k'});
  odd.push_back(std::byte{'!'});
  // A trailing odd byte cannot form a unit and is dropped.
  EXPECT_EQ(Utf16LeToUtf8(odd), "ok");
}

// Every fixture, read from the file and from memory: whether it has version
// data and what FileVersion its Brazilian table gives.
TEST(VersionData, FindsTheDataInExecutableFiles) {
  // Data may be found while its string table lacks FileVersion, as in the other-language and
  // lying-lengths fixtures.
  struct Case {
    const char* file;
    bool hasData;
    std::optional<std::string> fileVersion;
  } const cases[] = {
      {"pe64_version.exe", true, "2.3.4.5"},
      {"pe32_other_language.exe", true, std::nullopt},
      {"elf64_version.bin", true, "7.8.9.10"},
      {"elf32be_version.bin", true, "7.8.9.10"},
      {"pe64_lying_lengths.exe", true, std::nullopt},
      {"pe64_no_version.exe", false, std::nullopt},
      {"not_executable.txt", false, std::nullopt},
      {"pe64_truncated.exe", false, std::nullopt},
      {"pe64_oversized.exe", false, std::nullopt},
      {"pe64_cyclic.exe", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto fromMemory = LocateVersionData(Fixture(c.file));
    const auto fromFile = ReadVersionData(FixturePath(c.file));
    EXPECT_EQ(fromMemory.has_value(), c.hasData);
    // Reading from the file and from memory must agree, including on finding nothing.
    EXPECT_EQ(fromFile, fromMemory);
    if (!fromMemory) continue;
    EXPECT_EQ(QueryVersionText(*fromMemory, kTable + "FileVersion"), c.fileVersion);
    // Any data that is found must also yield its fixed block.
    EXPECT_TRUE(QueryFixedFileInfo(*fromMemory));
  }
}

// Our own reader behind the version API, on every system.
TEST(VersionApi, SizeReadAndQuery) {
  const std::string path = FixturePath("pe64_version.exe");
  const auto data = ReadVersionData(path);
  ASSERT_TRUE(data);
  // The size call reports exactly the size of the data read directly.
  ASSERT_EQ(GetFileVersionInfoSizeW(path), data->size());

  Bytes buffer(data->size());
  EXPECT_TRUE(GetFileVersionInfoW(path, buffer));
  EXPECT_EQ(buffer, *data);
  EXPECT_EQ(VerQueryValueW(buffer, kTable + "ProductName"), "Selvora Fixture");

  // A short buffer gets the beginning and nothing beyond it.
  Bytes shortBuffer(data->size() + 8, std::byte{0x55});
  // Only the first 10 bytes are written; the 0x55 filler just past them proves nothing spilled
  // over.
  EXPECT_TRUE(GetFileVersionInfoW(path, std::span(shortBuffer).first(10)));
  EXPECT_TRUE(std::equal(shortBuffer.begin(), shortBuffer.begin() + 10, data->begin()));
  EXPECT_EQ(shortBuffer[10], std::byte{0x55});

  // A zero-filled buffer (a failed read) answers nothing.
  const Bytes zeros(data->size());
  // Zeros read as a block of length zero, so even the root query fails.
  EXPECT_EQ(VerQueryValueW(zeros, kTable + "ProductName"), std::nullopt);
  EXPECT_EQ(VerQueryValueW(zeros, ""), std::nullopt);
}

TEST(VersionApi, PathsWithoutVersionData) {
  const auto dir = std::filesystem::temp_directory_path();
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  for (const std::string& path :
       {FixturePath("does-not-exist.exe"), FixturePath(""), dir.string(), device, std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetFileVersionInfoSizeW(path), 0u);
    Bytes buffer(4, std::byte{7});
    EXPECT_FALSE(GetFileVersionInfoW(path, buffer));
    EXPECT_EQ(buffer, Bytes(4, std::byte{7}));
  }
}

// Paths are UTF-8, whatever the system's own encoding of file names.
TEST(VersionApi, PathWithCharactersBeyondAscii) {
  const testing::TTempFolder folder("selvora-version-");
  const auto copy = folder / std::filesystem::path(u8"Relógio ção €.exe");
  std::filesystem::copy_file(FixturePath("pe64_version.exe"), copy);
  const std::u8string name = copy.u8string();
  // The path is copied byte for byte from its UTF-8 form, so the reader gets UTF-8 whatever the
  // system's encoding.
  const std::string path(name.begin(), name.end());
  const auto data = ReadVersionData(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(GetFileVersionInfoSizeW(path), data->size());
  Bytes buffer(data->size());
  EXPECT_TRUE(GetFileVersionInfoW(path, buffer));
  EXPECT_EQ(VerQueryValueW(buffer, kTable + "FileDescription"), "Relógio certo");
}

// ---- Damaged data: never a crash, never a read outside the data (ASan) ----

// Everything a reader may ask of version data, with the bounds its answers
// must keep.
void QueryEverything(const Bytes& data) {
  // Comments is absent from the fixtures, so a missing key is asked for too.
  const char* keys[] = {"CompanyName",    "FileDescription", "FileVersion",      "InternalName",
                        "LegalCopyright", "LegalTradeMarks", "OriginalFileName", "ProductName",
                        "ProductVersion", "Comments"};
  for (const char* key : keys) {
    if (const auto text = QueryVersionText(data, kTable + key)) {
      // Each two-byte UTF-16 unit yields at most three UTF-8 bytes, so text can be at most 1.5
      // times the data: 100 bytes allow 150.
      ASSERT_LE(text->size(), data.size() * 3 / 2);
    }
  }
  for (const char* path : {"", "\\StringFileInfo", "\\VarFileInfo\\Translation"}) {
    if (const auto v = QueryVersionValue(data, path)) {
      // A returned value must point inside the data, start and end both within it.
      ASSERT_GE(v->bytes.data(), data.data());
      ASSERT_LE(v->bytes.data() + v->bytes.size(), data.data() + data.size());
    }
  }
  // The bounds allow at most one child per six bytes and one translation per four bytes.
  ASSERT_LE(QueryVersionChildren(data, kTable).size(), data.size() / 6);
  ASSERT_LE(QueryTranslations(data).size(), data.size() / 4);
  (void)QueryFixedFileInfo(data);
}

// Locates and, when found, queries.
void LocateAndQuery(const Bytes& image) {
  if (const auto found = LocateVersionData(image)) QueryEverything(*found);
}

// Images known to hold version data, used as the base of every damaged-input test.
const char* const kImages[] = {"pe64_version.exe", "pe32_other_language.exe", "elf64_version.bin",
                               "elf32be_version.bin"};

TEST(VersionDataDamaged, TruncatedImagesAreNoDataOrTheSameData) {
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    const Bytes image = Fixture(name);
    const auto full = LocateVersionData(image);
    ASSERT_TRUE(full);
    // Every prefix must give no data or exactly the full data, never a partial block.
    for (std::size_t n = 0; n < image.size(); ++n) {
      const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
      const auto found = LocateVersionData(cut);
      if (found) {
        ASSERT_EQ(*found, *full) << "cut at " << n;
      }
    }
  }
}

TEST(VersionDataDamaged, TruncatedDataAnswersNothing) {
  for (const Bytes& data :
       {ProgramVersionData(), *LocateVersionData(Fixture("pe64_version.exe"))}) {
    for (std::size_t n = 0; n < data.size(); ++n) {
      const Bytes cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      // Every shorter prefix must answer nothing, since its outer length runs past the end.
      ASSERT_EQ(QueryVersionValue(cut, ""), std::nullopt) << n;
      ASSERT_EQ(QueryVersionText(cut, kTable + "FileVersion"), std::nullopt) << n;
      ASSERT_TRUE(QueryVersionChildren(cut, "").empty());
    }
  }
}

// Every 16-bit and 32-bit field of the images (headers, directories, section
// tables, block lengths) set to values that lie.
TEST(VersionDataDamaged, LyingFieldsInImages) {
  // Zero, small values, values on each side of the sign bit and the maximum, likely to trip length
  // and offset arithmetic.
  const std::uint16_t words[] = {0x0000, 0x0001, 0x0006, 0x7FFF, 0x8000, 0xFFFF};
  const std::uint32_t dwords[] = {0xFFFFFFFF, 0x80000000, 0x7FFFFFF0, 0x80000018};
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    const Bytes image = Fixture(name);
    // Overwrites at even offsets only, so every aligned 16-bit field is hit in turn.
    for (std::size_t at = 0; at + 2 <= image.size(); at += 2) {
      for (const auto w : words) {
        Bytes damaged = image;
        damaged[at] = std::byte(w & 0xFF);
        damaged[at + 1] = std::byte(w >> 8);
        LocateAndQuery(damaged);
        // Stops at the first fatal failure so one fault does not flood the output.
        if (HasFatalFailure()) return;
      }
    }
    for (std::size_t at = 0; at + 4 <= image.size(); at += 4) {
      for (const auto d : dwords) {
        Bytes damaged = image;
        // Writes the 32-bit value little-endian, low byte first.
        for (int i = 0; i < 4; ++i) damaged[at + i] = std::byte(d >> (8 * i) & 0xFF);
        LocateAndQuery(damaged);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(VersionDataDamaged, LyingLengthsInData) {
  const Bytes data = ProgramVersionData();
  for (std::size_t at = 0; at + 2 <= data.size(); at += 2) {
    // Here the lengths inside the version data are overwritten, without an image around them.
    for (const std::uint16_t w : {0x0000, 0x0002, 0x0006, 0x0007, 0x00FF, 0x7FFF, 0xFFFF}) {
      Bytes damaged = data;
      damaged[at] = std::byte(w & 0xFF);
      damaged[at + 1] = std::byte(w >> 8);
      QueryEverything(damaged);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(VersionDataDamaged, RandomBytes) {
  // A fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(20240601);
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    const Bytes image = Fixture(name);
    // Positions cover the whole image, so each fixture must be at least one byte long.
    std::uniform_int_distribution<std::size_t> position(0, image.size() - 1);
    for (int round = 0; round < 3000; ++round) {
      Bytes damaged = image;
      // Each round changes 1 to 8 bytes, cycling through those counts.
      const int changes = 1 + round % 8;
      for (int i = 0; i < changes; ++i) damaged[position(random)] = std::byte(random() & 0xFF);
      LocateAndQuery(damaged);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace selvora
