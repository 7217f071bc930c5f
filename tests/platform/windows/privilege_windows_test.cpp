// LoadDllsFromSystemFolderOnly() on Windows, in fresh processes
// (privilege_probe): the DLL search of a process, once restricted, stays so.
#include <gtest/gtest.h>

#include <filesystem>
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
