/*
 * Tests TIniFile, which reads integers and strings from a settings file and writes values back,
 * and IniStrToInt, its integer parser. The fixture gives every test a new empty folder. Put stores
 * raw bytes as the file, Get reads them back, and Others lists any other file left beside it.
 * Reads give the default for anything missing, malformed or unreadable. Writes replace or add
 * lines and keep every other byte; a refused write throws EIniFileException and leaves the file as
 * it was, with no temporary file behind.
 */
#include "platform/inifile.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"

namespace selvora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

#ifdef _WIN32
// The line break for lines written into a file that has none of its own: a new file, an empty one,
// or a lone header line.
const std::string kBr = "\r\n";
#else
const std::string kBr = "\n";
#endif

class IniFileTest : public ::testing::Test {
 protected:
  // Only the path is set; the file does not exist until a test writes it.
  void SetUp() override { FPath = (FDir / "Selvora.ini").string(); }
  void TearDown() override { FFolder.Remove(); }

  // Binary mode keeps "\n", "\r" and NUL bytes exactly as given. The temporary stream closes at
  // the end of the statement, so the file is complete before the next line runs.
  void Put(const std::string& content) const { std::ofstream(FPath, std::ios::binary) << content; }
  std::string Get() const { return testing::ReadText(FPath); }
  // Names in the folder other than the settings file (left-over temporary files).
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FDir)) {
      if (e.path() != FPath) names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The write fails with the expected message and changes nothing.
  void ExpectWriteRefused(const std::optional<std::string>& before) {
    TIniFile ini(FPath);
    try {
      ini.WriteInteger("Position", "top", 200);
      // Reached only when nothing is thrown; an exception of another type ends the test as a
      // failure.
      ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(e.what(), "Unable to write to " + FPath);
    }
    if (before) {
      EXPECT_EQ(Get(), *before);
    } else {
      EXPECT_FALSE(fs::exists(FPath));
    }
    EXPECT_EQ(Others(), std::vector<std::string>{});
  }

  // FFolder is declared before FDir because members are initialised in declaration order and FDir
  // is taken from FFolder.Path().
  testing::TTempFolder FFolder{"inifile_test."};  // a fresh folder of our own for every test
  fs::path FDir = FFolder.Path();
  std::string FPath;
};

