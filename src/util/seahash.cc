/*
 * Hashes bytes through four lanes, each absorbing 8-byte words through diffuse, then folds the
 * lanes and the length into one diffused value.
 */
#include "util/seahash.h"

#include <cstring>

#include "util/coding.h"

namespace tolvane::inline util {
namespace {

constexpr uint64_t kPrime = 0x6eed0e9da4d94a4fULL;

inline uint64_t diffuse(uint64_t x) {
  x *= kPrime;
  uint64_t a = x >> 32;
  uint64_t b = x >> 60;
  // b is 0 to 15, so x is shifted right by 32 to 47 bits in all.
  x ^= a >> b;
  x *= kPrime;
  return x;
}

}  // namespace

uint64_t seahash(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t lane[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL,
                      0x14f994a4c5259381ULL};
  // For example, len 45 gives full 32 and one round; the 13-byte tail gives lane 0 eight bytes and
  // lane 1 five.
  size_t full = len & ~size_t(31);
  for (size_t i = 0; i < full; i += 32) {
    for (int k = 0; k < 4; ++k) lane[k] = diffuse(lane[k] ^ load_le(p + i + 8 * k, 8));
  }
  // The tail (under 32 bytes) feeds the lanes in order, the last one partially.
  size_t rest = len - full;
  const unsigned char* q = p + full;
  for (int k = 0; rest > 0; ++k) {
    size_t n = rest < 8 ? rest : 8;
    lane[k] = diffuse(lane[k] ^ load_le(q, n));
    q += n;
    rest -= n;
  }
  uint64_t a = lane[0] ^ lane[1];
  uint64_t c = lane[2] ^ lane[3];
  a ^= c;
  a ^= uint64_t(len);
  return diffuse(a);
}

}  // namespace tolvane::util
