// Big-endian 32-bit words, as they stand in network packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace selvora::testing {

// The word at bytes[offset .. offset + 3].
inline std::uint32_t BigEndian32(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
         std::uint32_t{bytes[offset + 2]} << 8 | std::uint32_t{bytes[offset + 3]};
}

// Writes value into bytes[offset .. offset + 3].
inline void PutBigEndian32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

}  // namespace selvora::testing
