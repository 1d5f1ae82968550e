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

// The cached answer: AVX2 and FMA are present and the OS saves the AVX state.
bool cpu_has_avx2_fma();
// True when the dispatching functions above run the AVX2 forms.
bool distance_uses_avx2();

// Cosine similarity from the same finish as cosine_distance: 1 - distance
// (0 for a zero norm or n == 0). Used by the vector score maps.
inline float cosine_similarity(FloatSpan a, FloatSpan b) { return 1.0f - cosine_distance(a, b); }
// Σ |a[i] - b[i]| (no kernel of its own; callers' L1 metric).
float l1_distance(FloatSpan a, FloatSpan b);

}  // namespace tolvane::vector