// Decimal texts take one optional sign. Hexadecimal needs a 0x, 0X or $ prefix, takes no sign,
// ignores leading zeros and reads at most 32 bits as two's complement. Blanks, fractions,
// exponents, trailing characters and values outside int32 make a text invalid.
TEST(IniStrToInt, Conversions) {
  const struct {
    std::string text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"200", 200},
      {"+7", 7},
      {"-5", -5},
      {"007", 7},
      {"0", 0},
      {"0x64", 100},
      {"0X64", 100},
      {"$64", 100},
      {"$ff", 255},
      {"0x0000000000064", 100},  // leading zeros do not count against 32 bits
      {"$7FFFFFFF", 2147483647},
      {"$FFFFFFFF", -1},  // hexadecimal texts are 32-bit two's complement
      {"$80000000", INT32_MIN},
      {"$100000000", std::nullopt},
      {"0x", std::nullopt},  // two characters: not hexadecimal, not decimal
      {"0x1", 1},
      {"$", std::nullopt},
      {"0xZZ", std::nullopt},
      {"-$64", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1 2", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IniStrToInt(c.text), c.value) << c.text;
}

// Names match ignoring case and surrounding blanks. Values are trimmed and lose one pair of
// quotes. Only the first section of a name and the first key in it count. A value IniStrToInt
// rejects, such as one holding a NUL, gives the default, and a header without its closing bracket
// is no header.
TEST_F(IniFileTest, ReadInteger) {
  const struct {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
    const char* section;
    const char* key;
    std::int32_t expected;  // the default is 7
  } cases[] = {
      {"missing file", std::nullopt, "Position", "top", 7},
      {"only top", "[Position]\ntop=200\n", "Position", "top", 200},
      {"only top, left missing", "[Position]\ntop=200\n", "Position", "left", 7},
      {"missing section", "[Other]\ntop=200\n", "Position", "top", 7},
      {"letters", "[Position]\ntop=abc\n", "Position", "top", 7},
      {"0x", "[Position]\ntop=0x64\n", "Position", "top", 100},
      {"dollar", "[Position]\ntop=$64\n", "Position", "top", 100},
      {"blanks around", "[Position]\n  top \t=   -120 \t\n", "Position", "top", -120},
      {"out of range", "[Position]\ntop=4294967296\n", "Position", "top", 7},
      {"fraction", "[Position]\ntop=1.5\n", "Position", "top", 7},
      {"empty value", "[Position]\ntop=\n", "Position", "top", 7},
      {"blank value", "[Position]\ntop=   \n", "Position", "top", 7},
      {"quoted value", "[Position]\ntop=\"42\"\n", "Position", "top", 42},
      {"mixed case names", "[pOsItIoN]\nTOP=3\n", "POSITION", "Top", 3},
      {"blanks in header", "  [ Position ]  \ntop=4\n", "Position", "top", 4},
      {"names given with blanks", "[Position]\ntop=4\n", " Position ", " top\t", 4},
      {"text after header", "[Position] ; window\ntop=4\n", "Position", "top", 4},
      {"CRLF", "[Position]\r\ntop=12\r\n", "Position", "top", 12},
      {"no final line break", "[Position]\ntop=12", "Position", "top", 12},
      {"CR at the end of the file", "[Position]\ntop=12\r", "Position", "top", 12},
      {"commented out", "[Position]\n;top=5\n", "Position", "top", 7},
      {"key before any section", "top=5\n[Position]\n", "Position", "top", 7},
      {"key in another section", "[Other]\ntop=5\n[Position]\nleft=1\n", "Position", "top", 7},
      {"key after the section", "[Position]\nleft=1\n[Other]\ntop=5\n", "Position", "top", 7},
      {"duplicate keys", "[Position]\ntop=1\ntop=2\n", "Position", "top", 1},
      {"duplicate sections", "[Position]\ntop=1\n[POSITION]\ntop=2\nleft=9\n", "Position", "top",
       1},
      {"only the first section counts", "[Position]\ntop=1\n[Position]\nleft=9\n", "Position",
       "left", 7},
      {"byte-order mark", "\xEF\xBB\xBF[Position]\ntop=8\n", "Position", "top", 8},
      {"NUL in the value", "[Position]\ntop=\0 9\n"s, "Position", "top", 7},
      {"garbage around", "\0\xff\xfe[x\n]]]==\n[Position]\n\x01=\x02\ntop=3\n\0"s, "Position",
       "top", 3},
      {"header without bracket", "[Position\ntop=3\n", "Position", "top", 7},
      {"key without =", "[Position]\ntop\n", "Position", "top", 7},
  };
  // Removing the file first means a case without content really has no file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(FPath);
    if (c.content) Put(*c.content);
    EXPECT_EQ(TIniFile(FPath).ReadInteger(c.section, c.key, 7), c.expected);
  }
}

// The value is everything after the first '=', trimmed; a matching pair of single or double quotes
// is removed with its inner blanks kept, while a lone quote stays. ';' and '=' inside a value are
// plain text. An empty section or key name gives the default.
TEST_F(IniFileTest, ReadString) {
  Put("[S]\nempty=\nquoted=' a b '\nhalf=\"x\nplain = a=b ; c \n");
  const TIniFile ini(FPath);
  EXPECT_EQ(ini.ReadString("S", "empty", "d"), "");  // present but empty: not the default
  EXPECT_EQ(ini.ReadString("S", "quoted", "d"), " a b ");
  EXPECT_EQ(ini.ReadString("S", "half", "d"), "\"x");
  EXPECT_EQ(ini.ReadString("S", "plain", "d"), "a=b ; c");
  EXPECT_EQ(ini.ReadString("S", "none", "d"), "d");
  EXPECT_EQ(ini.ReadString("", "plain", "d"), "d");
  EXPECT_EQ(ini.ReadString("S", "", "d"), "d");
}

struct TWrite {
  const char* section;
  const char* key;
  std::int32_t value;
};

