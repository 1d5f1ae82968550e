#include "core/id_list.h"

#include <algorithm>

namespace tolvane::inline core {

size_t IdList::find(uint64_t id) const {
  if (pos_) {
    auto it = pos_->find(id);
    return it == pos_->end() ? kNone : it->second;
  }
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id && !is_dead(i)) return i;
  }
  return kNone;
}

bool IdList::push_back(uint64_t id) {
  if (pos_) {
    if (!pos_->try_emplace(id, uint32_t(ids_.size())).second) return false;
  } else if (find(id) != kNone) {
    return false;
  }
  ids_.push_back(id);
  stamp_ = fresh_stamp();
  if (dead_count_ != 0) dead_.push_back(0);
  ++live_;
  if (!pos_ && ids_.size() > kIndexAt) reindex();
  return true;
}

bool IdList::erase(uint64_t id) {
  size_t i;
  if (pos_) {
    auto it = pos_->find(id);
    if (it == pos_->end()) return false;
    i = it->second;
    pos_->erase(it);
  } else {
    i = find(id);
    if (i == kNone) return false;
  }
  if (dead_count_ == 0) dead_.assign(ids_.size(), 0);
  dead_[i] = 1;
  stamp_ = fresh_stamp();
  ++dead_count_;
  --live_;
  if (dead_count_ > live_) compact();
  return true;
}

void IdList::clear() {
  stamp_ = fresh_stamp();
  ids_.clear();
  dead_.clear();
  pos_.reset();
  live_ = 0;
  dead_count_ = 0;
}

void IdList::reserve(size_t more) {
  // Growth stays geometric: room asked for batch after batch must not
  // reallocate (or rehash) the whole list each time.
  const size_t total = std::max(ids_.size() + more, 2 * ids_.size());
  if (ids_.size() + more > ids_.capacity()) ids_.reserve(total);
  if (dead_count_ != 0 && ids_.size() + more > dead_.capacity()) dead_.reserve(total);
  if (ids_.size() + more <= kIndexAt) return;
  if (!pos_) {
    reindex_into(total);
  } else if (pos_->size() + more > pos_->capacity() * 7 / 8) {
    pos_->reserve(total);
  }
}

std::vector<uint64_t> IdList::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(live_);
  for (uint64_t id : *this) out.push_back(id);
  return out;
}

void IdList::shrink_to_fit() {
  if (dead_count_ != 0) compact();
  ids_.shrink_to_fit();
  dead_.shrink_to_fit();
  if (pos_) pos_->rehash(0);
}

void IdList::compact() {
  stamp_ = fresh_stamp();
  size_t w = 0;
  for (size_t r = 0; r < ids_.size(); ++r) {
    if (!is_dead(r)) ids_[w++] = ids_[r];
  }
  ids_.resize(w);
  dead_.clear();
  dead_count_ = 0;
  if (ids_.capacity() > 4 * (w + kIndexAt)) {
    ids_.shrink_to_fit();
    dead_.shrink_to_fit();
  }
  reindex();
}

void IdList::reindex() {
  if (ids_.size() <= kIndexAt) {
    pos_.reset();
    return;
  }
  reindex_into(ids_.size());
}

void IdList::reindex_into(size_t capacity) {
  if (!pos_) pos_ = std::make_unique<absl::flat_hash_map<uint64_t, uint32_t>>();
  pos_->clear();
  pos_->reserve(capacity);
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (!is_dead(i)) pos_->emplace(ids_[i], uint32_t(i));
  }
}

}  // namespace tolvane::core
