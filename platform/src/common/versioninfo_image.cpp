// Finding the version data in an executable file: the RT_VERSION resource of
// a PE image, or the section .selvora_version of an ELF image. The file is
// read piecewise through a byte source; each read is checked against the
// file's size, and every count is bounded before it drives a loop.
#include "platform/versioninfo.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace selvora {
namespace {

class TByteSource {
 public:
  virtual ~TByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly out.size() bytes from offset, or false.
  virtual bool Read(std::uint64_t offset, std::span<std::byte> out) const = 0;

  bool Fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= Size() && length <= Size() - offset;
  }

  std::optional<std::vector<std::byte>> Bytes(std::uint64_t offset, std::size_t n) const {
    if (!Fits(offset, n)) return std::nullopt;
    std::vector<std::byte> b(n);
    if (!Read(offset, b)) return std::nullopt;
    return b;
  }
};

class TMemorySource final : public TByteSource {
 public:
  explicit TMemorySource(std::span<const std::byte> data) : FData(data) {}
  std::uint64_t Size() const override { return FData.size(); }
  bool Read(std::uint64_t offset, std::span<std::byte> out) const override {
    if (!Fits(offset, out.size())) return false;
    std::memcpy(out.data(), FData.data() + offset, out.size());
    return true;
  }

 private:
  std::span<const std::byte> FData;
};

class TFileSource final : public TByteSource {
 public:
  TFileSource(std::ifstream& file, std::uint64_t size) : FFile(file), FSize(size) {}
  std::uint64_t Size() const override { return FSize; }
  bool Read(std::uint64_t offset, std::span<std::byte> out) const override {
    if (!Fits(offset, out.size())) return false;
    if (out.empty()) return true;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
      return false;
    }
    FFile.clear();
    FFile.seekg(static_cast<std::streamoff>(offset));
    FFile.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<std::size_t>(FFile.gcount()) == out.size();
  }

 private:
  std::ifstream& FFile;
  std::uint64_t FSize;
};

// A little- or big-endian integer out of bytes read before (a short read
// never gets here, so `at` is inside).
std::uint64_t Uint(std::span<const std::byte> b, std::size_t at, std::size_t width,
                   bool bigEndian = false) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t k = bigEndian ? i : width - 1 - i;
    v = v << 8 | std::to_integer<std::uint64_t>(b[at + k]);
  }
  return v;
}

// Reads the candidate data and keeps it only when it starts with a
// well-formed root block named VS_VERSION_INFO.
std::optional<std::vector<std::byte>> TakeVersionData(const TByteSource& src, std::uint64_t offset,
                                                      std::uint64_t size) {
  if (size == 0 || size > kMaxVersionDataSize || !src.Fits(offset, size)) return std::nullopt;
  std::vector<std::byte> data(static_cast<std::size_t>(size));
  if (!src.Read(offset, data)) return std::nullopt;
  if (!QueryVersionValue(data, "")) return std::nullopt;  // no well-formed root block
  // The root's key follows its three header words.
  constexpr std::string_view kRootKey = "VS_VERSION_INFO";
  const std::size_t keyBytes = (kRootKey.size() + 1) * 2;
  if (data.size() < 6 + keyBytes) return std::nullopt;
  const std::string key = Utf16LeToUtf8(std::span<const std::byte>(data).subspan(6, keyBytes));
  if (key != kRootKey) return std::nullopt;
  return data;
}

// ---- PE ---------------------------------------------------------------------

constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kVsVersionInfoId = 1;
constexpr std::uint32_t kSubdirectoryBit = 0x80000000;
constexpr std::uint32_t kMaxPeSections = 96;  // the loader's own limit

struct TPeSection {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawPointer = 0;
};

struct TPeImage {
  std::vector<TPeSection> sections;
  std::uint32_t resourceRva = 0;
  std::uint32_t resourceSize = 0;

  // File offset of an RVA that lies in the stored bytes of a section, with
  // `length` bytes after it in the same section.
  std::optional<std::uint64_t> FileOffset(std::uint32_t rva, std::uint64_t length) const {
    for (const auto& s : sections) {
      if (rva < s.virtualAddress) continue;
      const std::uint64_t into = rva - s.virtualAddress;
      const std::uint64_t span = std::max(s.virtualSize, s.rawSize);
      if (into >= span) continue;
      if (into > s.rawSize || length > s.rawSize - into) return std::nullopt;
      return std::uint64_t{s.rawPointer} + into;
    }
    return std::nullopt;
  }
};

