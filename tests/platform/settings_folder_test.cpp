/*
 * Tests where the program keeps its settings file and which file it reads. On Windows the folder
 * must come from the shell's roaming-profile answer rather than the APPDATA variable, and a file
 * beside the executable is read only while the profile has none. Elsewhere each test runs in a
 * fresh temporary folder with HOME pointed into it, and HOME and XDG_CONFIG_HOME are put back
 * afterwards. There a writable executable folder keeps the file, while an unwritable or missing
 * one sends it to an absolute XDG_CONFIG_HOME, else to HOME's .config, else to the user database's
 * home.
 */
#include "platform/settings_folder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace selvora {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// The roaming profile's folder as a normal session's environment names it.
std::string EnvironmentAppData() {
  const char* value = std::getenv("APPDATA");
  // A null from getenv becomes an empty string, which the test then rejects with its first
  // assertion.
  return value ? value : "";
}

TEST(SettingsFolder, IsTheProgramsFolderInTheRoamingProfileOnWindows) {
  const std::string appData = EnvironmentAppData();
  ASSERT_FALSE(appData.empty());
  const std::string installed = "C:\\Program Files\\Quorvane\\Selvora\\";
  const std::string folder = SettingsFolder(installed, "Selvora");
  // Appending an empty element gives the expected path its trailing separator, and comparing as
  // paths lets separators differ in spelling.
  EXPECT_EQ(fs::path(folder), fs::path(appData) / "Selvora" / "");
  EXPECT_TRUE(folder.ends_with("\\Selvora\\")) << folder;
  // The shell's answer, not the environment's: a variable set by whoever
  // started the program moves nothing.
  ASSERT_EQ(::_putenv_s("APPDATA", "C:\\elsewhere"), 0);
  // The folder is unchanged after APPDATA is pointed elsewhere, so the answer cannot have been
  // read from the variable.
  EXPECT_EQ(SettingsFolder(installed, "Selvora"), folder);
  ::_putenv_s("APPDATA", appData.c_str());
}

TEST(SettingsFileToRead, TheFileBesideTheExecutableIsReadWhileTheProfileHasNone) {
  std::random_device seed;
  const fs::path dir = fs::temp_directory_path() / ("settings_read." + std::to_string(seed()));
  fs::create_directories(dir / "program");
  fs::create_directories(dir / "profile");
  const std::string exeFolder = (dir / "program").string() + "\\";
  const std::string profile = (dir / "profile" / "Selvora.ini").string();
  const fs::path beside = dir / "program" / "Selvora.ini";
  // With neither file present, the profile path is still returned, as the place a later write will
  // create.
  EXPECT_EQ(SettingsFileToRead(profile, exeFolder), profile);  // neither
  std::ofstream(beside) << "[Position]\ntop=1\n";
  EXPECT_EQ(fs::path(SettingsFileToRead(profile, exeFolder)), beside);
  std::ofstream(profile) << "[Position]\ntop=2\n";
  EXPECT_EQ(SettingsFileToRead(profile, exeFolder), profile);  // the profile's, once it has one
  fs::remove_all(dir);
}

#else

// An environment variable set for one test and restored after it.
class TEnvironment {
 public:
  explicit TEnvironment(const char* name) : FName(name) {
    // The old value is captured at construction, and an empty optional tells "was unset" apart
    // from "was set to empty", so the destructor restores the exact earlier state.
    if (const char* value = std::getenv(name)) FOld = value;
  }
  ~TEnvironment() {
    if (FOld) {
      ::setenv(FName, FOld->c_str(), 1);
    } else {
      ::unsetenv(FName);
    }
  }
  void Set(const std::string& value) { ::setenv(FName, value.c_str(), 1); }
  void Unset() { ::unsetenv(FName); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the fixture passes string
  // literals.
  const char* FName;
  std::optional<std::string> FOld;
};

class SettingsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    // create_directory returns false when the name already exists, so up to 100 random names are
    // tried before setup gives up.
    for (int attempt = 0; attempt < 100 && FDir.empty(); ++attempt) {
      const auto dir = fs::temp_directory_path() / ("settings_test." + std::to_string(seed()));
      if (fs::create_directory(dir)) FDir = dir;
    }
    ASSERT_FALSE(FDir.empty());
    fs::create_directories(FDir / "bin");
    fs::create_directories(FDir / "home");
    FBin = (FDir / "bin").string() + "/";
    // HOME points into the temporary folder so a .config fallback lands there; XDG_CONFIG_HOME is
    // left to each test to set or unset.
    FHome.Set((FDir / "home").string());
  }
  void TearDown() override {
    // Owner write is given back first, since removing entries inside a read-only folder would
    // fail.
    fs::permissions(FDir / "bin", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(FDir);
  }
  // The executable's folder as an installed program finds it: read-only.
  void ReadOnlyBin() {
    fs::permissions(FDir / "bin", fs::perms::owner_write, fs::perm_options::remove);
  }

  fs::path FDir;
  std::string FBin;
  TEnvironment FHome{"HOME"};
  TEnvironment FConfig{"XDG_CONFIG_HOME"};
};

