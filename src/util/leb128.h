// Unsigned LEB128 and zigzag. A reader takes at most 10 bytes; the tenth
// supplies only bit 63 and must not have its high bit set.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::inline util {

void put_uv(std::string& out, uint64_t v);
size_t uv_size(uint64_t v);
// Reads at data[pos]; advances pos past the value on success.
std::optional<uint64_t> get_uv(std::string_view data, size_t& pos);

inline uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t unzigzag(uint64_t u) { return int64_t(u >> 1) ^ -int64_t(u & 1); }

}  // namespace tolvane::util
