// Distance kernels: plain loops and AVX2+FMA forms selected per call from a
// once-computed CPU feature flag.
#include "vector/distance.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only on x86; elsewhere the #else branch maps every AVX name to its plain loop.
#define TOLVANE_X86 1
#endif

namespace tolvane::inline vector {

namespace {

// Turns dot product d and squared norms sa and sb into 1 - cosine, in [0, 2]. A zero-norm side
// gives 1 with no division.
float cosine_finish(float d, float sa, float sb) {
  if (sa == 0.0f || sb == 0.0f) return 1.0f;
  // Each root is taken before multiplying, so two large squared norms are not multiplied into a
  // float overflow first.
  float s = d / (std::sqrt(sa) * std::sqrt(sb));
  if (!(s >= -1.0f)) s = -1.0f;  // below -1 or NaN
  if (s > 1.0f) s = 1.0f;
  // A NaN quotient was clamped to -1, giving 2.0.
  return 1.0f - s;
}

}  // namespace

float cosine_plain(FloatSpan a, FloatSpan b) {
  // Only the common prefix is measured; the longer span's extra elements are ignored.
  size_t n = std::min(a.size(), b.size());
  float d = 0, sa = 0, sb = 0;
  for (size_t i = 0; i < n; ++i) {
    // One pass builds the product and both squared norms, each summed strictly in element order.
    d += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  return cosine_finish(d, sa, sb);
}

float l2_plain(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  float s = 0;
  for (size_t i = 0; i < n; ++i) {
    float t = a[i] - b[i];
    s += t * t;
  }
  // The squared distance; no root is taken.
  return s;
}

float dot_plain(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// bs holds count row pointers of n floats each; out[c] gets the dot of a with row c.
void dot_batch_plain(const float* a, const float* const* bs, size_t count, size_t n, float* out) {
  for (size_t c = 0; c < count; ++c) out[c] = dot_plain(FloatSpan(a, n), FloatSpan(bs[c], n));
}

void cosine_batch_plain(const float* a, const float* const* bs, size_t count, size_t n,
                        float* out) {
  for (size_t c = 0; c < count; ++c) out[c] = cosine_plain(FloatSpan(a, n), FloatSpan(bs[c], n));
}

// The squared norm summed in element order, the same sum as cosine_plain's sb.
float cosine_norm_plain(FloatSpan b) {
  float sb = 0;
  for (float y : b) sb += y * y;
  return sb;
}

void cosine_batch_normed_plain(const float* a, const float* const* bs, const float* norms,
                               size_t count, size_t n, float* out) {
  // a's squared norm is summed once for the batch. Each row's comes from norms[c], which must be a
  // squared norm, not a length.
  const float sa = cosine_norm_plain(FloatSpan(a, n));
  for (size_t c = 0; c < count; ++c) {
    float d = 0;
    for (size_t i = 0; i < n; ++i) d += a[i] * bs[c][i];
    out[c] = cosine_finish(d, sa, norms[c]);
  }
}

float l1_distance(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  float s = 0;
  // Sum of absolute differences; unlike the other measures it has no AVX form and no dispatch.
  for (size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

#ifdef TOLVANE_X86

namespace {

// Adds the high 128-bit half onto the low one, then the upper pair of lanes onto the lower, then
// lane 1 onto lane 0: three adds for eight lanes.
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// Keeps a product from being fused into the following add (the tail elements
// use a separate multiply and add).
inline float unfused(float x) {
  // The empty asm takes x in an SSE register as input and output, so the compiler must produce the
  // rounded product before the add sees it.
  asm("" : "+x"(x));
  return x;
}

}  // namespace

// Each lane k of the three accumulators sums the elements at positions k, k + 8, k + 16 and so on.
// The rounding therefore differs from cosine_plain's in-order sum, and the results can differ in
// the last bits.
__attribute__((target("avx2,fma"))) float cosine_avx2(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 d = _mm256_setzero_ps(), sa = _mm256_setzero_ps(), sb = _mm256_setzero_ps();
  size_t blocks = n / 8, i = 0, blk = 0;
  // The four-block unrolling feeds the same accumulators in the same order as the one-block loop
  // below, so it changes speed, not results. For n = 70, two unrolled passes reach 64, no single
  // blocks remain, and 6 tail elements follow.
  for (; blk + 4 <= blocks; blk += 4, i += 32) {
    for (int u = 0; u < 4; ++u) {
      __m256 x = _mm256_loadu_ps(pa + i + 8 * u);
      __m256 y = _mm256_loadu_ps(pb + i + 8 * u);
      d = _mm256_fmadd_ps(x, y, d);
      sa = _mm256_fmadd_ps(x, x, sa);
      sb = _mm256_fmadd_ps(y, y, sb);
    }
  }
  for (; blk < blocks; ++blk, i += 8) {
    __m256 x = _mm256_loadu_ps(pa + i);
    __m256 y = _mm256_loadu_ps(pb + i);
    d = _mm256_fmadd_ps(x, y, d);
    sa = _mm256_fmadd_ps(x, x, sa);
    sb = _mm256_fmadd_ps(y, y, sb);
  }
  // Lanes are added only after every block; the tail is then added one element at a time.
  float fd = hsum(d), fa = hsum(sa), fb = hsum(sb);
  for (; i < n; ++i) {
    float x = pa[i], y = pb[i];
    fd = fd + unfused(x * y);
    fa = fa + unfused(x * x);
    fb = fb + unfused(y * y);
  }
  return cosine_finish(fd, fa, fb);
}

__attribute__((target("avx2,fma"))) float l2_avx2(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  size_t blocks = n / 8, i = 0, blk = 0;
  for (; blk + 4 <= blocks; blk += 4, i += 32) {
    for (int u = 0; u < 4; ++u) {
      // The difference is formed first, then squared and added by one fused operation.
      __m256 t = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 8 * u), _mm256_loadu_ps(pb + i + 8 * u));
      acc = _mm256_fmadd_ps(t, t, acc);
    }
  }
  for (; blk < blocks; ++blk, i += 8) {
    __m256 t = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
    acc = _mm256_fmadd_ps(t, t, acc);
  }
  float s = hsum(acc);
  for (; i < n; ++i) {
    float t = pa[i] - pb[i];
    s = s + unfused(t * t);
  }
  return s;
}

__attribute__((target("avx2,fma"))) float dot_avx2(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  size_t blocks = n / 8, i = 0, blk = 0;
  // Same order as the one-block loop below, with a single accumulator, so each FMA waits on the
  // previous one.
  for (; blk + 4 <= blocks; blk += 4, i += 32) {
    for (int u = 0; u < 4; ++u)
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8 * u), _mm256_loadu_ps(pb + i + 8 * u), acc);
  }
  for (; blk < blocks; ++blk, i += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) {
    s = s + unfused(pa[i] * pb[i]);
  }
  return s;
}

namespace {

// The wide dot product's finish, shared by its AVX2 and AVX-512 forms: acc
// holds the 32-element blocks' sum (a0 + a1) + (a2 + a3); the remaining
// whole 8-element blocks go into it, then its lanes are added up and the
// tail added one element at a time.
__attribute__((target("avx2,fma"))) inline float wide_finish(__m256 acc, const float* pa,
                                                             const float* pb, size_t i,
                                                             size_t n) {
  // Picks up whole 8-element blocks past the 32-element loop. For n = 50, the main loop covers 0
  // to 31, this loop 32 to 47, and the tail 48 and 49.
  for (; i + 8 <= n; i += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s = s + unfused(pa[i] * pb[i]);
  return s;
}

// (a0 + a1) + (a2 + a3) of the AVX2 form's four accumulators, held here as
// z0 = [a0 | a1] and z1 = [a2 | a3].
// (The halves are taken by vector shuffles: the extraction intrinsics of
// this compiler's headers warn about their own undefined operand.)
__attribute__((target("avx512f,avx2,fma"))) inline __m256 halves_sum(__m512 z0, __m512 z1) {
  // A 16-float load at i covers what two 8-float loads at i and i + 8 cover, so z0's low half
  // holds exactly a0's lanes and its high half a1's. The sum tree therefore matches
  // dot_wide_avx2's, and both give the same bits.
  __m256 lo0 = __builtin_shufflevector(z0, z0, 0, 1, 2, 3, 4, 5, 6, 7);
  __m256 hi0 = __builtin_shufflevector(z0, z0, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256 lo1 = __builtin_shufflevector(z1, z1, 0, 1, 2, 3, 4, 5, 6, 7);
  __m256 hi1 = __builtin_shufflevector(z1, z1, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm256_add_ps(_mm256_add_ps(lo0, hi0), _mm256_add_ps(lo1, hi1));
}

// Starts loading the next group of a batch while the current one is measured.
inline void prefetch_rows(const float* const* bs, size_t count, size_t n) {
  // Reads at most the first 1024 bytes of each row, one prefetch per 64 bytes, only as far as the
  // row's n floats reach.
  const size_t bytes = std::min<size_t>(n * sizeof(float), 1024);
  for (size_t j = 0; j < count; ++j) {
    const char* c = reinterpret_cast<const char*>(bs[j]);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
  }
}

}  // namespace

__attribute__((target("avx2,fma"))) float dot_wide_avx2(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
         a3 = _mm256_setzero_ps();
  size_t i = 0;
  // Four independent accumulators: the four FMAs of a step do not depend on one another.
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 16), _mm256_loadu_ps(pb + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 24), _mm256_loadu_ps(pb + i + 24), a3);
  }
  // Combined as (a0 + a1) + (a2 + a3), the same tree halves_sum builds for the AVX-512 form.
  return wide_finish(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)), pa, pb, i, n);
}

