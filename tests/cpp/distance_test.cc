// Distance kernels: edge cases and agreement of the AVX2 and
// plain forms.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vector/distance.h"

using namespace tolvane;

namespace {
using V = std::vector<float>;

bool close_rel(float x, float y, float rel) {
  if (x == y) return true;
  float scale = std::max(std::fabs(x), std::fabs(y));
  return std::fabs(x - y) <= rel * std::max(scale, 1e-6f);
}
}  // namespace

TEST(Distance, EdgeCases) {
  V e;
  EXPECT_EQ(cosine_distance(e, e), 1.0f);
  EXPECT_EQ(l2_distance_squared(e, e), 0.0f);
  EXPECT_EQ(dot_product(e, e), 0.0f);
  EXPECT_EQ(cosine_distance(V{0, 0}, V{3, 4}), 1.0f);
  EXPECT_EQ(cosine_distance(V{1, 0}, V{1, 0}), 0.0f);
  EXPECT_EQ(cosine_distance(V{1, 0}, V{0, 1}), 1.0f);
  EXPECT_EQ(cosine_distance(V{1, 0}, V{-1, 0}), 2.0f);
  EXPECT_EQ(cosine_distance(V{1e-30f}, V{1}), 1.0f);
  EXPECT_EQ(cosine_distance(V{NAN, 1}, V{1, 1}), 2.0f);
  EXPECT_TRUE(std::isnan(l2_distance_squared(V{NAN}, V{1})));
  EXPECT_TRUE(std::isnan(dot_product(V{NAN}, V{1})));
  EXPECT_EQ(l2_distance_squared(V{0, 0}, V{3, 4}), 25.0f);
  EXPECT_EQ(dot_product(V{1, 2, 3}, V{4, 5, 6}), 32.0f);
  EXPECT_NEAR(cosine_distance(V{1, 2, 3}, V{1, 2}), 0.0f, 1e-6f);
  EXPECT_NEAR(cosine_distance(V{1, 2}, V{1, 2, 3}), 0.0f, 1e-6f);
  EXPECT_EQ(l2_distance_squared(V{1, 2, 3}, V{1, 2}), 0.0f);
  EXPECT_EQ(dot_product(V{1, 2, 3}, V{1, 2}), 5.0f);
  EXPECT_EQ(dot_product(V{1, 2}, V{1, 2, 3}), 5.0f);
  EXPECT_EQ(l1_distance(V{1, 2, 3}, V{0, 4}), 3.0f);
  // Identical vectors never give a negative distance.
  V same{0.1f, 0.7f, 0.3f, 1e-3f, 5.0f, 2.0f, 0.2f, 0.9f, 4.0f};
  EXPECT_GE(cosine_distance(same, same), 0.0f);
  EXPECT_GE(cosine_plain(same, same), 0.0f);
  EXPECT_GE(cosine_avx2(same, same), 0.0f);
  EXPECT_NEAR(cosine_similarity(same, same), 1.0f, 1e-6f);
  EXPECT_EQ(cosine_similarity(V{0, 0}, V{1, 1}), 0.0f);
}

TEST(Distance, FastFormInUseWhenCpuHasIt) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  bool expected = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(cpu_has_avx2_fma(), expected);
  EXPECT_EQ(distance_uses_avx2(), expected);
  EXPECT_EQ(cpu_has_avx512f(), expected && __builtin_cpu_supports("avx512f"));
#endif
  // The graph is handed the most capable wide dot product present.
  const WideDot picked = pick_wide_dot();
  EXPECT_EQ(picked.one, cpu_has_avx512f()    ? &dot_wide_avx512
                        : cpu_has_avx2_fma() ? &dot_wide_avx2
                                             : &dot_plain);
}

