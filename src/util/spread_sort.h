// spread_sort: sorts a vector whose elements carry a 64-bit key spread over
// its range (hash values, file offsets) faster than a comparison sort: one
// pass counts the elements per bucket of keys, one moves them into their
// buckets, and each bucket (a few elements when the keys are spread) is
// sorted on its own. Any key distribution gives the same order as std::sort
// with `less`; a skewed one only costs more.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolvane::inline util {

// Sorts `v` by `less`. `key(e)` must agree with it: less(a, b) implies
// key(a) <= key(b). T must be default-constructible and movable.
template <class T, class Key, class Less>
void spread_sort(std::vector<T>& v, Key&& key, Less&& less) {
  constexpr size_t kSmall = 4096;  // below this, a comparison sort is as quick
  const size_t n = v.size();
  if (n < kSmall) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const T& e : v) {
    const uint64_t k = key(e);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  // About four elements a bucket; buckets are key ranges of 2^shift keys.
  const size_t want = std::bit_ceil(n / 4);
  const uint64_t span = hi - lo;
  unsigned shift = 0;
  while ((span >> shift) >= want) ++shift;
  const size_t buckets = size_t(span >> shift) + 1;
  std::vector<uint32_t> start(buckets + 1, 0);
  for (const T& e : v) ++start[((key(e) - lo) >> shift) + 1];
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<T> out(n);
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (T& e : v) out[at[(key(e) - lo) >> shift]++] = std::move(e);
  }
  for (size_t b = 0; b < buckets; ++b) {
    if (start[b + 1] - start[b] > 1) {
      std::sort(out.begin() + start[b], out.begin() + start[b + 1], less);
    }
  }
  v = std::move(out);
}

}  // namespace tolvane::util