// A replaced value keeps the key's spelling and the blanks around it, and drops any quotes. A new
// key goes right after the last non-blank line of the first section of that name, and a new
// section is appended at the end. A last line without a break is ended before a new line follows
// it, while a replacement leaves the end of the file as it was.
TEST_F(IniFileTest, WriteInteger) {
  const struct {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::vector<TWrite> writes;
    std::string after;
  } cases[] = {
      {"first write's layout",
       std::nullopt,
       {{"Position", "top", 10}, {"Position", "left", -20}},
       "[Position]" + kBr + "top=10" + kBr + "left=-20" + kBr},
      {"empty file", "", {{"Position", "top", 1}}, "[Position]" + kBr + "top=1" + kBr},
      {"replace in place, everything else kept",
       "; settings\n[Other]\nkey=1\n\n[Position]\n  Top = 5  \nleft=6\n\n[Last]\nz=0\n",
       {{"Position", "top", 200}},
       "; settings\n[Other]\nkey=1\n\n[Position]\n  Top = 200  \nleft=6\n\n[Last]\nz=0\n"},
      {"add to the section after its last non-blank line",
       "[Position]\ntop=1\n; end\n\n\n[Other]\nx=1\n",
       {{"Position", "left", 2}},
       "[Position]\ntop=1\n; end\nleft=2\n\n\n[Other]\nx=1\n"},
      {"add to a section holding only its header",
       "[Position]\n\n[Other]\n",
       {{"Position", "top", 3}},
       "[Position]\ntop=3\n\n[Other]\n"},
      {"new section at the end",
       "[Other]\nx=1\n\n",
       {{"Position", "top", 3}, {"Position", "left", 4}},
       "[Other]\nx=1\n\n[Position]\ntop=3\nleft=4\n"},
      {"CRLF stays CRLF",
       "[Other]\r\nx=1\r\n",
       {{"Position", "top", 3}, {"Position", "left", 4}, {"Other", "y", 5}, {"Other", "x", 6}},
       "[Other]\r\nx=6\r\ny=5\r\n[Position]\r\ntop=3\r\nleft=4\r\n"},
      {"no final line break, new key",
       "[Position]\ntop=1",
       {{"Position", "left", 2}},
       "[Position]\ntop=1\nleft=2\n"},
      {"no final line break, new section",
       "[Other]\r\nx=1",
       {{"Position", "top", 3}},
       "[Other]\r\nx=1\r\n[Position]\r\ntop=3\r\n"},
      {"no final line break, replaced value",
       "[Position]\ntop=1",
       {{"Position", "top", 50}},
       "[Position]\ntop=50"},
      {"CR at the end of the file, new key",
       "[Position]\ntop=1\r",
       {{"Position", "left", 2}},
       "[Position]\ntop=1\r\nleft=2\n"},
      {"CR at the end of the file, new section",
       "[Other]\r\nx=1\r",
       {{"Position", "top", 3}},
       "[Other]\r\nx=1\r\n[Position]\r\ntop=3\r\n"},
      {"CR at the end of the file, replaced value",
       "[Position]\ntop=1\r",
       {{"Position", "top", 50}},
       "[Position]\ntop=50\r"},
      {"header only, no line break",
       "[Position]",
       {{"Position", "top", 1}},
       "[Position]" + kBr + "top=1" + kBr},
      {"empty value filled",
       "[Position]\ntop=\r\n",
       {{"Position", "top", 5}},
       "[Position]\ntop=5\r\n"},
      {"quoted value replaced",
       "[Position]\ntop='1'\n",
       {{"Position", "top", 5}},
       "[Position]\ntop=5\n"},
      {"mixed case names keep their spelling",
       "[POSITION]\nTOP=1\n",
       {{"position", "top", 5}, {"Position", "Left", 6}},
       "[POSITION]\nTOP=5\nLeft=6\n"},
      {"duplicate keys: the first is replaced",
       "[Position]\ntop=1\ntop=2\n",
       {{"Position", "top", 9}},
       "[Position]\ntop=9\ntop=2\n"},
      {"duplicate sections: the first one is written",
       "[Position]\ntop=1\n[position]\nleft=3\n",
       {{"Position", "left", 4}},
       "[Position]\ntop=1\nleft=4\n[position]\nleft=3\n"},
      {"binary garbage kept",
       "\0\xff\n[Posi\x01tion]\n[Position]\ntop=1\n\0\0"s,
       {{"Position", "top", 2}},
       "\0\xff\n[Posi\x01tion]\n[Position]\ntop=2\n\0\0"s},
      {"byte-order mark kept",
       "\xEF\xBB\xBF[Position]\ntop=1\n",
       {{"Position", "top", 2}},
       "\xEF\xBB\xBF[Position]\ntop=2\n"},
  };
  // All writes of a case go through one TIniFile, so each write sees what the earlier ones
  // changed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(FPath);
    if (c.before) Put(*c.before);
    TIniFile ini(FPath);
    for (const auto& w : c.writes) ini.WriteInteger(w.section, w.key, w.value);
    EXPECT_EQ(Get(), c.after);
    EXPECT_EQ(Others(), std::vector<std::string>{});
  }
}

