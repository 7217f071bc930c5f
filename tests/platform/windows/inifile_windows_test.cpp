// Our settings-file writer and Windows' profile-string functions on the same
// file: whatever either one writes, both read the same values.
#include "platform/inifile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "test_windows.h"

namespace selvora::testing {
namespace {

namespace fs = std::filesystem;

// Picks the writer for a step: our TIniFile, or Windows' WritePrivateProfileStringW.
enum class TWriter { Ours, System };

struct TStep {
  TWriter writer;
  const char* section;
  const char* key;
  const char* value;
};

// Builds the model's key. Names are folded to lower case because the test expects both writers to
// treat "POSITION"/"TOP" as the same entry as "Position"/"top". Each char goes through unsigned
// char first, so bytes above 127 reach tolower as non-negative values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class IniProfileTest : public ::testing::Test {
 protected:
  // FDir is already set here: members are initialized in declaration order, and FFolder comes
  // before FDir.
  void SetUp() override { FPath = (FDir / "Selvora.ini").string(); }
  void TearDown() override {
    // Flushes before removing the folder, so Windows writes out any copy of the file it still
    // holds in memory before the folder goes.
    Flush();
    FFolder.Remove();
  }

  // Windows keeps recently used profile files in memory; write them out.
  void Flush() const { ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, Widen(FPath).c_str()); }

  // Applies one step through the chosen writer, then records it in the model. A later write to the
  // same lower-cased section and key replaces the earlier entry, so the model always holds the
  // last value.
  void Write(const TStep& step) {
    if (step.writer == TWriter::Ours) {
      // Each write uses a fresh TIniFile, so our writer starts from what is on disk, including the
      // system's earlier writes.
      TIniFile(FPath).WriteString(step.section, step.key, step.value);
    } else {
      // On failure, ASSERT_TRUE returns from Write before the model is updated.
      ASSERT_TRUE(::WritePrivateProfileStringW(Widen(step.section).c_str(), Widen(step.key).c_str(),
                                               Widen(step.value).c_str(), Widen(FPath).c_str()));
      // Flushes so that our reader finds the system's write on disk.
      Flush();
    }
    FModel[{Lower(step.section), Lower(step.key)}] = step.value;
  }

  std::string SystemRead(const std::string& section, const std::string& key) const {
    wchar_t buffer[1024];
    const DWORD n = ::GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(),
                                               L"<none>", buffer, 1024, Widen(FPath).c_str());
    return Narrow(std::wstring_view(buffer, n));
  }

  // Every name either writer has used, in both cases, reads the model's value
  // through both readers.
  void ExpectBothRead(const std::vector<std::string>& sections,
                      const std::vector<std::string>& keys) const {
    for (const auto& s : sections) {
      for (const auto& k : keys) {
        const auto at = FModel.find({Lower(s), Lower(k)});
        const std::string expected = at == FModel.end() ? "<none>" : at->second;
        EXPECT_EQ(TIniFile(FPath).ReadString(s, k, "<none>"), expected) << s << "/" << k;
        EXPECT_EQ(SystemRead(s, k), expected) << s << "/" << k;
      }
    }
  }

  TTempFolder FFolder{"inifile_profile."};
  fs::path FDir = FFolder.Path();
  std::string FPath;
  // Holds the expected value for each lower-cased (section, key) pair.
  std::map<std::pair<std::string, std::string>, std::string> FModel;
};

TEST_F(IniProfileTest, AlternatingWritersOfTheWindowPosition) {
  const TStep steps[] = {
      {TWriter::Ours, "Position", "top", "200"},       // new file
      {TWriter::System, "Position", "left", "-20"},    // new key
      {TWriter::Ours, "Position", "left", "35"},       // replaced
      {TWriter::System, "Position", "top", "0"},       // replaced
      {TWriter::System, "Other", "x", "1"},            // new section
      {TWriter::Ours, "Other", "y", "text with blanks"},
      {TWriter::Ours, "POSITION", "TOP", "-2147483648"},  // other spelling, same key
      {TWriter::System, "position", "Left", "2147483647"},
      {TWriter::Ours, "Third", "top", "3"},
      {TWriter::System, "Other", "y", ""},             // emptied
      {TWriter::Ours, "Other", "x", "a=b"},
      {TWriter::Ours, "Position", "top", "7"},
  };
  const std::vector<std::string> sections = {"Position", "POSITION", "Other", "Third", "Missing"};
  const std::vector<std::string> keys = {"top", "Top", "left", "x", "y", "missing"};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.writer == TWriter::Ours ? "ours " : "system ") + step.section +
                 "/" + step.key + "=" + step.value);
    Write(step);
    ExpectBothRead(sections, keys);
  }
}

TEST_F(IniProfileTest, RandomSequencesOfWrites) {
  const char* sections[] = {"Position", "position", "A", "b"};
  const char* keys[] = {"top", "TOP", "left", "k1", "K2"};
  const char* values[] = {"0", "1", "-5", "200", "x", "two words", "", "a=b", "$10", "0x1F"};
  const std::vector<std::string> allSections(std::begin(sections), std::end(sections));
  const std::vector<std::string> allKeys(std::begin(keys), std::end(keys));
  // The fixed seed makes every run draw the same sequence.
  std::mt19937 random(20240601);
  for (int round = 0; round < 4; ++round) {
    // Each round starts with no file and an empty model. The flush drops anything Windows kept of
    // the previous round's file.
    fs::remove(FPath);
    Flush();
    FModel.clear();
    for (int i = 0; i < 25; ++i) {
      // A braced initializer evaluates its elements left to right, so the four draws happen in a
      // fixed order and the steps repeat.
      const TStep step{random() % 2 ? TWriter::Ours : TWriter::System, sections[random() % 4],
                       keys[random() % 5], values[random() % 10]};
      Write(step);
    }
    SCOPED_TRACE(round);
    ExpectBothRead(allSections, allKeys);
  }
}

// What our writer leaves is read by Windows as the same integers.
TEST_F(IniProfileTest, WindowPositionAsIntegers) {
  TIniFile ini(FPath);
  ini.WriteInteger("Position", "top", 120);
  ini.WriteInteger("Position", "left", -40);
  EXPECT_EQ(::GetPrivateProfileIntW(L"Position", L"top", 7, Widen(FPath).c_str()), 120u);
  // GetPrivateProfileIntW returns a UINT, so -40 comes back as 4294967256; the cast to INT turns
  // it back into -40.
  EXPECT_EQ(static_cast<INT>(::GetPrivateProfileIntW(L"Position", L"left", 7, Widen(FPath).c_str())),
            -40);
  ASSERT_TRUE(::WritePrivateProfileStringW(L"Position", L"top", L"-15", Widen(FPath).c_str()));
  Flush();
  // The same ini object must see the system's -15, while left keeps our -40.
  EXPECT_EQ(ini.ReadInteger("Position", "top", 7), -15);
  EXPECT_EQ(ini.ReadInteger("Position", "left", 7), -40);
}

}  // namespace
}  // namespace selvora::testing