__attribute__((target("avx512f,avx2,fma"))) float dot_wide_avx512(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m512 z0 = _mm512_setzero_ps(), z1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // z0 spans elements i to i + 15 and z1 spans i + 16 to i + 31, lane for lane what a0, a1 and
    // a2, a3 hold in the AVX2 form.
    z0 = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i), z0);
    z1 = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i + 16), _mm512_loadu_ps(pb + i + 16), z1);
  }
  return wide_finish(halves_sum(z0, z1), pa, pb, i, n);
}

// Pairs of vectors: each 8-float piece of a is loaded once for both.
__attribute__((target("avx2,fma"))) void dot_wide_batch_avx2(const float* a,
                                                             const float* const* bs,
                                                             size_t count, size_t n,
                                                             float* out) {
  size_t c = 0;
  for (; c + 2 <= count; c += 2) {
    // Asks for the next pair while this one is measured; near the end the min limits it to the
    // single row left.
    if (c + 2 < count) prefetch_rows(bs + c + 2, std::min<size_t>(2, count - c - 2), n);
    const float* b0 = bs[c];
    const float* b1 = bs[c + 1];
    __m256 p0 = _mm256_setzero_ps(), p1 = _mm256_setzero_ps(), p2 = _mm256_setzero_ps(),
           p3 = _mm256_setzero_ps();
    __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps(), q2 = _mm256_setzero_ps(),
           q3 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      // Each 8-float piece of a is loaded once and used for both rows. The p accumulators belong
      // to b0 and the q accumulators to b1, in the same split as dot_wide_avx2's a0 to a3.
      __m256 x = _mm256_loadu_ps(a + i);
      p0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b0 + i), p0);
      q0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b1 + i), q0);
      x = _mm256_loadu_ps(a + i + 8);
      p1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b0 + i + 8), p1);
      q1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b1 + i + 8), q1);
      x = _mm256_loadu_ps(a + i + 16);
      p2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b0 + i + 16), p2);
      q2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b1 + i + 16), q2);
      x = _mm256_loadu_ps(a + i + 24);
      p3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b0 + i + 24), p3);
      q3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b1 + i + 24), q3);
    }
    // Finished exactly as dot_wide_avx2 finishes, so each output equals dot_wide_avx2 on that row.
    out[c] = wide_finish(_mm256_add_ps(_mm256_add_ps(p0, p1), _mm256_add_ps(p2, p3)), a, b0, i, n);
    out[c + 1] =
        wide_finish(_mm256_add_ps(_mm256_add_ps(q0, q1), _mm256_add_ps(q2, q3)), a, b1, i, n);
  }
  // An odd count leaves one row, measured alone.
  for (; c < count; ++c) out[c] = dot_wide_avx2(FloatSpan(a, n), FloatSpan(bs[c], n));
}

