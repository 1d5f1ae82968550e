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

// For loops over a buffer already checked: reads a value of at most
// max_bytes bytes at p, advancing p; false when the buffer ends first or the
// value is longer.
inline bool take_uv(const uint8_t*& p, const uint8_t* end, uint64_t& v, int max_bytes) {
  if (p >= end) return false;
  v = *p++;
  if (!(v & 0x80)) return true;
  v &= 0x7F;
  for (int shift = 7; shift < 7 * max_bytes; shift += 7) {
    if (p >= end) return false;
    const uint8_t b = *p++;
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}
// Moves p past one value; false when the buffer ends first.
inline bool skip_uv(const uint8_t*& p, const uint8_t* end) {
  while (p < end && (*p & 0x80)) ++p;
  if (p >= end) return false;
  ++p;
  return true;
}

inline uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t unzigzag(uint64_t u) { return int64_t(u >> 1) ^ -int64_t(u & 1); }

}  // namespace tolvane::util