TEST(Distance, Avx2AndPlainAgree) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2+FMA on this processor";
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (int len = 1; len <= 40; ++len) {
    for (int rep = 0; rep < 20; ++rep) {
      V a(len), b(len + rep % 3);  // unequal lengths too: only the common prefix counts
      for (auto& x : a) x = dist(rng);
      for (auto& x : b) x = dist(rng);
      // Keep a well away from cancellation so a relative bound is meaningful.
      EXPECT_TRUE(close_rel(l2_avx2(a, b), l2_plain(a, b), 1e-5f)) << len;
      V pos_a = a, pos_b = b;
      for (auto& x : pos_a) x = std::fabs(x) + 0.5f;
      for (auto& x : pos_b) x = std::fabs(x) + 0.5f;
      EXPECT_TRUE(close_rel(dot_avx2(pos_a, pos_b), dot_plain(pos_a, pos_b), 1e-5f)) << len;
      EXPECT_TRUE(close_rel(cosine_avx2(pos_a, pos_b), cosine_plain(pos_a, pos_b), 1e-4f) ||
                  std::fabs(cosine_avx2(pos_a, pos_b) - cosine_plain(pos_a, pos_b)) < 1e-6f)
          << len;
      // Mixed signs: compare with an absolute bound scaled by the magnitudes.
      float scale = 0;
      for (int i = 0; i < len; ++i) scale += std::fabs(a[i] * b[i]);
      EXPECT_NEAR(dot_avx2(a, b), dot_plain(a, b), 1e-5f * std::max(scale, 1.0f)) << len;
      EXPECT_NEAR(1.0f - cosine_avx2(a, b), 1.0f - cosine_plain(a, b), 1e-5f) << len;
    }
  }
}

TEST(Distance, WideDotAgreesWithDot) {
  // Every length around the 32-element blocks, the 8-element blocks and the
  // tail; unequal lengths read the common prefix only.
  std::mt19937 rng(777);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (int len : {0, 1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 127, 128, 129}) {
    V a(len), b(len + 5);
    for (auto& x : a) x = dist(rng);
    for (auto& x : b) x = dist(rng);
    for (int i = len; i < len + 5; ++i) b[i] = NAN;
    float scale = 0;
    for (int i = 0; i < len; ++i) scale += std::fabs(a[i] * b[i]);
    EXPECT_NEAR(dot_product_wide(a, b), dot_plain(a, b), 1e-5f * std::max(scale, 1.0f)) << len;
    if (cpu_has_avx2_fma()) {
      EXPECT_NEAR(dot_wide_avx2(a, b), dot_plain(a, b), 1e-5f * std::max(scale, 1.0f)) << len;
    }
    EXPECT_EQ(dot_product_wide(b, a), dot_product_wide(a, b)) << len;
  }
}

TEST(Distance, ReadsNothingBeyondTheShorter) {
  // A NaN beyond the common prefix must not leak into the result.
  for (int len : {7, 8, 9, 31, 32, 33, 40}) {
    V a(len, 1.0f), b(len + 8, 1.0f);
    for (int i = len; i < len + 8; ++i) b[i] = NAN;
    EXPECT_EQ(l2_distance_squared(a, b), 0.0f) << len;
    EXPECT_EQ(dot_product(a, b), float(len)) << len;
    EXPECT_NEAR(cosine_distance(a, b), 0.0f, 1e-6f) << len;
    EXPECT_EQ(l2_plain(a, b), 0.0f);
    EXPECT_EQ(l2_avx2(a, b), 0.0f);
  }
}

TEST(Distance, WideFormsAndBatchesAgreeToTheBit) {
  // The graph mixes single and batch calls and must see one value per pair;
  // the AVX-512 form must equal the AVX2 one so that a graph is the same on
  // either processor. Lengths around every block size, batches of every
  // size up to two groups and a remainder.
  struct Level {
    const char* name;
    bool present;
    DotFn one;
    DotBatchFn batch;
  } levels[] = {
      {"plain", true, &dot_plain, &dot_batch_plain},
      {"avx2", cpu_has_avx2_fma(), &dot_wide_avx2, &dot_wide_batch_avx2},
      {"avx512", cpu_has_avx512f(), &dot_wide_avx512, &dot_wide_batch_avx512},
  };
  std::mt19937 rng(4242);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (size_t len : {0, 1, 7, 8, 9, 16, 31, 32, 33, 40, 63, 64, 65, 96, 127, 128, 129, 200}) {
    V a(len);
    for (auto& x : a) x = dist(rng);
    std::vector<V> bs(11, V(len));
    for (auto& b : bs)
      for (auto& x : b) x = dist(rng);
    std::vector<const float*> ptrs;
    for (const auto& b : bs) ptrs.push_back(b.data());
    for (const Level& l : levels) {
      if (!l.present) continue;
      for (size_t count = 0; count <= bs.size(); ++count) {
        std::vector<float> out(count, NAN);
        l.batch(a.data(), ptrs.data(), count, len, out.data());
        for (size_t i = 0; i < count; ++i)
          EXPECT_EQ(out[i], l.one(a, bs[i])) << l.name << " len " << len << " count " << count;
      }
    }
    if (cpu_has_avx512f()) {
      for (const auto& b : bs) EXPECT_EQ(dot_wide_avx512(a, b), dot_wide_avx2(a, b)) << len;
    }
  }
}
