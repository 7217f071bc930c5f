// SecureExecution() and LoadDllsFromSystemFolderOnly() on Windows, each in a
// fresh process (privilege_probe): the DLL search of a process, once
// restricted, stays so.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/privilege.h"
#include "support/files.h"
#include "test_windows.h"

namespace selvora::testing {
namespace {

namespace fs = std::filesystem;

class THandle {
 public:
  explicit THandle(HANDLE h = nullptr) : FHandle(h) {}
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  ~THandle() {
    if (FHandle) ::CloseHandle(FHandle);
  }
  HANDLE get() const { return FHandle; }
  HANDLE* out() { return &FHandle; }

 private:
  HANDLE FHandle;
};

std::optional<bool> Elevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
    return std::nullopt;
  return elevation.TokenIsElevated != 0;
}

// The probe's exit code, run with token (the test's own when null) in folder
// (the test's current folder when empty).
DWORD RunProbe(const std::string& arguments, HANDLE token = nullptr, const fs::path& folder = {}) {
  std::wstring command = L"\"" + Widen(SELVORA_PRIVILEGE_PROBE) + L"\" " + Widen(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const wchar_t* cwd = folder.empty() ? nullptr : folder.c_str();
  const BOOL started =
      token ? ::CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                     nullptr, cwd, &startup, &process)
            : ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd,
                               &startup, &process);
  EXPECT_TRUE(started) << "error " << ::GetLastError();
  if (!started) return 0xFFFFFFFF;
  THandle thread(process.hThread), child(process.hProcess);
  EXPECT_EQ(::WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0xFFFFFFFF;
  ::GetExitCodeProcess(child.get(), &code);
  return code;
}

constexpr DWORD kSecure = 11, kNotSecure = 10;

TEST(WindowsPrivilege, SecureExecutionIsTheTokensElevation) {
  THandle token;
  ASSERT_TRUE(::OpenProcessToken(
      ::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, token.out()));
  const auto elevated = Elevated(token.get());
  ASSERT_TRUE(elevated);
  EXPECT_EQ(SecureExecution(), *elevated);
  EXPECT_EQ(RunProbe("secure"), *elevated ? kSecure : kNotSecure);
  if (!*elevated) GTEST_SKIP() << "the test does not run elevated: no limited token to compare";

  // The same user without elevation: the limited token linked to ours. (Wine
  // 8 starts every process with the full, elevated token, whether its
  // manifest asks for administrator rights or not, and links the limited one
  // to it as Windows does.)
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size));
  THandle limited(linked.LinkedToken), primary;
  ASSERT_EQ(Elevated(limited.get()), false);
  ASSERT_TRUE(::DuplicateTokenEx(limited.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenPrimary, primary.out()));
  EXPECT_EQ(RunProbe("secure", primary.get()), kNotSecure);
}

// Elevated, a process may set the clock; with the limited token linked to an
// administrator's it may not, although Wine gives that token the full one's
// privileges (Windows takes SeSystemtimePrivilege out of it).
TEST(WindowsPrivilege, OnlyTheElevatedHalfOfAnAdministratorMaySetTheClock) {
  constexpr DWORD kMay = 21, kMayNot = 20;
  THandle token;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out()));
  const auto elevated = Elevated(token.get());
  ASSERT_TRUE(elevated);
  if (!*elevated) GTEST_SKIP() << "the test does not run elevated: no limited token to compare";
  EXPECT_TRUE(MaySetClock());
  EXPECT_EQ(RunProbe("clock"), kMay);
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size));
  THandle limited(linked.LinkedToken), primary;
  ASSERT_TRUE(::DuplicateTokenEx(limited.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenPrimary, primary.out()));
  EXPECT_EQ(RunProbe("clock", primary.get()), kMayNot);
}

TEST(WindowsPrivilege, DllsComeFromTheSystemFolderOnly) {
  // The probe DLL beside the probe, and a copy in a folder that is the
  // probe's current one.
  const fs::path beside = fs::path(Widen(SELVORA_DLL_PROBE));
  ASSERT_TRUE(fs::exists(beside));
  const TTempFolder folder("selvora-dll-search-");
  fs::copy_file(beside, folder / "selvora_dll_probe_cwd.dll");

  struct Case {
    const char* arguments;
    DWORD loaded;  // 0 loaded, 1 not found
  } const cases[] = {
      // The system's default search finds both ...
      {"load-default selvora_dll_probe.dll", 0},
      {"load-default selvora_dll_probe_cwd.dll", 0},
      // ... the restricted one neither, but still the system's own DLLs.
      {"load selvora_dll_probe.dll", 1},
      {"load selvora_dll_probe_cwd.dll", 1},
      {"load version.dll", 0},
      {"load dwmapi.dll", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunProbe(c.arguments, nullptr, folder.Path()), c.loaded) << c.arguments;
}

}  // namespace
}  // namespace selvora::testing
