// LEB128 of util/coding.h: writing, sizing and bounded reading.
#include "util/coding.h"

namespace tolvane::inline util {

// Seven bits per byte, low group first, high bit set when another byte follows: 300 becomes 0xAC
// 0x02.
void put_uv(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// The byte count put_uv writes: 1 below 128, one more per further 7 bits.
size_t uv_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::optional<uint64_t> get_uv(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(data[pos++]);
    // Nine bytes have supplied 63 bits, so the tenth adds only bit 63.
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      v |= uint64_t(b & 1) << 63;
      return v;
    }
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

}  // namespace tolvane::util
