// Vector distance kernels: cosine distance, squared L2 distance
// and dot product of two float32 vectors over their common prefix
// n = min(len a, len b). Each has an AVX2+FMA form and a plain form; the
// dispatching functions pick the AVX2 form when the processor reports AVX2 and
// FMA (with the OS-enabled AVX state), from a feature flag computed once per
// process (the one cached global of the code base).
//
// None of these allocates, fails or has an effect. The forms agree up to
// rounding (different summation order; the AVX2 form fuses multiply-adds).
#pragma once
#include <cstddef>
#include <span>

namespace tolvane::inline vector {

using FloatSpan = std::span<const float>;

// 1 - clamp(a.b / (|a| |b|), -1, 1); 1.0 for n == 0 or a zero squared norm;
// 2.0 when the quotient is NaN.
float cosine_distance(FloatSpan a, FloatSpan b);
// Σ (a[i] - b[i])², no square root.
float l2_distance_squared(FloatSpan a, FloatSpan b);
// Σ a[i] * b[i] (not negated).
float dot_product(FloatSpan a, FloatSpan b);

// The cosine distance of one vector to several: out[i] = cosine_distance of
// the first n floats of a and of bs[i], bit for bit (the same sums in the
// same order; a's squared norm is summed once). The plain and AVX2 forms
// likewise equal cosine_plain and cosine_avx2.
void cosine_batch(const float* a, const float* const* bs, size_t count, size_t n, float* out);
void cosine_batch_plain(const float* a, const float* const* bs, size_t count, size_t n,
                        float* out);
void cosine_batch_avx2(const float* a, const float* const* bs, size_t count, size_t n,
                       float* out);

// Σ b[i]² summed as cosine_distance sums its second vector's squares, and
// the batch form that takes each row's such sum instead of forming it:
// out[i] = cosine_distance of a and bs[i] when norms[i] = cosine_norm(bs[i])
// and n is the length of every bs[i] (the norms cover whole rows).
float cosine_norm(FloatSpan b);
void cosine_batch_normed(const float* a, const float* const* bs, const float* norms,
                         size_t count, size_t n, float* out);
float cosine_norm_plain(FloatSpan b);
float cosine_norm_avx2(FloatSpan b);
void cosine_batch_normed_plain(const float* a, const float* const* bs, const float* norms,
                               size_t count, size_t n, float* out);
void cosine_batch_normed_avx2(const float* a, const float* const* bs, const float* norms,
                              size_t count, size_t n, float* out);

// The plain forms.
float cosine_plain(FloatSpan a, FloatSpan b);
float l2_plain(FloatSpan a, FloatSpan b);
float dot_plain(FloatSpan a, FloatSpan b);

// The AVX2+FMA forms; call only when cpu_has_avx2_fma() is true. On builds for
// other processor families they are the plain forms.
float cosine_avx2(FloatSpan a, FloatSpan b);
float l2_avx2(FloatSpan a, FloatSpan b);
float dot_avx2(FloatSpan a, FloatSpan b);

// The dot product summed in four independent accumulators (a different order
// from dot_product, so equal to it up to rounding). For the proximity graph's
// inner loops, where the dependency chain of a single accumulator is the
// bottleneck and only the value up to rounding counts.
float dot_product_wide(FloatSpan a, FloatSpan b);
float dot_wide_avx2(FloatSpan a, FloatSpan b);
// The AVX-512 form: each 512-bit accumulator holds two of the AVX2 form's
// four, so every lane sums the same products in the same order and the
// result equals dot_wide_avx2's bit for bit. Call only when
// cpu_has_avx512f() is true; on other builds it is the plain form.
float dot_wide_avx512(FloatSpan a, FloatSpan b);

// The wide dot product of one vector with several: out[i] = the dot product
// of the first n floats of a and of bs[i], each bit for bit what the single
// form of the same level gives (dot_plain, dot_wide_avx2, dot_wide_avx512).
// The vectors are loaded once per group of bs rather than once per pair.
using DotFn = float (*)(FloatSpan, FloatSpan);
using DotBatchFn = void (*)(const float* a, const float* const* bs, size_t count, size_t n,
                            float* out);
void dot_batch_plain(const float* a, const float* const* bs, size_t count, size_t n, float* out);
void dot_wide_batch_avx2(const float* a, const float* const* bs, size_t count, size_t n,
                         float* out);
void dot_wide_batch_avx512(const float* a, const float* const* bs, size_t count, size_t n,
                           float* out);

// The single and batch forms of the wide dot product for this processor: the
// AVX-512 ones, else the AVX2 ones, else the plain ones.
struct WideDot {
  DotFn one;
  DotBatchFn batch;
};
WideDot pick_wide_dot();

// The cached answers: AVX2 and FMA are present and the OS saves the AVX
// state; AVX-512F is present too and the OS saves its state.
bool cpu_has_avx2_fma();
bool cpu_has_avx512f();
// True when the dispatching functions above run the AVX2 forms.
bool distance_uses_avx2();

// Cosine similarity from the same finish as cosine_distance: 1 - distance
// (0 for a zero norm or n == 0). Used by the vector score maps.
inline float cosine_similarity(FloatSpan a, FloatSpan b) { return 1.0f - cosine_distance(a, b); }
// Σ |a[i] - b[i]| (no kernel of its own; callers' L1 metric).
float l1_distance(FloatSpan a, FloatSpan b);

}  // namespace tolvane::vector