// Groups of four vectors: each 16-float piece of a is loaded once for all four.
__attribute__((target("avx512f,avx2,fma"))) void dot_wide_batch_avx512(const float* a,
                                                                       const float* const* bs,
                                                                       size_t count, size_t n,
                                                                       float* out) {
  size_t c = 0;
  for (; c + 4 <= count; c += 4) {
    // Asks for up to four rows of the next group while this group is measured.
    if (c + 4 < count) prefetch_rows(bs + c + 4, std::min<size_t>(4, count - c - 4), n);
    const float* b0 = bs[c];
    const float* b1 = bs[c + 1];
    const float* b2 = bs[c + 2];
    const float* b3 = bs[c + 3];
    __m512 z00 = _mm512_setzero_ps(), z01 = _mm512_setzero_ps();
    __m512 z10 = _mm512_setzero_ps(), z11 = _mm512_setzero_ps();
    __m512 z20 = _mm512_setzero_ps(), z21 = _mm512_setzero_ps();
    __m512 z30 = _mm512_setzero_ps(), z31 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      __m512 x = _mm512_loadu_ps(a + i);
      z00 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b0 + i), z00);
      z10 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b1 + i), z10);
      z20 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b2 + i), z20);
      z30 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b3 + i), z30);
      x = _mm512_loadu_ps(a + i + 16);
      z01 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b0 + i + 16), z01);
      z11 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b1 + i + 16), z11);
      z21 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b2 + i + 16), z21);
      z31 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b3 + i + 16), z31);
    }
    // Same finish as dot_wide_avx512, so each output equals dot_wide_avx512 on that row.
    out[c] = wide_finish(halves_sum(z00, z01), a, b0, i, n);
    out[c + 1] = wide_finish(halves_sum(z10, z11), a, b1, i, n);
    out[c + 2] = wide_finish(halves_sum(z20, z21), a, b2, i, n);
    out[c + 3] = wide_finish(halves_sum(z30, z31), a, b3, i, n);
  }
  // Up to three rows left over from the groups of four are measured one at a time.
  for (; c < count; ++c) out[c] = dot_wide_avx512(FloatSpan(a, n), FloatSpan(bs[c], n));
}

