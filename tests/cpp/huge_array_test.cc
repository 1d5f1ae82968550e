// HugeArray grows from the heap into huge-page mappings and between those
// (moving pages, not copying bytes) while keeping every element written,
// with new elements zero; copies and moves are independent values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "resident_memory.h"
#include "util/huge_array.h"

using namespace tolvane;

namespace {

uint64_t value_at(size_t i) { return i * 0x9E3779B97F4A7C15ull + 1; }

// How many lines of /proc/self/maps (mappings) overlap [p, p + bytes).
size_t mappings_over(const void* p, size_t bytes) {
  const auto lo = reinterpret_cast<uintptr_t>(p), hi = lo + bytes;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t n = 0;
  while (std::getline(maps, line)) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &a, &b) != 2) continue;
    if (a < hi && lo < b) ++n;
  }
  return n;
}

}  // namespace

TEST(HugeArray, GrowsKeepingWhatWasWrittenAndZeroBeyond) {
  HugeArray<uint64_t> a;
  // Across the heap's limit into a mapping of small pages, which grows,
  // then moves into a huge-page mapping, which grows in turn; each step
  // written before the next growth.
  const size_t steps[] = {1, 7, 1000, kMapAt / 8 - 1, kMapAt / 8 + 1, kMapAt / 4 + 3,
                          kHugePage / 8 - 3, kHugePage / 8 + 1, kHugePage / 4 + 5,
                          3 * kHugePage / 8, 2 * kHugePage, 5 * kHugePage / 2};
  size_t written = 0;
  for (size_t n : steps) {
    a.grow_zeroed(n);
    ASSERT_EQ(a.size(), n);
    for (size_t i = 0; i < written; ++i) ASSERT_EQ(a[i], value_at(i)) << "n " << n << " i " << i;
    for (size_t i = written; i < n; ++i) ASSERT_EQ(a[i], 0u) << "n " << n << " i " << i;
    for (size_t i = written; i < n; ++i) a[i] = value_at(i);
    written = n;
  }
  // Growing to fewer elements changes nothing.
  a.grow_zeroed(3);
  EXPECT_EQ(a.size(), written);
}

// A mapping grows whole: after growths from the heap through small pages
// into huge pages and on, the array is still one mapping, so the next
// growth can move it (a move cannot span two mappings, and it would copy).
TEST(HugeArray, StaysOneMappingAcrossGrowths) {
  HugeArray<uint64_t> a;
  for (size_t n = 1000; n <= 4 * kHugePage; n = n * 3 / 2) {
    a.grow_zeroed(n);
    a[n - 1] = value_at(n - 1);
    if (n * sizeof(uint64_t) >= kMapAt) {
      ASSERT_EQ(mappings_over(a.data(), a.capacity() * sizeof(uint64_t)), 1u) << n;
    }
  }
  for (size_t n = 1000; n <= 4 * kHugePage; n = n * 3 / 2) ASSERT_EQ(a[n - 1], value_at(n - 1)) << n;
}

TEST(HugeArray, CopiesAndMovesAreIndependent) {
  for (size_t n : {size_t(10), kMapAt / 4, kHugePage / 4}) {
    HugeArray<uint64_t> a;
    a.grow_zeroed(n);
    for (size_t i = 0; i < n; ++i) a[i] = value_at(i);
    HugeArray<uint64_t> b = a;
    b[0] = 42;
    b.grow_zeroed(2 * n + 1);
    EXPECT_EQ(a[0], value_at(0));
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(b[n - 1], value_at(n - 1));
    EXPECT_EQ(b[2 * n], 0u);
    HugeArray<uint64_t> c = std::move(b);
    EXPECT_EQ(c.size(), 2 * n + 1);
    EXPECT_EQ(c[0], 42u);
    EXPECT_EQ(b.size(), 0u);
    c = a;
    EXPECT_EQ(c.size(), n);
    EXPECT_EQ(c[n - 1], value_at(n - 1));
  }
}

