// Distance kernels: plain loops and AVX2+FMA forms selected per call from a
// once-computed CPU feature flag.
#include "vector/distance.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLVANE_X86 1
#endif

namespace tolvane::inline vector {

namespace {

float cosine_finish(float d, float sa, float sb) {
  if (sa == 0.0f || sb == 0.0f) return 1.0f;
  float s = d / (std::sqrt(sa) * std::sqrt(sb));
  if (!(s >= -1.0f)) s = -1.0f;  // below -1 or NaN
  if (s > 1.0f) s = 1.0f;
  // A NaN quotient was clamped to -1, giving 2.0.
  return 1.0f - s;
}

}  // namespace

float cosine_plain(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  float d = 0, sa = 0, sb = 0;
  for (size_t i = 0; i < n; ++i) {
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
  return s;
}

float dot_plain(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float l1_distance(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

#ifdef TOLVANE_X86

namespace {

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
  asm("" : "+x"(x));
  return x;
}

}  // namespace

__attribute__((target("avx2,fma"))) float cosine_avx2(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 d = _mm256_setzero_ps(), sa = _mm256_setzero_ps(), sb = _mm256_setzero_ps();
  size_t blocks = n / 8, i = 0, blk = 0;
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

__attribute__((target("avx2,fma"))) float dot_wide_avx2(FloatSpan a, FloatSpan b) {
  size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
         a3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 16), _mm256_loadu_ps(pb + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 24), _mm256_loadu_ps(pb + i + 24), a3);
  }
  __m256 acc = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  for (; i + 8 <= n; i += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s = s + unfused(pa[i] * pb[i]);
  return s;
}

bool cpu_has_avx2_fma() {
  // __builtin_cpu_supports reports avx2 only when the OS has enabled the AVX
  // register state (XCR0), so no separate xgetbv test is needed.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

#else

float cosine_avx2(FloatSpan a, FloatSpan b) { return cosine_plain(a, b); }
float l2_avx2(FloatSpan a, FloatSpan b) { return l2_plain(a, b); }
float dot_avx2(FloatSpan a, FloatSpan b) { return dot_plain(a, b); }
float dot_wide_avx2(FloatSpan a, FloatSpan b) { return dot_plain(a, b); }
bool cpu_has_avx2_fma() { return false; }

#endif

bool distance_uses_avx2() { return cpu_has_avx2_fma(); }

float cosine_distance(FloatSpan a, FloatSpan b) {
  return cpu_has_avx2_fma() ? cosine_avx2(a, b) : cosine_plain(a, b);
}

float l2_distance_squared(FloatSpan a, FloatSpan b) {
  return cpu_has_avx2_fma() ? l2_avx2(a, b) : l2_plain(a, b);
}

float dot_product(FloatSpan a, FloatSpan b) {
  return cpu_has_avx2_fma() ? dot_avx2(a, b) : dot_plain(a, b);
}

float dot_product_wide(FloatSpan a, FloatSpan b) {
  return cpu_has_avx2_fma() ? dot_wide_avx2(a, b) : dot_plain(a, b);
}

}  // namespace tolvane::vector
