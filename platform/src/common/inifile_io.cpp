/*
 * Reads an open file to its end through a read callback, so the same loop serves every system's
 * ReadFile. The buffer starts at the size hint and grows in 4096-byte steps when full, and the
 * result is TooLarge once the content passes maxSize.
 */
#include "inifile_io.h"

namespace selvora::inifile_io {

TReadResult ReadToEnd(std::uintmax_t sizeHint, std::uintmax_t maxSize,
                      const std::function<std::ptrdiff_t(char*, std::size_t)>& read) {
  TReadResult result;
  if (sizeHint > maxSize) {
    result.status = TReadStatus::TooLarge;
    return result;
  }
  std::string content;
  content.resize(static_cast<std::size_t>(sizeHint));
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) {
      // The file may have grown since its size was taken.
      if (content.size() > maxSize) {
        result.status = TReadStatus::TooLarge;
        return result;
      }
      // Growing only once the buffer is full means a file that matches its hint ends with one
      // extra read. For example, with hint 10, ten bytes fill the buffer, 4096 bytes of room are
      // added, and the next read returns 0.
      content.resize(content.size() + 4096);
    }
    const std::ptrdiff_t n = read(content.data() + filled, content.size() - filled);
    // A failed read keeps the default Failed status and no content.
    if (n < 0) return result;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  // The last growth step can take the buffer up to 4096 bytes past maxSize, so the size actually
  // read is checked again.
  if (content.size() > maxSize) {
    result.status = TReadStatus::TooLarge;
    return result;
  }
  result.status = TReadStatus::Ok;
  result.content = std::move(content);
  return result;
}

}  // namespace selvora::inifile_io
