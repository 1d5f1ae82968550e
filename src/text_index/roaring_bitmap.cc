// Roaring bitmap wrapper over CRoaring, and the portable-format checker.
#include "text_index/roaring_bitmap.h"

#include <roaring/containers/containers.h>
#include <roaring/roaring.h>

#include <bit>
#include <cstdint>
#include <new>

#include "util/coding.h"

namespace tolvane::inline text_index {

namespace {

// Cookies and the offset threshold of the portable format.
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
// Run-cookie bitmaps with fewer containers than this carry no offset table; no-runs bitmaps always
// carry one, whatever their count.
constexpr size_t kNoOffsetThreshold = 4;
constexpr size_t kMaxContainers = 65536;
// A container with a cardinality up to this is stored as a sorted u16 array; above it, as a bitset
// of kBitsetBytes bytes (1024 u64 words, one bit per low 16-bit value).
constexpr uint32_t kMaxArrayCardinality = 4096;
constexpr size_t kBitsetBytes = 8192;

// Turns a null result from CRoaring's create or copy into std::bad_alloc, so r_ is never null
// except in a moved-from bitmap.
roaring_bitmap_s* checked(roaring_bitmap_t* r) {
  if (!r) throw std::bad_alloc();
  return r;
}

Error bad(const char* why) { return Error::io(std::string("invalid Roaring bitmap: ") + why); }

}  // namespace

RoaringBitmap::RoaringBitmap() : r_(checked(roaring_bitmap_create())) {}
// r_ is null only after a move, so the check keeps destroying a moved-from bitmap harmless.
RoaringBitmap::~RoaringBitmap() {
  if (r_) roaring_bitmap_free(r_);
}
RoaringBitmap::RoaringBitmap(const RoaringBitmap& other) : r_(checked(roaring_bitmap_copy(other.r_))) {}
// The copy is made before the old bitmap is freed, so if it throws bad_alloc this bitmap keeps its
// previous contents.
RoaringBitmap& RoaringBitmap::operator=(const RoaringBitmap& other) {
  if (this != &other) {
    roaring_bitmap_s* copy = checked(roaring_bitmap_copy(other.r_));
    if (r_) roaring_bitmap_free(r_);
    r_ = copy;
  }
  return *this;
}
// A moved-from bitmap holds no CRoaring object; it may only be destroyed or
// assigned to.
RoaringBitmap::RoaringBitmap(RoaringBitmap&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
RoaringBitmap& RoaringBitmap::operator=(RoaringBitmap&& other) noexcept {
  if (this != &other) {
    if (r_) roaring_bitmap_free(r_);
    r_ = other.r_;
    other.r_ = nullptr;
  }
  return *this;
}

namespace {

// Asks for the memory that adding the value first_value(i) to bitmap r(i)
// reads, for i < n, stage by stage: the bitmap, its last container's slot,
// that container, and the place in it where the value goes (appends, the
// common case, reach the last container). A stage reads only what the one
// before asked for, so the misses of many cold bitmaps overlap instead of
// following one another. Always inlined: on its own it only reads memory,
// and the compiler would drop the call as having no effect.
template <typename R, typename V>
[[gnu::always_inline]] inline void prefetch_tails(size_t n, R r, V first_value) {
  // SIZE_MAX marks a bitmap with no containers, whose later stages are skipped.
  auto last = [](const roaring_array_t& ra) { return ra.size > 0 ? size_t(ra.size - 1) : SIZE_MAX; };
  for (size_t m = 0; m < n; ++m) __builtin_prefetch(r(m));
  for (size_t m = 0; m < n; ++m) {
    const roaring_array_t& ra = r(m)->high_low_container;
    if (size_t i = last(ra); i != SIZE_MAX) {
      __builtin_prefetch(ra.keys + i);
      __builtin_prefetch(ra.containers + i);
      __builtin_prefetch(ra.typecodes + i);
    }
  }
  // The last container is the one the add reaches only when its key equals the value's high 16
  // bits; otherwise the add makes a new container and this one is not worth fetching.
  for (size_t m = 0; m < n; ++m) {
    const roaring_array_t& ra = r(m)->high_low_container;
    if (size_t i = last(ra); i != SIZE_MAX && ra.keys[i] == uint16_t(first_value(m) >> 16))
      __builtin_prefetch(ra.containers[i]);
  }
  for (size_t m = 0; m < n; ++m) {
    const roaring_array_t& ra = r(m)->high_low_container;
    const size_t i = last(ra);
    const uint32_t v = first_value(m);
    if (i == SIZE_MAX || ra.keys[i] != uint16_t(v >> 16)) continue;
    // An array append writes past its last value, so the tail is fetched. A bitset reads the
    // 64-bit word holding the low 16 bits: for a low part of 200, word 200 >> 6 = 3. Run
    // containers get no fourth stage.
    if (ra.typecodes[i] == ARRAY_CONTAINER_TYPE_CODE) {
      const auto* a = static_cast<const array_container_t*>(ra.containers[i]);
      if (a->cardinality > 0) __builtin_prefetch(a->array + (a->cardinality - 1));
    } else if (ra.typecodes[i] == BITSET_CONTAINER_TYPE_CODE) {
      __builtin_prefetch(static_cast<const bitset_container_t*>(ra.containers[i])->array + ((v & 0xFFFF) >> 6));
    }
  }
}

}  // namespace

// All prefetches are issued before any add, so the adds find their memory already on its way.
void RoaringBitmap::add_to_each(std::span<RoaringBitmap* const> maps, uint32_t v) {
  prefetch_tails(maps.size(), [&](size_t m) { return maps[m]->r_; }, [&](size_t) { return v; });
  for (RoaringBitmap* m : maps) roaring_bitmap_add(m->r_, v);
}

void RoaringBitmap::add_many_to_each(std::span<RoaringBitmap* const> maps, std::span<const uint32_t> values,
                                     std::span<const size_t> ends) {
  // Range m starts where range m - 1 ended, so ends must be nondecreasing and end at or before
  // values.size().
  auto begin = [&](size_t m) { return m == 0 ? size_t(0) : ends[m - 1]; };
  // The first value of each range picks the container to fetch, which is why every range must be
  // non-empty: values[begin(m)] is read unconditionally.
  prefetch_tails(maps.size(), [&](size_t m) { return maps[m]->r_; }, [&](size_t m) { return values[begin(m)]; });
  for (size_t m = 0; m < maps.size(); ++m) maps[m]->add_many(values.subspan(begin(m), ends[m] - begin(m)));
}

void RoaringBitmap::add(uint32_t v) { roaring_bitmap_add(r_, v); }
// An empty span never reaches CRoaring.
void RoaringBitmap::add_many(std::span<const uint32_t> values) {
  if (!values.empty()) roaring_bitmap_add_many(r_, values.size(), values.data());
}
bool RoaringBitmap::contains(uint32_t v) const { return roaring_bitmap_contains(r_, v); }
uint64_t RoaringBitmap::cardinality() const { return roaring_bitmap_get_cardinality(r_); }
bool RoaringBitmap::empty() const { return roaring_bitmap_is_empty(r_); }
bool RoaringBitmap::is_subset_of(const RoaringBitmap& other) const { return roaring_bitmap_is_subset(r_, other.r_); }
bool RoaringBitmap::intersects(const RoaringBitmap& other) const { return roaring_bitmap_intersect(r_, other.r_); }
void RoaringBitmap::intersect_with(const RoaringBitmap& other) { roaring_bitmap_and_inplace(r_, other.r_); }
void RoaringBitmap::union_with(const RoaringBitmap& other) { roaring_bitmap_or_inplace(r_, other.r_); }
void RoaringBitmap::subtract(const RoaringBitmap& other) { roaring_bitmap_andnot_inplace(r_, other.r_); }
std::vector<uint32_t> RoaringBitmap::to_vector() const {
  // The vector is sized from the cardinality, so the array write fills it exactly.
  std::vector<uint32_t> out(static_cast<size_t>(cardinality()));
  if (!out.empty()) roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}
void RoaringBitmap::optimize() {
  roaring_bitmap_run_optimize(r_);
  roaring_bitmap_shrink_to_fit(r_);
}
bool RoaringBitmap::operator==(const RoaringBitmap& other) const { return roaring_bitmap_equals(r_, other.r_); }

// The size bound is reserved past whatever out already holds, then out is cut back to the bytes
// actually written, so earlier contents stay intact.
void RoaringBitmap::write_portable(std::string& out) const {
  size_t at = out.size();
  out.resize(at + roaring_bitmap_portable_size_in_bytes(r_));
  size_t n = roaring_bitmap_portable_serialize(r_, out.data() + at);
  out.resize(at + n);
}

Result<RoaringBitmap> RoaringBitmap::read_portable(std::string_view bytes) {
  auto size = check_portable_bitmap(bytes);
  if (!size) return size.error();
  // A bitmap followed by extra bytes is refused here, even though check_portable_bitmap accepts it
  // and reports the shorter length.
  if (*size != bytes.size()) return bad("bytes left over after the bitmap");
  // CRoaring's bounded reader still runs after the structural check, and the private constructor
  // takes ownership of the object it returns.
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  if (!r) return bad("refused by the reader");
  return RoaringBitmap(r);
}

Result<size_t> check_portable_bitmap(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // pos stays at or below n at every step, so each n - pos below cannot wrap.
  if (n < 4) return bad("shorter than its cookie");
  const uint32_t cookie = load_le32(p);
  size_t pos = 4;
  size_t count = 0;
  const unsigned char* run_flags = nullptr;
  if ((cookie & 0xFFFF) == kCookieRuns) {
    // The high 16 bits hold count - 1, so a run cookie gives 1 to 65536 containers and needs no
    // kMaxContainers test.
    count = (cookie >> 16) + 1;
    size_t flag_bytes = (count + 7) / 8;
    if (n - pos < flag_bytes) return bad("run flags past the end");
    run_flags = p + pos;
    pos += flag_bytes;
  } else if (cookie == kCookieNoRuns) {
    if (n - pos < 4) return bad("container count past the end");
    count = load_le32(p + pos);
    pos += 4;
    if (count > kMaxContainers) return bad("more containers than 16-bit keys");
  } else {
    return bad("unknown cookie");
  }
  // Dividing the remaining bytes instead of multiplying count keeps 4 * count from overflowing on
  // a huge declared count.
  if ((n - pos) / 4 < count) return bad("container headers past the end");
  const unsigned char* headers = p + pos;
  pos += 4 * count;
  const unsigned char* offsets = nullptr;
  if (!run_flags || count >= kNoOffsetThreshold) {
    if ((n - pos) / 4 < count) return bad("container offsets past the end");
    offsets = p + pos;
    pos += 4 * count;
  }
  int64_t prev_key = -1;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t key = load_le16(headers + 4 * i);
    const uint32_t card = uint32_t(load_le16(headers + 4 * i + 2)) + 1;
    if (int64_t(key) <= prev_key) return bad("container keys not strictly ascending");
    prev_key = key;
    // Offsets must point exactly at the next container's data. For example, a no-runs bitmap with
    // one two-value array has 4 + 4 cookie and count bytes, 4 header bytes and 4 offset bytes, so
    // its offset must be 16 and its length is 20.
    if (offsets && load_le32(offsets + 4 * i) != pos) return bad("container offset disagrees with the layout");
    const bool is_run = run_flags && ((run_flags[i / 8] >> (i % 8)) & 1);
    if (is_run) {
      if (n - pos < 2) return bad("run count past the end");
      const size_t runs = load_le16(p + pos);
      pos += 2;
      if ((n - pos) / 4 < runs) return bad("runs past the end");
      uint32_t total = 0;
      uint32_t next_free = 0;  // the smallest value the next run may start at
      for (size_t r = 0; r < runs; ++r) {
        const uint32_t start = load_le16(p + pos + 4 * r);
        const uint32_t len = load_le16(p + pos + 4 * r + 2);
        // A run may start right after the previous one ends (start == next_free) but not inside
        // it; runs are (start, length - 1) pairs.
        if (r > 0 && start < next_free) return bad("runs out of order or overlapping");
        // With start 65535, length - 1 of 0 passes, while 1 would reach 65536 and is refused.
        if (start + len > 0xFFFF) return bad("run past 16 bits");
        total += len + 1;
        next_free = start + len + 1;
      }
      // A declared run count of zero gives total 0, which never equals a cardinality of at least
      // 1.
      if (total != card) return bad("run lengths disagree with the cardinality");
      pos += 4 * runs;
    } else if (card <= kMaxArrayCardinality) {
      if ((n - pos) / 2 < card) return bad("array values past the end");
      for (uint32_t k = 1; k < card; ++k) {
        if (load_le16(p + pos + 2 * k) <= load_le16(p + pos + 2 * (k - 1))) return bad("array values not strictly ascending");
      }
      pos += 2 * size_t(card);
    } else {
      if (n - pos < kBitsetBytes) return bad("bitset past the end");
      uint64_t ones = 0;
      // Each bitset is 1024 little-endian words whose set bits must sum to the declared
      // cardinality.
      for (size_t w = 0; w < kBitsetBytes / 8; ++w) ones += uint64_t(std::popcount(load_le64(p + pos + 8 * w)));
      if (ones != card) return bad("bitset popcount disagrees with the cardinality");
      pos += kBitsetBytes;
    }
  }
  // The bytes the bitmap occupies; read_portable compares this with the input length.
  return pos;
}

}  // namespace tolvane::text_index
