// SHA-256: a digest no two inputs are known to share, for names
// that must stay distinct whatever the input (the vector files of fields
// whose names are too long to spell in a file name).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::inline util {

std::array<uint8_t, 32> sha256(const void* data, size_t len);
inline std::array<uint8_t, 32> sha256(std::string_view s) { return sha256(s.data(), s.size()); }
// The digest as 64 upper-case hex digits.
std::string sha256_hex(std::string_view s);

}  // namespace tolvane::util