namespace {

// The end of one cosine of a batch: the lanes of the accumulated product d
// and squared norm s, then the tail from `body` on, one element at a time.
__attribute__((target("avx2,fma"))) inline float cosine_pair_finish(
    __m256 d, __m256 s, float fa, const float* a, const float* b, size_t body, size_t n) {
  // a's squared norm arrives as fa, computed once by the batch, while the row's comes from s.
  float fd = hsum(d), fb = hsum(s);
  for (size_t i = body; i < n; ++i) {
    fd = fd + unfused(a[i] * b[i]);
    fb = fb + unfused(b[i] * b[i]);
  }
  return cosine_finish(fd, fa, fb);
}

// The lanes of an accumulated product d, then the tail from `body` on.
__attribute__((target("avx2,fma"))) inline float dot_tail(__m256 d, const float* a,
                                                          const float* b, size_t body, size_t n) {
  float fd = hsum(d);
  // Tail products are added one at a time, in the order cosine_avx2 adds them.
  for (size_t i = body; i < n; ++i) fd = fd + unfused(a[i] * b[i]);
  return fd;
}

}  // namespace

// Σ b² summed as cosine_avx2 sums its second vector's squares.
__attribute__((target("avx2,fma"))) float cosine_norm_avx2(FloatSpan b) {
  // body is n rounded down to a multiple of 8; for n = 20 that is 16, two blocks, then a tail of
  // 4. One block per step into one accumulator is the order cosine_avx2's unrolled loop also
  // keeps, so its sb equals this sum.
  const size_t n = b.size(), body = n / 8 * 8;
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < body; i += 8) {
    const __m256 y = _mm256_loadu_ps(b.data() + i);
    acc = _mm256_fmadd_ps(y, y, acc);
  }
  float s = hsum(acc);
  for (size_t i = body; i < n; ++i) s = s + unfused(b[i] * b[i]);
  return s;
}