TEST_F(SettingsFolderTest, AWritableFolderKeepsTheFileBesideTheExecutable) {
  FConfig.Set((FDir / "config").string());
  // A writable executable folder wins even when a configuration folder is set.
  EXPECT_EQ(SettingsFolder(FBin, "Selvora"), FBin);
}

TEST_F(SettingsFolderTest, AnUnwritableFolderSendsItToTheUsersConfiguration) {
  ReadOnlyBin();
  FConfig.Set((FDir / "config").string());
  EXPECT_EQ(SettingsFolder(FBin, "Selvora"), (FDir / "config" / "Selvora").string() + "/");
  FConfig.Set((FDir / "config").string() + "/");  // a trailing separator changes nothing
  EXPECT_EQ(SettingsFolder(FBin, "Selvora"), (FDir / "config" / "Selvora").string() + "/");
}

TEST_F(SettingsFolderTest, AMissingFolderCountsAsUnwritable) {
  FConfig.Set((FDir / "config").string());
  // The gone folder is never created, and a missing folder is treated like an unwritable one.
  EXPECT_EQ(SettingsFolder((FDir / "gone").string() + "/", "Selvora"),
            (FDir / "config" / "Selvora").string() + "/");
}

TEST_F(SettingsFolderTest, WithoutAnAbsoluteConfigurationFolderItIsTheHomesDotConfig) {
  ReadOnlyBin();
  const std::string expected = (FDir / "home" / ".config" / "Selvora").string() + "/";
  FConfig.Unset();
  // Unset, empty and relative values of XDG_CONFIG_HOME all fall back to HOME's .config.
  EXPECT_EQ(SettingsFolder(FBin, "Selvora"), expected);
  FConfig.Set("");
  EXPECT_EQ(SettingsFolder(FBin, "Selvora"), expected);
  FConfig.Set("relative/config");
  EXPECT_EQ(SettingsFolder(FBin, "Selvora"), expected);
}

TEST_F(SettingsFolderTest, WithoutAnAbsoluteHomeItIsTheUserDatabasesHome) {
  ReadOnlyBin();
  FConfig.Unset();
  FHome.Set("relative/home");
  // The user database's home is unknown to the test, so only the result's shape is checked:
  // absolute, not the executable folder, ending in .config and the program's folder.
  const std::string folder = SettingsFolder(FBin, "Selvora");
  EXPECT_NE(folder, FBin);
  EXPECT_EQ(folder.front(), '/');
  EXPECT_TRUE(folder.ends_with("/.config/Selvora/")) << folder;
}

TEST_F(SettingsFolderTest, AFileBesideTheExecutableIsNeverReadInItsPlace) {
  std::ofstream(FDir / "bin" / "Selvora.ini") << "[Position]\ntop=1\n";
  const std::string file = (FDir / "config" / "Selvora" / "Selvora.ini").string();
  // Unlike on Windows, the file beside the executable is ignored and the requested path comes back
  // as given.
  EXPECT_EQ(SettingsFileToRead(file, FBin), file);
}

TEST_F(SettingsFolderTest, MakingTheFolderMakesItsParentsForTheUserAlone) {
  const fs::path folder = FDir / "config" / "Selvora";
  MakeSettingsFolder(folder.string() + "/");
  ASSERT_TRUE(fs::is_directory(folder));
  for (const fs::path& made : {FDir / "config", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // Masking with 07777 also catches setuid, setgid and sticky bits, so the mode must be exactly
    // owner-only for both the made parent and the folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  // A second call on an existing folder must neither fail nor remove it.
  MakeSettingsFolder(folder.string() + "/");  // already there: nothing changes
  EXPECT_TRUE(fs::is_directory(folder));
}

#endif

}  // namespace
}  // namespace selvora