// Each text would add or break a line, header or key, so the write throws std::invalid_argument;
// the file is left unchanged by all ten attempts.
TEST_F(IniFileTest, WriteStringRejectsTextsThatBreakTheFile) {
  const struct {
    const char* section;
    const char* key;
    std::string value;
  } cases[] = {
      {"Position", "top", "1\n[Position]\ntop=2"},
      {"Position", "top", "1\r"},
      {"Position", "top", "1\0"s},
      {"Posi]tion", "top", "1"},
      {"Position\n", "top", "1"},
      {"Position", "to=p", "1"},
      {"Position", "[top", "1"},
      {"Position", ";top", "1"},
      {"Position", "  ", "1"},
      {"", "top", "1"},
  };
  Put("[Position]\ntop=1\n");
  for (const auto& c : cases) {
    EXPECT_THROW(TIniFile(FPath).WriteString(c.section, c.key, c.value), std::invalid_argument)
        << c.section << "/" << c.key;
  }
  EXPECT_EQ(Get(), "[Position]\ntop=1\n");
}

// Random files full of the format's special characters: a write changes the
// written value and nothing that another key reads.
TEST_F(IniFileTest, WritesOnRandomContentChangeOnlyTheirKey) {
  // The s suffix keeps the NUL inside the alphabet; a plain literal would end at it.
  const std::string alphabet = "[]=;\r\n\t \0aAbB$x0123"s;
  const char* sections[] = {"a", "B", "ab"};
  const char* keys[] = {"a", "b", "AB"};
  // A fixed seed makes every run write the same 300 files.
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    std::string content(random() % 80, ' ');
    for (auto& ch : content) ch = alphabet[random() % alphabet.size()];
    Put(content);
    TIniFile ini(FPath);
    std::vector<std::string> before;
    for (auto s : sections)
      for (auto k : keys) before.push_back(ini.ReadString(s, k, "<none>"));
    const auto si = random() % 3, ki = random() % 3;
    const auto value = static_cast<std::int32_t>(random());
    // Afterwards the chosen pair must read back this value and the other eight must read as
    // before.
    ini.WriteInteger(sections[si], keys[ki], value);
    std::size_t i = 0;
    for (std::size_t s = 0; s < 3; ++s) {
      for (std::size_t k = 0; k < 3; ++k, ++i) {
        if (s == si && k == ki) {
          EXPECT_EQ(ini.ReadInteger(sections[s], keys[k], 0), value);
        } else {
          EXPECT_EQ(ini.ReadString(sections[s], keys[k], "<none>"), before[i])
              << "content: " << ::testing::PrintToString(content);
        }
      }
    }
  }
}

TEST_F(IniFileTest, WriteIntegersEqualsTheSameWritesOneByOne) {
  // One replacement must leave what the separate writes would have left, on
  // a new file and on files where the keys stand, are missing, or repeat.
  for (const char* start : {"", "[Position]\ntop=1\n", "x=1\r\n[position]\r\nLEFT = 9\r\n[b]\r\n",
                            "[Position]\ntop=1\ntop=2\n[Position]\nleft=3", "[a]\n"}) {
    // Each write uses its own TIniFile, so the second starts from the file the first left.
    Put(start);
    TIniFile(FPath).WriteInteger("Position", "top", -5);
    TIniFile(FPath).WriteInteger("Position", "left", 700);
    const std::string oneByOne = Get();
    Put(start);
    TIniFile(FPath).WriteIntegers("Position", {{"top", -5}, {"left", 700}});
    EXPECT_EQ(Get(), oneByOne) << ::testing::PrintToString(std::string(start));
  }
}

#ifndef _WIN32
// POSIX permissions, links, the umask and file-size limits.

