// IdPlaces: the membership index of a long IdList. An open-addressing table
// (linear probing) of places into the list's id array, hashed by id. A slot
// holds only the place, so the table takes 4 bytes a slot where (id, place)
// pairs would take 16; a probe confirms its candidate against the id array.
// The high bits a place leaves free carry a tag from the id's hash, so that
// a probe rarely reads the id array for a slot of another id.
//
// A slot is 0 when empty, kGone once its id was erased, and otherwise
// tag | (place + 1), with place + 1 in the low `bits_` bits. Erased slots
// stay until the owner rebuilds the table, which it does whenever its id
// array compacts: the slots in use never outnumber the array's places, so
// sizing the table by the place count (see fits) bounds the load to 3/4 and
// keeps every place + 1 below the low bits' all-ones (kGone's pattern).
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tolvane::inline core {

class IdPlaces {
 public:
  static constexpr size_t kNone = ~size_t(0);

  IdPlaces() = default;
  // A table of places [0, count) of ids (those with dead[i] != 0 left out;
  // dead may be null), with room for `room` >= count places. The live ids
  // must be distinct.
  IdPlaces(const uint64_t* ids, const uint8_t* dead, size_t count, size_t room);
  IdPlaces(const IdPlaces& o);
  IdPlaces& operator=(const IdPlaces& o) {
    if (this != &o) *this = IdPlaces(o);
    return *this;
  }
  IdPlaces(IdPlaces&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        bits_(std::exchange(o.bits_, 0)),
        unready_(std::exchange(o.unready_, 0)) {}
  IdPlaces& operator=(IdPlaces&& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(bits_, o.bits_);
    std::swap(unready_, o.unready_);
    return *this;
  }
  // Bytes of an unready table's memory backed per ready_step.
  static constexpr size_t kReadyStep = size_t(64) << 10;
  // An empty table with room for `room` places whose memory, from 2 MiB on,
  // is mapped without the huge-page advice and not backed yet: ready_step()
  // backs kReadyStep bytes of it at a time (small pages), and nothing may
  // be filed into it before ready(). Places filed at random into a fresh
  // advised table would each fault in a whole huge page, which the kernel
  // has to clear (or first find) within that one write. Once backed, the
  // table gets the advice, and the kernel merges its pages in the background.
  static IdPlaces empty_unready(size_t room);
  // Backs the next step of an unready table; whether it is ready now.
  bool ready_step();
  bool ready() const { return unready_ == 0; }
  ~IdPlaces() { release(); }

  explicit operator bool() const { return slots_ != nullptr; }
  size_t capacity() const { return bits_ != 0 ? size_t(1) << bits_ : 0; }
  // Whether places [0, count) fit the table's load limit.
  bool fits(size_t count) const { return count <= capacity() / 4 * 3; }

  // The place of id, kNone when absent; ids is the array the places index.
  size_t find(uint64_t id, const uint64_t* ids) const {
    const size_t i = slot_of(id, ids);
    return i == kNone ? kNone : (slots_[i] & low_mask()) - 1;
  }
  // Files id at place `at` unless it is in: returns its place, `at` when
  // filed. The caller keeps fits(at + 1).
  size_t insert(uint64_t id, size_t at, const uint64_t* ids);
  // Takes id out; its place, kNone when absent.
  size_t erase(uint64_t id, const uint64_t* ids);
  // Asks the memory for the slot a lookup of id starts at.
  void prefetch(uint64_t id) const {
    __builtin_prefetch(slots_ + (mix(id) & (capacity() - 1)));
  }
  // The place of the first slot from id's start whose tag matches, unconfirmed
  // (kNone when an empty slot comes first): a hint of where id sits.
  size_t guess(uint64_t id) const;

 private:
  static constexpr uint32_t kGone = ~uint32_t(0);

  static uint64_t mix(uint64_t id) {
    __extension__ using U128 = unsigned __int128;
    const U128 p = U128(id) * 0x9E3779B97F4A7C15ull;
    return uint64_t(p) ^ uint64_t(p >> 64);
  }
  uint32_t low_mask() const { return uint32_t((uint64_t(1) << bits_) - 1); }
  // The hash's bits 32 + bits_ and up (the slot index takes its low bits).
  uint32_t tag_of(uint64_t h) const { return uint32_t(h >> 32) & ~low_mask(); }
  // The first slot on id's probe path whose tag matches and whose place
  // `accept` takes; kNone when an empty slot comes first.
  template <class Accept>
  size_t probe(uint64_t id, Accept accept) const {
    const uint64_t h = mix(id);
    const uint32_t low = low_mask(), tag = tag_of(h);
    const size_t mask = capacity() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint32_t v = slots_[i];
      if (v == 0) return kNone;
      if (v != kGone && (v & ~low) == tag && accept((v & low) - 1)) return i;
    }
  }
  // The slot holding id, kNone when absent.
  size_t slot_of(uint64_t id, const uint64_t* ids) const {
    return probe(id, [&](size_t place) { return ids[place] == id; });
  }
  void release();

  uint32_t* slots_ = nullptr;
  uint32_t bits_ = 0;  // log2 of the capacity; 0 without a table
  uint32_t unready_ = 0;  // steps of its memory still to back (empty_unready)
};

}  // namespace tolvane::core
