// CRC-32 (ISO-HDLC polynomial, as zlib computes it) for record and file checks.
#pragma once
#include <cstdint>
#include <string_view>

namespace tolvane::inline util {
uint32_t crc32(const void* data, size_t len, uint32_t seed = 0);
inline uint32_t crc32(std::string_view s) { return crc32(s.data(), s.size()); }
// The same value by zlib alone (the oracle of the faster path's tests).
uint32_t crc32_portable(const void* data, size_t len, uint32_t seed = 0);
}  // namespace tolvane::util