TEST_F(IniFileTest, KeepsPermissionsAndFollowsLinks) {
  Put("[Position]\ntop=1\n");
  // The replaced file must keep this 0640 mode rather than the mode of a newly created file.
  fs::permissions(FPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  TIniFile(FPath).WriteInteger("Position", "top", 2);
  EXPECT_EQ(fs::status(FPath).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const auto link = (FDir / "link.ini").string();
  fs::create_symlink("Selvora.ini", link);
  // A write through the symlink must change the target and leave the link in place.
  TIniFile(link).WriteInteger("Position", "top", 3);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Get(), "[Position]\ntop=3\n");
}

TEST_F(IniFileTest, NewFileFollowsTheUmask) {
  // umask 027 clears group write and every bit for others, so the new file must end at 0640.
  const mode_t old = ::umask(027);
  TIniFile(FPath).WriteInteger("Position", "top", 1);
  ::umask(old);
  EXPECT_EQ(fs::status(FPath).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(IniFileTest, ReadOnlyFolderIsNotWritten) {
  const std::string content = "[Position]\ntop=1\n";
  Put(content);
  // With no write bit on the folder, the write must fail both over an existing file and where it
  // would create one.
  fs::permissions(FDir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ExpectWriteRefused(content);
  fs::remove(FPath);  // root may still remove it
  ExpectWriteRefused(std::nullopt);
}

#endif

// The write-permission bits (on Windows the read-only attribute) are
// honoured also when the tests run as root.
TEST_F(IniFileTest, ReadOnlyFileIsNotWritten) {
  const std::string content = "[Position]\ntop=1\n";
  Put(content);
  fs::permissions(FPath, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ExpectWriteRefused(content);
}

TEST_F(IniFileTest, UnusablePathsAreNotWritten) {
  // A missing parent folder: refused, and no file is created.
  FPath = (FDir / "missing" / "Selvora.ini").string();
  ExpectWriteRefused(std::nullopt);
  // A folder as the path: reads fall back to the default and writes throw.
  FPath = FDir.string();  // a folder
  TIniFile ini(FPath);
  EXPECT_EQ(ini.ReadInteger("Position", "top", 7), 7);
  EXPECT_THROW(ini.WriteInteger("Position", "top", 1), EIniFileException);
}

#ifndef _WIN32
TEST_F(IniFileTest, FailedWriteLeavesTheFileAndNoTemporaryFile) {
  // A file-size limit makes write() fail as a full disk would.
  const std::string content = "[Position]\ntop=1\n";
  Put(content);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, passing the limit makes write() return an error instead of ending the
  // process; 100000 bytes are far beyond the 4096-byte limit.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  TIniFile ini(FPath);
  EXPECT_THROW(ini.WriteString("Position", "text", std::string(100000, 'x')), EIniFileException);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(Get(), content);
  EXPECT_EQ(Others(), std::vector<std::string>{});
}

TEST_F(IniFileTest, WriteRemovesTemporaryFilesAKilledWriterLeft) {
  // A writer killed before its rename leaves ".Selvora.ini.<n>.tmp"; the next
  // write removes such files once they are old, and keeps a fresh one (a
  // writer that may still be at work) and every other file.
  const auto touch = [&](const std::string& name, std::chrono::minutes age) {
    // Creates the file and backdates its modification time by age.
    std::ofstream(FDir / name) << "x";
    fs::last_write_time(FDir / name, fs::file_time_type::clock::now() - age);
  };
  touch(".Selvora.ini.123.tmp", std::chrono::minutes(5));
  touch(".Selvora.ini.456.tmp", std::chrono::minutes(0));
  touch(".Other.ini.789.tmp", std::chrono::minutes(5));
  touch(".Selvora.ini.abc.tmp", std::chrono::minutes(5));
  // Only .Selvora.ini.123.tmp has this file's name, a numeric part and age, so it alone is
  // removed; the fresh 456, the other file's name and the non-numeric abc stay.
  TIniFile(FPath).WriteInteger("Position", "top", 1);
  auto others = Others();
  // directory_iterator order is unspecified, so the names are sorted before comparing.
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{".Other.ini.789.tmp", ".Selvora.ini.456.tmp",
                                              ".Selvora.ini.abc.tmp"}));
}

TEST_F(IniFileTest, FifoIsNeitherReadNorReplaced) {
  // A FIFO must neither block the reader nor be replaced.
  ASSERT_EQ(::mkfifo(FPath.c_str(), 0644), 0);
  // The read gives the default without blocking, and the write throws.
  EXPECT_EQ(TIniFile(FPath).ReadInteger("Position", "top", 7), 7);
  EXPECT_THROW(TIniFile(FPath).WriteInteger("Position", "top", 1), EIniFileException);
}
#endif

TEST_F(IniFileTest, HugeFiles) {
  // A sparse file far beyond any settings file: not loaded.
  Put("[Position]\ntop=1\n");
  // resize_file to 2^32 bytes makes a sparse 4 GiB file; the read gives the default, and the write
  // throws without changing its size.
  fs::resize_file(FPath, std::uintmax_t{1} << 32);
  EXPECT_EQ(TIniFile(FPath).ReadInteger("Position", "top", 7), 7);
  EXPECT_THROW(TIniFile(FPath).WriteInteger("Position", "top", 2), EIniFileException);
  EXPECT_EQ(fs::file_size(FPath), std::uintmax_t{1} << 32);
  fs::remove(FPath);

  // A long line is just a line.
  const std::string longLine(4 << 20, '[');
  Put(longLine + "\n[Position]\ntop=5\n");
  TIniFile ini(FPath);
  EXPECT_EQ(ini.ReadInteger("Position", "top", 7), 5);
  ini.WriteInteger("Position", "left", 6);
  EXPECT_EQ(Get(), longLine + "\n[Position]\ntop=5\nleft=6\n");
}

}  // namespace
}  // namespace selvora