// One element at a time, as a per-node array grows: every capacity from the
// heap through small-page mappings into huge-page ones keeps what was
// written; a truncated tail of a small-page mapping reads zero when grown.
TEST(HugeArray, PushedOneAtATimeAcrossEveryKindOfMemory) {
  HugeArray<uint32_t> a;
  const size_t n = 3 * kHugePage / 4 + 11;
  size_t checked_capacity = 0;
  for (size_t i = 0; i < n; ++i) {
    a.push_back(uint32_t(value_at(i)));
    if (a.capacity() != checked_capacity) {
      checked_capacity = a.capacity();
      for (size_t j = 0; j <= i; ++j) ASSERT_EQ(a[j], uint32_t(value_at(j))) << i << " " << j;
    }
    if (i == kMapAt / 2) {
      a.truncate(i - 100);
      a.grow_zeroed(i + 1);
      for (size_t j = i - 100; j <= i; ++j) ASSERT_EQ(a[j], 0u) << j;
      for (size_t j = i - 100; j <= i; ++j) a[j] = uint32_t(value_at(j));
    }
  }
  for (size_t j = 0; j < n; ++j) ASSERT_EQ(a[j], uint32_t(value_at(j))) << j;
}

TEST(HugeArray, AppendsTruncatesAndShrinksKeepingTheValuesAndZeroBeyond) {
  // Appends one at a time and in runs across the heap's limit and a move
  // of pages; a truncated tail reads zero when grown again; a shrunk array
  // keeps its values.
  HugeArray<uint64_t> a;
  std::vector<uint64_t> run(kHugePage / 16 + 3);
  for (size_t i = 0; i < run.size(); ++i) run[i] = value_at(1000000 + i);
  for (size_t i = 0; i < kHugePage / 8 - 1; ++i) a.push_back(value_at(i));
  a.append(run.data(), run.size());
  a.append(run.data(), 0);
  const size_t n = kHugePage / 8 - 1 + run.size();
  ASSERT_EQ(a.size(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(a[i], i < kHugePage / 8 - 1 ? value_at(i) : run[i - (kHugePage / 8 - 1)]) << i;
  }
  for (size_t keep : {n - 5, size_t(100), size_t(0)}) {
    SCOPED_TRACE(keep);
    HugeArray<uint64_t> b = a;
    b.truncate(keep);
    EXPECT_EQ(b.size(), keep);
    b.grow_zeroed(n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], i < keep ? a[i] : 0u) << i;
    b.truncate(keep);
    b.shrink_to_fit();
    EXPECT_EQ(b.capacity(), keep);
    for (size_t i = 0; i < keep; ++i) ASSERT_EQ(b[i], a[i]) << i;
    b.push_back(7);
    EXPECT_EQ(b[keep], 7u);
  }
}

// An array extended at its end a stride at a time, each new stride written
// at once (a graph's rows of links, one row per node added), takes its memory
// from the kernel a small page at a time: no extension makes the resident
// memory grow by a whole huge page, which the kernel would clear within that
// one call. Whatever was written stays, and each new stride reads zero.
TEST(HugeArray, ExtendedAtItsEndTakesMemoryALittleAtATime) {
  const int statm = open("/proc/self/statm", O_RDONLY);
  ASSERT_GE(statm, 0);
  constexpr size_t kStride = 32;  // 256 bytes
  HugeArray<uint64_t> a;
  size_t worst = 0, worst_at = 0;
  for (size_t row = 0; row * kStride * sizeof(uint64_t) < (size_t(48) << 20); ++row) {
    const size_t before = resident_bytes(statm);
    a.extend_zeroed((row + 1) * kStride);
    for (size_t k = 0; k < kStride; ++k) {
      ASSERT_EQ(a[row * kStride + k], 0u) << row;
      a[row * kStride + k] = value_at(row * kStride + k);
    }
    const size_t now = resident_bytes(statm);
    if (now > before && now - before > worst) {
      worst = now - before;
      worst_at = row;
    }
  }
  close(statm);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], value_at(i)) << i;
  EXPECT_LE(worst, size_t(256) << 10) << "at row " << worst_at;
}
