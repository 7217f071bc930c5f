// Fuzz target: the version-data readers on an untrusted file.
// The input is an executable image. Finding the version data in memory
// (LocateVersionData) and in a file (ReadVersionData, which reads only the
// parts it needs) must agree; every block reachable from the root is then
// queried, values must lie inside the data, texts must be valid UTF-8; the
// queries also run on the raw input as if it were version data; and
// LeVersaoInfo reads the file without failing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Util.h"
#include "platform/versioninfo.h"

using namespace selvora;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "version_data: %s\n", what);
  std::abort();
}

bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Queries every block under path, depth first, at most budget of them.
void Walk(std::span<const std::byte> data, const std::string& path, int depth, int& budget) {
  if (--budget < 0) return;
  if (const auto value = QueryVersionValue(data, path)) {
    const auto* first = value->bytes.data();
    if (!value->bytes.empty() &&
        (first < data.data() || first + value->bytes.size() > data.data() + data.size()))
      Fail("a value lies outside the version data");
  }
  if (const auto text = QueryVersionText(data, path); text && !ValidUtf8(*text))
    Fail("a text is not valid UTF-8");
  if (depth == 0) return;
  for (const std::string& key : QueryVersionChildren(data, path)) {
    if (!ValidUtf8(key)) Fail("a key is not valid UTF-8");
    Walk(data, path + "\\" + key, depth - 1, budget);
  }
}

void QueryAll(std::span<const std::byte> data) {
  int budget = 200;
  Walk(data, "", 4, budget);
  (void)QueryFixedFileInfo(data);
  (void)QueryTranslations(data);
  for (const char* path :
       {"\\StringFileInfo\\041604E4\\FileVersion", "\\\\VarFileInfo\\\\Translation", "\\",
        "\\StringFileInfo\\\\", "StringFileInfo"}) {
    (void)VerQueryValueW(data, path);
  }
}

int MemoryFile() {
  static const int fd = memfd_create("version_data", 0);
  if (fd < 0) Fail("memfd_create failed");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(bytes), size);
  const int fd = MemoryFile();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size))
    Fail("cannot write the memory file");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  const auto inMemory = LocateVersionData(image);
  const auto fromFile = ReadVersionData(path);
  if (inMemory != fromFile) Fail("LocateVersionData and ReadVersionData disagree");
  if (inMemory) {
    if (inMemory->size() > kMaxVersionDataSize) Fail("version data over the size limit");
    if (QueryVersionChildren(*inMemory, "").empty() && !QueryVersionValue(*inMemory, ""))
      Fail("the located data has no root block");
    QueryAll(*inMemory);
  }
  QueryAll(image);
  if (!ValidUtf8(Utf16LeToUtf8(image))) Fail("Utf16LeToUtf8 gave invalid UTF-8");

  TVersaoInfo info;
  LeVersaoInfo(path, info);
  if (fromFile ? info[1][0] != std::to_string(fromFile->size())
               : info[0][0] != "Versão não encontrada")
    Fail("LeVersaoInfo reports another size than the data's");
  for (const auto& row : info)
    for (const std::string& s : row)
      if (!ValidUtf8(s)) Fail("LeVersaoInfo gave invalid UTF-8");
  return 0;
}
