// A set of 32-bit unsigned integers as a Roaring bitmap (CRoaring), with the
// portable serialization format and a reader that checks every structural
// rule of that format before CRoaring sees the bytes. CRoaring's own safe
// reader only bounds its reads; a damaged or hostile image could otherwise
// yield a bitmap whose containers break CRoaring's invariants.
//
// Portable format, as CRoaring documents it (all integers little-endian):
//   cookie u32: 12346 (no run containers), followed by the container count
//     as u32; or 12347 in the low 16 bits with (count - 1) in the high 16
//     bits, followed by ceil(count / 8) bytes of run flags (bit i set: the
//     i-th container is a run container);
//   per container: key u16 (the high 16 bits of its values), cardinality - 1
//     as u16;
//   offsets: per container the u32 byte offset of its data from the start of
//     the bitmap; absent when the cookie is 12347 and count < 4;
//   container data, in key order: a run container is a u16 run count and
//     (start u16, length - 1 u16) per run; otherwise a cardinality of at most
//     4096 is an array of that many u16 values, and a larger one a bitset of
//     1024 u64 words.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

struct roaring_bitmap_s;

namespace tolvane::inline text_index {

class RoaringBitmap {
 public:
  RoaringBitmap();
  ~RoaringBitmap();
  RoaringBitmap(const RoaringBitmap& other);
  RoaringBitmap& operator=(const RoaringBitmap& other);
  RoaringBitmap(RoaringBitmap&& other) noexcept;
  RoaringBitmap& operator=(RoaringBitmap&& other) noexcept;

  void add(uint32_t v);
  // Adds v to each bitmap of `maps` (one may come more than once). The
  // memory each add reads is asked for bitmap by bitmap, stage by stage,
  // before the adds, so that the cache misses of many cold bitmaps overlap
  // instead of following one another.
  static void add_to_each(std::span<RoaringBitmap* const> maps, uint32_t v);
  // Adds values[ends[i - 1], ends[i]) (from 0 for the first) to maps[i],
  // each range ascending and not empty, the memory asked for as above.
  static void add_many_to_each(std::span<RoaringBitmap* const> maps, std::span<const uint32_t> values,
                               std::span<const size_t> ends);
  // Adds many values at once; fastest when they are ascending.
  void add_many(std::span<const uint32_t> values);
  bool contains(uint32_t v) const;
  uint64_t cardinality() const;
  bool empty() const;
  // Whether every value of this is in `other`, and whether the two share one.
  bool is_subset_of(const RoaringBitmap& other) const;
  bool intersects(const RoaringBitmap& other) const;
  // this := this AND other.
  void intersect_with(const RoaringBitmap& other);
  // this := this OR other.
  void union_with(const RoaringBitmap& other);
  // this := this AND NOT other.
  void subtract(const RoaringBitmap& other);
  // Values in ascending order.
  std::vector<uint32_t> to_vector() const;
  // Compacts the containers (run encoding where it is smaller) and frees
  // spare capacity; call once a bitmap is complete.
  void optimize();
  bool operator==(const RoaringBitmap& other) const;

  // Appends the portable serialization.
  void write_portable(std::string& out) const;
  // Reads a bitmap that occupies exactly `bytes`. Fails with an I/O error
  // ("invalid Roaring bitmap: ...") when the bytes break any rule of the
  // format or leave bytes over.
  static Result<RoaringBitmap> read_portable(std::string_view bytes);

 private:
  explicit RoaringBitmap(roaring_bitmap_s* r) : r_(r) {}
  roaring_bitmap_s* r_;
};

// Checks that `bytes` start with a well-formed portable bitmap: a known
// cookie, a container count the bytes can hold, keys strictly ascending,
// array values strictly ascending and as many as declared, runs ordered,
// not overlapping and within 16 bits with the declared cardinality, bitset
// cardinality equal to its popcount, offsets that agree with the layout, and
// every part within the bytes. Returns the bitmap's byte length.
Result<size_t> check_portable_bitmap(std::string_view bytes);

}  // namespace tolvane::text_index