namespace {

// Pairs of vectors: each 8-float piece of a is loaded once for both, and the
// rows a few pairs ahead are asked for meanwhile. Every sum is formed as
// cosine_avx2 forms it (one accumulator per sum, the pieces in order, then
// the lanes, then the tail one at a time), so each result equals
// cosine_avx2's bit for bit; a's squared norm is summed once for the batch.
// With kNormsGiven the rows' squared norms are read from `norms` instead of
// summed.
template <bool kNormsGiven>
__attribute__((target("avx2,fma"))) void cosine_batch_pairs(const float* a,
                                                            const float* const* bs,
                                                            const float* norms, size_t count,
                                                            size_t n, float* out) {
  // Rows are requested eight ahead of the pair in hand.
  constexpr size_t kAhead = 8;  // rows
  const size_t body = n / 8 * 8;
  const float fa = cosine_norm_avx2(FloatSpan(a, n));
  // Warms the first kAhead rows before the loop; afterwards each pair asks for the two rows kAhead
  // past its own.
  prefetch_rows(bs, std::min(count, kAhead), n);
  size_t c = 0;
  for (; c + 2 <= count; c += 2) {
    if (c + kAhead < count) prefetch_rows(bs + c + kAhead, std::min<size_t>(2, count - c - kAhead), n);
    const float* b0 = bs[c];
    const float* b1 = bs[c + 1];
    __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    // One piece of a feeds both rows, while b0 and b1 each keep their own product and norm
    // accumulators.
    for (size_t i = 0; i < body; i += 8) {
      const __m256 x = _mm256_loadu_ps(a + i);
      const __m256 y0 = _mm256_loadu_ps(b0 + i);
      const __m256 y1 = _mm256_loadu_ps(b1 + i);
      d0 = _mm256_fmadd_ps(x, y0, d0);
      d1 = _mm256_fmadd_ps(x, y1, d1);
      // With norms given, s0 and s1 stay zero and are never read.
      if constexpr (!kNormsGiven) {
        s0 = _mm256_fmadd_ps(y0, y0, s0);
        s1 = _mm256_fmadd_ps(y1, y1, s1);
      }
    }
    if constexpr (kNormsGiven) {
      // The product's lanes and tail come from dot_tail; the norm comes from the caller's array.
      out[c] = cosine_finish(dot_tail(d0, a, b0, body, n), fa, norms[c]);
      out[c + 1] = cosine_finish(dot_tail(d1, a, b1, body, n), fa, norms[c + 1]);
    } else {
      out[c] = cosine_pair_finish(d0, s0, fa, a, b0, body, n);
      out[c + 1] = cosine_pair_finish(d1, s1, fa, a, b1, body, n);
    }
  }
  // An odd count's last row goes through cosine_avx2, which the pairs already match bit for bit.
  for (; c < count; ++c) out[c] = cosine_avx2(FloatSpan(a, n), FloatSpan(bs[c], n));
}

}  // namespace

__attribute__((target("avx2,fma"))) void cosine_batch_avx2(const float* a,
                                                           const float* const* bs, size_t count,
                                                           size_t n, float* out) {
  cosine_batch_pairs<false>(a, bs, nullptr, count, n, out);
}

// As cosine_batch_avx2, the rows' squared norms given.
__attribute__((target("avx2,fma"))) void cosine_batch_normed_avx2(const float* a,
                                                                  const float* const* bs,
                                                                  const float* norms,
                                                                  size_t count, size_t n,
                                                                  float* out) {
  cosine_batch_pairs<true>(a, bs, norms, count, n, out);
}

namespace {

// What the processor runs, worked out once.
struct CpuLevel {
  bool avx2_fma = false;
  bool avx512f = false;
};

const CpuLevel& cpu_level() {
  // __builtin_cpu_supports reports avx2 and avx512f only when the OS has
  // enabled their register state (XCR0), so no separate xgetbv test is needed.
  static const CpuLevel level = [] {
    // Fills the CPU model data that __builtin_cpu_supports reads. The lambda runs on the first
    // call only, and later calls read the stored flags.
    __builtin_cpu_init();
    CpuLevel l;
    l.avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // AVX-512 is reported only with AVX2 and FMA, since the AVX-512 kernels also run AVX2 helpers
    // such as hsum and wide_finish.
    l.avx512f = l.avx2_fma && __builtin_cpu_supports("avx512f");
    return l;
  }();
  return level;
}

}  // namespace

