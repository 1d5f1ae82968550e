#include "core/id_list.h"

#include <algorithm>

namespace tolvane::inline core {

IdList::IdList(const IdList& o) : meta_(o.meta_), word_(o.word_) {
  if (const Body* b = o.body()) {
    auto* copy = new Body{b->ids, b->dead, b->pos, b->next, b->moved, b->live, b->dead_count};
    word_ = reinterpret_cast<uintptr_t>(copy);
  }
}

void IdList::release() {
  delete body();
  word_ = 0;
}

IdList::Body& IdList::box() {
  auto* b = new Body();
  if (state() == State::One) {
    b->ids.push_back(word_);
    b->live = 1;
  }
  word_ = reinterpret_cast<uintptr_t>(b);
  set(State::Boxed);
  return *b;
}

void IdList::prefetch(uint64_t id) const {
  if (const Body* b = body(); b && b->pos) b->pos.prefetch(id);
}

// The table's slot is near by now (after prefetch): its unconfirmed place
// names the id a lookup confirms against and the mark an erase writes.
void IdList::prefetch_erase(uint64_t id) const {
  const Body* b = body();
  if (!b || !b->pos) return;
  if (size_t i = b->pos.guess(id); i != kNone && i < b->ids.size()) {
    __builtin_prefetch(b->ids.data() + i);
    if (b->dead_count != 0) __builtin_prefetch(b->dead.data() + i, 1);
  }
}

size_t IdList::find(uint64_t id) const {
  const Body* b = body();
  if (b && b->pos) return b->pos.find(id, b->ids.data());
  const Slots s = slots();
  for (size_t i = 0; i < s.count; ++i) {
    if (s.ids[i] == id && !s.dead_at(i)) return i;
  }
  return kNone;
}

bool IdList::push_back(uint64_t id) {
  switch (state()) {
    case State::Empty:
      word_ = id;
      set(State::One);
      return true;
    case State::One:
      if (word_ == id) return false;
      box();
      break;
    case State::Boxed: break;
  }
  Body& b = *body();
  const size_t at = b.ids.size();
  if (b.pos) {
    // The map grows before it is searched: the id goes in at once when new.
    // (The larger map takes over long before this; a full map is rebuilt.)
    if (!b.pos.fits(at + 1)) reindex_into(b, at + 1);
    if (b.pos.insert(id, at, b.ids.data()) != at) return false;
  } else if (find(id) != kNone) {
    return false;
  }
  b.ids.push_back(id);
  touch();
  if (b.dead_count != 0) b.dead.push_back(0);
  ++b.live;
  if (!b.pos && b.ids.size() > kIndexAt) {
    reindex(b);
  } else if (b.pos) {
    grow_map_step(b);
  }
  return true;
}

void IdList::grow_map_step(Body& b) {
  const size_t count = b.ids.size();
  if (!b.next) {
    if (2 * count <= b.pos.capacity()) return;
    // Twice the room of pos: the larger map's load starts near 3/8.
    b.next = IdPlaces::empty_unready(2 * (b.pos.capacity() / 4 * 3));
    b.moved = 0;
  }
  // The larger map's memory is backed a step per append before any place
  // is filed into it: the places land all over it (IdPlaces::empty_unready).
  if (!b.next.ready() && !b.next.ready_step()) return;
  const size_t end = std::min(count, b.moved + kMoveStep);
  for (size_t p = b.moved; p < end; ++p) {
    if (b.dead_count == 0 || b.dead[p] == 0) b.next.insert(b.ids[p], p, b.ids.data());
  }
  b.moved = end;
  if (b.moved == count) {
    // The old map goes first: the two are never held beyond this point.
    b.pos = IdPlaces();
    b.pos = std::move(b.next);
    b.next = IdPlaces();
    b.moved = 0;
  }
}

void IdList::append_distinct(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  if (state() != State::Boxed && place_count() + ids.size() <= 1) {
    push_back(ids[0]);
    return;
  }
  Body& b = state() == State::Boxed ? *body() : box();
  b.ids.append(ids.data(), ids.size());
  if (b.dead_count != 0) b.dead.resize(b.ids.size(), 0);
  b.live += uint32_t(ids.size());
  touch();
  reindex(b);
}

bool IdList::erase(uint64_t id) {
  switch (state()) {
    case State::Empty: return false;
    case State::One:
      if (word_ != id) return false;
      word_ = 0;
      set(State::Empty);
      return true;
    case State::Boxed: break;
  }
  Body& b = *body();
  size_t i;
  if (b.pos) {
    i = b.pos.erase(id, b.ids.data());
    if (i == kNone) return false;
    if (i < b.moved) b.next.erase(id, b.ids.data());
  } else {
    i = find(id);
    if (i == kNone) return false;
  }
  touch();
  if (--b.live == 0) {
    release();
    set(State::Empty);
    return true;
  }
  if (b.dead_count == 0) b.dead.assign(b.ids.size(), 0);
  b.dead[i] = 1;
  ++b.dead_count;
  if (b.dead_count > b.live) compact(b);
  return true;
}

void IdList::clear() {
  release();
  set(State::Empty);
}

void IdList::reserve(size_t more) {
  const size_t have = place_count();
  if (more == 0 || (state() != State::Boxed && have + more <= 1)) return;
  Body& b = state() == State::Boxed ? *body() : box();
  // Growth stays geometric: room asked for batch after batch must not
  // reallocate (or rehash) the whole list each time.
  const size_t total = std::max(have + more, 2 * have);
  if (have + more > b.ids.capacity()) b.ids.reserve(total);
  if (b.dead_count != 0 && have + more > b.dead.capacity()) b.dead.reserve(total);
  if (have + more <= kIndexAt) return;
  if (!b.pos) {
    reindex_into(b, total);
  } else if (!b.pos.fits(have + more)) {
    reindex_into(b, total);
  }
}

std::vector<uint64_t> IdList::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(size());
  for (uint64_t id : *this) out.push_back(id);
  return out;
}

void IdList::shrink_to_fit() {
  Body* b = body();
  if (!b) return;
  if (b->dead_count != 0) {
    touch();
    compact(*b);
  }
  // Only a large spare part is given back: a list that is growing would
  // copy (and rehash) every id to grow again.
  if (b->ids.capacity() > 2 * b->ids.size() + kIndexAt) {
    b->ids.shrink_to_fit();
    b->dead.shrink_to_fit();
  }
  if (b->pos && b->ids.size() < b->pos.capacity() / 4) reindex(*b);
}

void IdList::compact(Body& b) {
  size_t w = 0;
  for (size_t r = 0; r < b.ids.size(); ++r) {
    if (b.dead[r] == 0) b.ids[w++] = b.ids[r];
  }
  b.ids.truncate(w);
  b.dead.clear();
  b.dead_count = 0;
  if (b.ids.capacity() > 4 * (w + kIndexAt)) {
    b.ids.shrink_to_fit();
    b.dead.shrink_to_fit();
  }
  reindex(b);
}

void IdList::reindex(Body& b) {
  if (b.ids.size() <= kIndexAt) {
    b.next = IdPlaces();
    b.moved = 0;
    b.pos = IdPlaces();
    return;
  }
  reindex_into(b, b.ids.size());
}

void IdList::reindex_into(Body& b, size_t room) {
  // The old tables go first: the two are never held at once.
  b.next = IdPlaces();
  b.moved = 0;
  b.pos = IdPlaces();
  b.pos = IdPlaces(b.ids.data(), b.dead_count != 0 ? b.dead.data() : nullptr, b.ids.size(), room);
}

}  // namespace tolvane::core
