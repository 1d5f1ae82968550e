// The byte codings of the file formats: little-endian fixed-width integers
// and floats, unsigned LEB128 and zigzag. The fixed-width loads read at a raw
// pointer and leave bounds checks to the caller. A LEB128 reader takes at most
// 10 bytes; the tenth supplies only bit 63 and must not have its high bit set.
#pragma once
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::inline util {

// Appends v as sizeof(T) little-endian bytes.
template <std::unsigned_integral T>
inline void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = char(uint64_t(v) >> (8 * i));
  out.append(b, sizeof(T));
}
// Appends the low n bytes of v, little-endian.
inline void put_le(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(char(v >> (8 * i)));
}
inline void put_le16(std::string& out, uint16_t v) { put_le(out, v); }
inline void put_le32(std::string& out, uint32_t v) { put_le(out, v); }
inline void put_le64(std::string& out, uint64_t v) { put_le(out, v); }
inline void put_le_f64(std::string& out, double d) { put_le64(out, std::bit_cast<uint64_t>(d)); }

// Writes the low n bytes of v, little-endian, at p.
inline void store_le(void* p, uint64_t v, size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_le32(void* p, uint32_t v) { store_le(p, v, 4); }
inline void store_le64(void* p, uint64_t v) { store_le(p, v, 8); }

// Reads n <= 8 little-endian bytes at p.
inline uint64_t load_le(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}
inline uint16_t load_le16(const void* p) { return uint16_t(load_le(p, 2)); }
inline uint32_t load_le32(const void* p) { return uint32_t(load_le(p, 4)); }
inline uint64_t load_le64(const void* p) { return load_le(p, 8); }
inline double load_le_f64(const void* p) { return std::bit_cast<double>(load_le64(p)); }

void put_uv(std::string& out, uint64_t v);
size_t uv_size(uint64_t v);
// Reads at data[pos]; advances pos past the value on success.
std::optional<uint64_t> get_uv(std::string_view data, size_t& pos);

inline uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t unzigzag(uint64_t u) { return int64_t(u >> 1) ^ -int64_t(u & 1); }

}  // namespace tolvane::util