bool cpu_has_avx2_fma() { return cpu_level().avx2_fma; }
bool cpu_has_avx512f() { return cpu_level().avx512f; }

#else

// In builds off x86, each AVX name forwards to its plain loop and both CPU flags are false, so the
// dispatchers below always take the plain path.
float cosine_avx2(FloatSpan a, FloatSpan b) { return cosine_plain(a, b); }
float l2_avx2(FloatSpan a, FloatSpan b) { return l2_plain(a, b); }
float dot_avx2(FloatSpan a, FloatSpan b) { return dot_plain(a, b); }
float dot_wide_avx2(FloatSpan a, FloatSpan b) { return dot_plain(a, b); }
float dot_wide_avx512(FloatSpan a, FloatSpan b) { return dot_plain(a, b); }
void dot_wide_batch_avx2(const float* a, const float* const* bs, size_t count, size_t n,
                         float* out) {
  dot_batch_plain(a, bs, count, n, out);
}
void dot_wide_batch_avx512(const float* a, const float* const* bs, size_t count, size_t n,
                           float* out) {
  dot_batch_plain(a, bs, count, n, out);
}
void cosine_batch_avx2(const float* a, const float* const* bs, size_t count, size_t n,
                       float* out) {
  cosine_batch_plain(a, bs, count, n, out);
}
float cosine_norm_avx2(FloatSpan b) { return cosine_norm_plain(b); }
void cosine_batch_normed_avx2(const float* a, const float* const* bs, const float* norms,
                              size_t count, size_t n, float* out) {
  cosine_batch_normed_plain(a, bs, norms, count, n, out);
}
bool cpu_has_avx2_fma() { return false; }
bool cpu_has_avx512f() { return false; }

#endif

bool distance_uses_avx2() { return cpu_has_avx2_fma(); }

// Each dispatcher tests the cached flag on every call, so no CPU query repeats.
float cosine_distance(FloatSpan a, FloatSpan b) {
  return cpu_has_avx2_fma() ? cosine_avx2(a, b) : cosine_plain(a, b);
}

void cosine_batch(const float* a, const float* const* bs, size_t count, size_t n, float* out) {
  if (cpu_has_avx2_fma())
    cosine_batch_avx2(a, bs, count, n, out);
  else
    cosine_batch_plain(a, bs, count, n, out);
}

// Sums the way cosine_batch on the same CPU sums each row's norm, so norms from it make
// cosine_batch_normed match cosine_batch.
float cosine_norm(FloatSpan b) {
  return cpu_has_avx2_fma() ? cosine_norm_avx2(b) : cosine_norm_plain(b);
}

void cosine_batch_normed(const float* a, const float* const* bs, const float* norms,
                         size_t count, size_t n, float* out) {
  if (cpu_has_avx2_fma())
    cosine_batch_normed_avx2(a, bs, norms, count, n, out);
  else
    cosine_batch_normed_plain(a, bs, norms, count, n, out);
}

float l2_distance_squared(FloatSpan a, FloatSpan b) {
  return cpu_has_avx2_fma() ? l2_avx2(a, b) : l2_plain(a, b);
}

float dot_product(FloatSpan a, FloatSpan b) {
  return cpu_has_avx2_fma() ? dot_avx2(a, b) : dot_plain(a, b);
}

// Goes through pick_wide_dot on each call; the flags are cached, so the choice costs at most two
// flag reads.
float dot_product_wide(FloatSpan a, FloatSpan b) { return pick_wide_dot().one(a, b); }

// Tries AVX-512 first, then AVX2 with FMA, then the plain loops. The two wide forms give the same
// bits, but the plain one sums in element order, so its low bits can differ.
WideDot pick_wide_dot() {
  if (cpu_has_avx512f()) return {&dot_wide_avx512, &dot_wide_batch_avx512};
  if (cpu_has_avx2_fma()) return {&dot_wide_avx2, &dot_wide_batch_avx2};
  return {&dot_plain, &dot_batch_plain};
}

}  // namespace tolvane::vector
