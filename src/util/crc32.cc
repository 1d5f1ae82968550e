#include "util/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvane::inline util {

namespace {

// zlib's CRC of a run, `c` as zlib takes it (the finished value so far).
uint32_t crc32_zlib(const unsigned char* p, size_t len, uint32_t c) {
  uLong z = c;
  // zlib takes uInt lengths; feed very large buffers in pieces.
  while (len > 0) {
    uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
    z = ::crc32(z, p, n);
    p += n;
    len -= n;
  }
  return static_cast<uint32_t>(z);
}

#if defined(__x86_64__)
// Carry-less multiplication folds the run 64 bytes a step into four 128-bit
// registers, then into one, and a Barrett reduction takes that to the 32-bit
// register. `len` is a multiple of 16, at least 64; `c` is the register
// (not inverted), and so is the result. The constants are powers of x
// modulo the bit-reflected polynomial: x^(4*128+32) and x^(4*128-32) for
// the four-register fold, x^(128+32) and x^(128-32) for the single fold,
// x^64 for the fold to 64 bits, and the polynomial with its Barrett
// quotient for the reduction.
#define TV_CLMUL __attribute__((target("pclmul,sse4.1")))

TV_CLMUL inline __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x moved over 128 bits by the constants k (two powers of x), plus next.
TV_CLMUL inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

TV_CLMUL uint32_t crc32_clmul(const unsigned char* p, size_t len,
                                                               uint32_t c) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = load16(p), x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(c)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  len -= 64;
  while (len >= 64) {
    x1 = fold16(x1, x0, load16(p));
    x2 = fold16(x2, x0, load16(p + 16));
    x3 = fold16(x3, x0, load16(p + 32));
    x4 = fold16(x4, x0, load16(p + 48));
    p += 64;
    len -= 64;
  }
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold16(x1, x0, x2);
  x1 = fold16(x1, x0, x3);
  x1 = fold16(x1, x0, x4);
  while (len >= 16) {
    x1 = fold16(x1, x0, load16(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), x0, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask32), x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return uint32_t(_mm_extract_epi32(x1, 1));
}

#undef TV_CLMUL

bool have_clmul() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return yes;
}
#endif

}  // namespace

uint32_t crc32(const void* data, size_t len, uint32_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (len >= 64 && have_clmul()) {
    const size_t bulk = len & ~size_t(15);
    const uint32_t c = ~crc32_clmul(p, bulk, ~seed);
    return crc32_zlib(p + bulk, len - bulk, c);
  }
#endif
  return crc32_zlib(p, len, seed);
}

uint32_t crc32_portable(const void* data, size_t len, uint32_t seed) {
  return crc32_zlib(static_cast<const unsigned char*>(data), len, seed);
}

}  // namespace tolvane::util
