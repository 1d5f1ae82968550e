#include "util/crc32.h"

#include <zlib.h>

namespace tolvane::inline util {

uint32_t crc32(const void* data, size_t len, uint32_t seed) {
  const auto* p = static_cast<const Bytef*>(data);
  uLong c = seed;
  // zlib takes uInt lengths; feed very large buffers in pieces.
  while (len > 0) {
    uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
    c = ::crc32(c, p, n);
    p += n;
    len -= n;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace tolvane::util
