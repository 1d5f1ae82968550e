// SeaHash (64-bit, unseeded): node ids, collection hashes and edge-type ids.
#pragma once
#include <cstdint>
#include <string_view>

namespace tolvane::inline util {
uint64_t seahash(const void* data, size_t len);
inline uint64_t seahash(std::string_view s) { return seahash(s.data(), s.size()); }
}  // namespace tolvane::util
