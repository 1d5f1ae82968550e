// CRC-32C (Castagnoli polynomial, reflected form 0x82F63B78), and the masked
// form stored beside the bytes it covers, so that a checksum of data that
// itself holds checksums does not cancel out. The checksums of image files
// are plain CRC-32C. On x86-64 processors with SSE4.2 the CRC instruction
// does the work, three streams at a time on long inputs (several GB/s);
// elsewhere tables, eight bytes at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::inline util {

// The CRC-32C of `len` bytes, continuing from `crc` (the CRC of the bytes
// before them; 0 to start): crc32c(a + b) == crc32c(b, crc32c(a)).
uint32_t crc32c(const void* data, size_t len, uint32_t crc = 0);
inline uint32_t crc32c(std::string_view s, uint32_t crc = 0) { return crc32c(s.data(), s.size(), crc); }
// The same by tables alone, whatever the processor (for tests of the fast path).
uint32_t crc32c_portable(const void* data, size_t len, uint32_t crc = 0);

// Rotates right by 15 bits and adds a constant, all modulo 2^32.
constexpr uint32_t crc32c_mask(uint32_t c) { return ((c >> 15) | (c << 17)) + 0xa282ead8u; }

}  // namespace tolvane::util