std::optional<TPeImage> ReadPeHeaders(const TByteSource& src) {
  const auto dos = src.Bytes(0, 64);
  if (!dos || Uint(*dos, 0, 2) != 0x5A4D) return std::nullopt;  // "MZ"
  const std::uint64_t nt = Uint(*dos, 0x3C, 4);
  const auto file = src.Bytes(nt, 24);
  if (!file || Uint(*file, 0, 4) != 0x00004550) return std::nullopt;  // "PE\0\0"
  const auto sectionCount = static_cast<std::uint32_t>(Uint(*file, 6, 2));
  const std::uint64_t optionalSize = Uint(*file, 20, 2);
  const std::uint64_t optional = nt + 24;

  const auto magic = src.Bytes(optional, 2);
  if (!magic) return std::nullopt;
  std::uint64_t countAt = 0;
  if (Uint(*magic, 0, 2) == 0x10B) {
    countAt = 92;  // PE32
  } else if (Uint(*magic, 0, 2) == 0x20B) {
    countAt = 108;  // PE32+
  } else {
    return std::nullopt;
  }
  TPeImage image;
  // The resource table is data directory 2, right after the count.
  const std::uint64_t resourceEntry = countAt + 4 + 2 * 8;
  const auto count = src.Bytes(optional + countAt, 4);
  if (!count || Uint(*count, 0, 4) < 3 || resourceEntry + 8 > optionalSize) return std::nullopt;
  const auto dir = src.Bytes(optional + resourceEntry, 8);
  if (!dir) return std::nullopt;
  image.resourceRva = static_cast<std::uint32_t>(Uint(*dir, 0, 4));
  image.resourceSize = static_cast<std::uint32_t>(Uint(*dir, 4, 4));
  if (image.resourceRva == 0 || sectionCount > kMaxPeSections) return std::nullopt;

  const std::uint64_t table = optional + optionalSize;
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const auto h = src.Bytes(table + i * 40ull, 40);
    if (!h) return std::nullopt;
    image.sections.push_back(
        {static_cast<std::uint32_t>(Uint(*h, 12, 4)), static_cast<std::uint32_t>(Uint(*h, 8, 4)),
         static_cast<std::uint32_t>(Uint(*h, 16, 4)), static_cast<std::uint32_t>(Uint(*h, 20, 4))});
  }
  return image;
}

// The resource tree has three levels (type, name, language); offsets are
// relative to the start of the resource table and are bounded by its size.
class TResourceTree {
 public:
  TResourceTree(const TByteSource& src, const TPeImage& image) : FSource(src), FImage(image) {}

  // Offset of the entry target for `id` in the directory at `directory`
  // (any entry when id is empty); its subdirectory bit tells its kind.
  std::optional<std::uint32_t> Find(std::uint32_t directory, std::optional<std::uint32_t> id) {
    const auto head = Read(directory, 16);
    if (!head) return std::nullopt;
    const std::uint64_t named = Uint(*head, 12, 2);
    const std::uint64_t total = named + Uint(*head, 14, 2);
    for (std::uint64_t i = 0; i < total; ++i) {
      const auto entry = Read(directory + 16 + i * 8, 8);
      if (!entry) return std::nullopt;
      const auto name = static_cast<std::uint32_t>(Uint(*entry, 0, 4));
      const auto target = static_cast<std::uint32_t>(Uint(*entry, 4, 4));
      const bool byId = (name & kSubdirectoryBit) == 0;
      if (!id || (byId && name == *id)) return target;
    }
    return std::nullopt;
  }

