#include "util/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tolvane::inline util {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// Eight tables for slicing by eight bytes at a time: table k maps a byte to
// its contribution when it is followed by k more bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  return t;
}

constexpr Tables kTables = make_tables();

uint32_t crc32c_table(const unsigned char* p, size_t len, uint32_t c) {
  while (len >= 8) {
    // Little-endian assembly keeps the result independent of the host order.
    uint32_t lo = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    lo ^= c;
    c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
        kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
  return c;
}

#if defined(__x86_64__)
// The product of two polynomials modulo the CRC polynomial, in the
// reflected form the register uses (bit 31 is x^0).
constexpr uint32_t mul_mod_poly(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(8n) modulo the polynomial: multiplying a register by it runs the
// register over n zero bytes.
constexpr uint32_t zeros_operator(uint64_t n) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t power = 1u << 23;   // x^8
  for (; n != 0; n >>= 1) {
    if (n & 1) result = mul_mod_poly(power, result);
    power = mul_mod_poly(power, power);
  }
  return result;
}

// Long inputs are taken three lanes at a time: the instruction takes three
// cycles to give its result but accepts a new one every cycle, so three
// independent registers keep it busy. The register of a run of bytes is the
// registers of its lanes, each moved over the lanes after it (a product by
// zeros_operator), added together.
constexpr size_t kLane = 4096;
constexpr uint32_t kOverOneLane = zeros_operator(kLane);
constexpr uint32_t kOverTwoLanes = zeros_operator(2 * kLane);

// The SSE4.2 instruction computes the same polynomial, eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const unsigned char* p, size_t len,
                                                        uint32_t c) {
  uint64_t c0 = c;
  while (len >= 3 * kLane) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      uint64_t a, b, d;  // x86 is little-endian, as the polynomial's byte order wants
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + kLane + i, 8);
      std::memcpy(&d, p + 2 * kLane + i, 8);
      c0 = _mm_crc32_u64(c0, a);
      c1 = _mm_crc32_u64(c1, b);
      c2 = _mm_crc32_u64(c2, d);
    }
    c0 = mul_mod_poly(kOverTwoLanes, uint32_t(c0)) ^ mul_mod_poly(kOverOneLane, uint32_t(c1)) ^
         uint32_t(c2);
    p += 3 * kLane;
    len -= 3 * kLane;
  }
  while (len >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c0 = _mm_crc32_u64(c0, v);
    p += 8;
    len -= 8;
  }
  c = uint32_t(c0);
  while (len-- > 0) c = _mm_crc32_u8(c, *p++);
  return c;
}
#endif

}  // namespace

uint32_t crc32c(const void* data, size_t len, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2")) return ~crc32c_sse42(p, len, ~crc);
#endif
  return ~crc32c_table(p, len, ~crc);
}

uint32_t crc32c_portable(const void* data, size_t len, uint32_t crc) {
  return ~crc32c_table(static_cast<const unsigned char*>(data), len, ~crc);
}

}  // namespace tolvane::util
