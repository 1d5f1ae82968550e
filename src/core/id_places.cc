#include "core/id_places.h"

#include <cstring>

#include "util/huge_page_allocator.h"

namespace tolvane::inline core {

namespace {

// A table of 2 MiB or more sits on huge pages (lookups land at random all
// over it), which come zeroed from the kernel: only a smaller one is cleared.
uint32_t* zeroed_slots(size_t n) {
  uint32_t* p = HugePageAllocator<uint32_t>().allocate(n);
  if (n * sizeof(uint32_t) < kHugePage) std::memset(p, 0, n * sizeof(uint32_t));
  return p;
}

// The least power of two at 32 or more whose 3/4 holds `room` places.
unsigned bits_for(size_t room) {
  unsigned bits = 5;
  while (bits < 32 && (size_t(1) << bits) / 4 * 3 < room) ++bits;
  return bits;
}

}  // namespace

IdPlaces::IdPlaces(const uint64_t* ids, const uint8_t* dead, size_t count, size_t room)
    : bits_(bits_for(room < count ? count : room)) {
  slots_ = zeroed_slots(capacity());
  const uint32_t low = low_mask();
  const size_t mask = capacity() - 1;
  // Slots lie at random in a large table: the slot of an id a few ahead is
  // asked for while this one is filed.
  constexpr size_t kAhead = 16;
  for (size_t at = 0; at < count; ++at) {
    if (at + kAhead < count) __builtin_prefetch(slots_ + (mix(ids[at + kAhead]) & mask), 1);
    if (dead && dead[at] != 0) continue;
    // The live ids are distinct: each goes to the first empty slot.
    const uint64_t h = mix(ids[at]);
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = tag_of(h) | (uint32_t(at + 1) & low);
  }
}

IdPlaces::IdPlaces(const IdPlaces& o) : bits_(o.bits_) {
  if (o.slots_) {
    slots_ = HugePageAllocator<uint32_t>().allocate(capacity());
    std::memcpy(slots_, o.slots_, capacity() * sizeof(uint32_t));
  }
}

IdPlaces IdPlaces::empty_unready(size_t room) {
  IdPlaces t;
  t.bits_ = bits_for(room);
  const size_t bytes = t.capacity() * sizeof(uint32_t);
  if (bytes < kHugePage) {
    t.slots_ = zeroed_slots(t.capacity());
  } else {
    t.slots_ = static_cast<uint32_t*>(huge_page_alloc(bytes, false));
    refuse_huge_pages(t.slots_, bytes);
    t.unready_ = uint32_t(bytes / kReadyStep);
  }
  return t;
}

bool IdPlaces::ready_step() {
  if (unready_ == 0) return true;
  const size_t bytes = capacity() * sizeof(uint32_t);
  populate_pages(reinterpret_cast<char*>(slots_) + bytes - size_t(unready_) * kReadyStep,
                 kReadyStep);
  if (--unready_ != 0) return false;
  advise_huge_pages(slots_, bytes);
  return true;
}

void IdPlaces::release() {
  if (slots_) HugePageAllocator<uint32_t>().deallocate(slots_, capacity());
  slots_ = nullptr;
  bits_ = 0;
  unready_ = 0;
}

size_t IdPlaces::insert(uint64_t id, size_t at, const uint64_t* ids) {
  const uint64_t h = mix(id);
  const uint32_t low = low_mask(), tag = tag_of(h);
  const size_t mask = capacity() - 1;
  size_t reuse = kNone;  // the first erased slot on the way
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const uint32_t v = slots_[i];
    if (v == 0) break;
    if (v == kGone) {
      if (reuse == kNone) reuse = i;
    } else if ((v & ~low) == tag && ids[(v & low) - 1] == id) {
      return (v & low) - 1;
    }
  }
  slots_[reuse != kNone ? reuse : i] = tag | (uint32_t(at + 1) & low);
  return at;
}

size_t IdPlaces::erase(uint64_t id, const uint64_t* ids) {
  const size_t i = slot_of(id, ids);
  if (i == kNone) return kNone;
  const size_t place = (slots_[i] & low_mask()) - 1;
  slots_[i] = kGone;
  return place;
}

size_t IdPlaces::guess(uint64_t id) const {
  const size_t i = probe(id, [](size_t) { return true; });
  return i == kNone ? kNone : (slots_[i] & low_mask()) - 1;
}

}  // namespace tolvane::core