  std::optional<std::vector<std::byte>> Read(std::uint64_t offset, std::size_t n) {
    if (offset > FImage.resourceSize || n > FImage.resourceSize - offset) return std::nullopt;
    const std::uint64_t rva = FImage.resourceRva + offset;
    if (rva > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto at = FImage.FileOffset(static_cast<std::uint32_t>(rva), n);
    if (!at) return std::nullopt;
    return FSource.Bytes(*at, n);
  }

 private:
  const TByteSource& FSource;
  const TPeImage& FImage;
};

std::optional<std::vector<std::byte>> FromPe(const TByteSource& src) {
  const auto image = ReadPeHeaders(src);
  if (!image) return std::nullopt;
  TResourceTree tree(src, *image);
  // Type RT_VERSION, name 1, then the first language; the first two must be
  // directories and the last a data entry, so the walk cannot go round.
  const auto type = tree.Find(0, kRtVersion);
  if (!type || !(*type & kSubdirectoryBit)) return std::nullopt;
  const auto name = tree.Find(*type & ~kSubdirectoryBit, kVsVersionInfoId);
  if (!name || !(*name & kSubdirectoryBit)) return std::nullopt;
  const auto language = tree.Find(*name & ~kSubdirectoryBit, std::nullopt);
  if (!language || (*language & kSubdirectoryBit)) return std::nullopt;
  const auto entry = tree.Read(*language, 16);
  if (!entry) return std::nullopt;
  const auto dataRva = static_cast<std::uint32_t>(Uint(*entry, 0, 4));
  const std::uint64_t dataSize = Uint(*entry, 4, 4);
  if (dataSize == 0 || dataSize > kMaxVersionDataSize) return std::nullopt;
  const auto at = image->FileOffset(dataRva, dataSize);
  if (!at) return std::nullopt;
  return TakeVersionData(src, *at, dataSize);
}

// ---- ELF --------------------------------------------------------------------

constexpr std::string_view kElfSection = ".selvora_version";
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint64_t kMaxElfSections = 1 << 20;

struct TElfLayout {
  bool wide = false;  // ELFCLASS64
  bool bigEndian = false;
  std::size_t Word() const { return wide ? 8 : 4; }
  std::size_t HeaderSize() const { return wide ? 64 : 40; }
};

struct TElfSection {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

std::optional<TElfSection> ReadElfSection(const TByteSource& src, const TElfLayout& l,
                                          std::uint64_t at) {
  const auto h = src.Bytes(at, l.HeaderSize());
  if (!h) return std::nullopt;
  const bool be = l.bigEndian;
  const std::size_t w = l.Word();
  TElfSection s;
  s.name = static_cast<std::uint32_t>(Uint(*h, 0, 4, be));
  s.type = static_cast<std::uint32_t>(Uint(*h, 4, 4, be));
  // sh_flags and sh_addr (one word each) come before sh_offset and sh_size.
  s.offset = Uint(*h, 8 + 2 * w, w, be);
  s.size = Uint(*h, 8 + 3 * w, w, be);
  s.link = static_cast<std::uint32_t>(Uint(*h, 8 + 4 * w, 4, be));
  return s;
}

std::optional<std::vector<std::byte>> FromElf(const TByteSource& src) {
  const auto id = src.Bytes(0, 16);
  if (!id || Uint(*id, 0, 4, true) != 0x7F454C46) return std::nullopt;  // "\x7FELF"
  const auto cls = std::to_integer<int>((*id)[4]);
  const auto order = std::to_integer<int>((*id)[5]);
  if ((cls != 1 && cls != 2) || (order != 1 && order != 2)) return std::nullopt;
  const TElfLayout l{cls == 2, order == 2};
  const auto h = src.Bytes(0, l.wide ? 64 : 52);
  if (!h) return std::nullopt;
  const auto& header = *h;
  const bool be = l.bigEndian;
  // e_shoff, then e_shentsize, e_shnum and e_shstrndx.
  const std::uint64_t shoff = l.wide ? Uint(header, 0x28, 8, be) : Uint(header, 0x20, 4, be);
  const std::size_t tail = l.wide ? 0x3A : 0x2E;
  const std::uint64_t entsize = Uint(header, tail, 2, be);
  std::uint64_t count = Uint(header, tail + 2, 2, be);
  std::uint64_t names = Uint(header, tail + 4, 2, be);
  if (shoff == 0 || entsize < l.HeaderSize()) return std::nullopt;

  // Extended numbering: the real counts live in the first section header.
  const auto first = ReadElfSection(src, l, shoff);
  if (!first) return std::nullopt;
  if (count == 0) count = first->size;
  if (names == 0xFFFF) names = first->link;
  if (count > kMaxElfSections || names >= count || !src.Fits(shoff, count * entsize)) {
    return std::nullopt;
  }
  const auto strtab = ReadElfSection(src, l, shoff + names * entsize);
  if (!strtab || !src.Fits(strtab->offset, strtab->size)) return std::nullopt;

  std::vector<std::byte> wanted(kElfSection.size() + 1);  // with the null character
  std::memcpy(wanted.data(), kElfSection.data(), kElfSection.size());
  for (std::uint64_t i = 1; i < count; ++i) {
    const auto s = ReadElfSection(src, l, shoff + i * entsize);
    if (!s) return std::nullopt;
    if (s->name > strtab->size || wanted.size() > strtab->size - s->name) continue;
    const auto name = src.Bytes(strtab->offset + s->name, wanted.size());
    if (!name || *name != wanted) continue;
    if (s->type == kShtNobits) return std::nullopt;
    return TakeVersionData(src, s->offset, s->size);
  }
  return std::nullopt;
}

std::optional<std::vector<std::byte>> Locate(const TByteSource& src) {
  if (auto data = FromPe(src)) return data;
  return FromElf(src);
}

}  // namespace

std::optional<std::vector<std::byte>> LocateVersionData(std::span<const std::byte> image) {
  return Locate(TMemorySource(image));
}

std::optional<std::vector<std::byte>> ReadVersionData(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  // Only regular files: opening a FIFO or a device could block or never end.
  if (path.empty() || !fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  std::ifstream file(p, std::ios::binary);
  if (!file) return std::nullopt;
  return Locate(TFileSource(file, size));
}

}  // namespace selvora
