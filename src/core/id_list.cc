#include "core/id_list.h"

#include <algorithm>

namespace tolvane::inline core {

IdList::IdList(const IdList& o) : meta_(o.meta_), word_(o.word_) {
  if (const Body* b = o.body()) {
    auto* copy = new Body{b->ids, b->dead, nullptr, b->live, b->dead_count};
    if (b->pos) copy->pos = std::make_unique<PosMap>(*b->pos);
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

// The map's own prefetch is inlined here rather than into each caller: GCC
// (12, with NDEBUG) finds that call free of effects once it is out of line
// and removes it, so a hint inlined only late into a caller was lost.
[[gnu::flatten]] void IdList::prefetch(uint64_t id) const {
  if (const Body* b = body(); b && b->pos) b->pos->prefetch(id);
}

void IdList::prefetch_erase(uint64_t id) const {
  const Body* b = body();
  if (!b || b->dead_count == 0) return;
  if (size_t i = find(id); i != kNone) __builtin_prefetch(b->dead.data() + i, 1);
}

size_t IdList::find(uint64_t id) const {
  const Body* b = body();
  if (b && b->pos) {
    auto it = b->pos->find(id);
    return it == b->pos->end() ? kNone : it->second;
  }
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
  if (b.pos) {
    if (!b.pos->try_emplace(id, uint32_t(b.ids.size())).second) return false;
  } else if (find(id) != kNone) {
    return false;
  }
  b.ids.push_back(id);
  touch();
  if (b.dead_count != 0) b.dead.push_back(0);
  ++b.live;
  if (!b.pos && b.ids.size() > kIndexAt) reindex(b);
  return true;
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
    auto it = b.pos->find(id);
    if (it == b.pos->end()) return false;
    i = it->second;
    b.pos->erase(it);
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
  } else if (b.pos->size() + more > b.pos->capacity() * 7 / 8) {
    b.pos->reserve(total);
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
  if (b->pos && b->pos->size() < b->pos->capacity() / 4) b->pos->rehash(0);
}

void IdList::compact(Body& b) {
  size_t w = 0;
  for (size_t r = 0; r < b.ids.size(); ++r) {
    if (b.dead[r] == 0) b.ids[w++] = b.ids[r];
  }
  b.ids.resize(w);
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
    b.pos.reset();
    return;
  }
  reindex_into(b, b.ids.size());
}

void IdList::reindex_into(Body& b, size_t capacity) {
  if (!b.pos) b.pos = std::make_unique<PosMap>();
  b.pos->clear();
  b.pos->reserve(capacity);
  for (size_t i = 0; i < b.ids.size(); ++i) {
    if (b.dead_count == 0 || b.dead[i] == 0) b.pos->emplace(b.ids[i], uint32_t(i));
  }
}

}  // namespace tolvane::core
