/*
 * Keeps per-member value arrays for a collection's member list, indexed by place. get() builds a
 * column when none exists, its epoch is old or its type changed. Otherwise it resyncs places whose
 * id differs from the member list, then re-reads every node logged since the column last caught
 * up. note() feeds that shared log, and get() trims it to the lowest position any current column
 * has read. Each read_into() call bumps the column's change count, which makes the cached codes
 * and number forms be made again.
 */
#include "core/typed_column.h"

#include <algorithm>
#include <cmath>

#include <absl/strings/string_view.h>

#include "core/core_db.h"
#include "core/field_column.h"

namespace tolvane::inline core {

namespace {

// Notes kept before the log is dropped: an eighth of the nodes, at least this.
constexpr size_t kMinNotes = 1024;
// read_into caps integers at this magnitude so a double holds them exactly; number_forms uses it
// to test whole values.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

}  // namespace

// Integers are held as doubles and turned back here, exact under the 2^53 cap; the default arm
// serves kReal.
Json TypedColumn::value(size_t place) const {
  switch (kind[place]) {
    case kText: return Json(text[place]);
    case kInteger: return Json(int64_t(number[place]));
    default: return Json(number[place]);
  }
}

const std::vector<uint32_t>& TypedColumn::value_codes() const {
  if (codes_made_at == changes && codes.size() == size()) return codes;
  codes.assign(size(), kNoCode);
  if (type == FieldType::Text) {
    absl::flat_hash_map<absl::string_view, uint32_t> seen;
    for (size_t i = 0; i < size(); ++i) {
      if (kind[i] != kText) continue;
      const absl::string_view t(text[i].data(), text[i].size());
      codes[i] = seen.try_emplace(t, uint32_t(seen.size())).first->second;
    }
  } else {
    absl::flat_hash_map<double, uint32_t> seen;  // no -0.0 or NaN is held
    for (size_t i = 0; i < size(); ++i) {
      if (kind[i] == kOther) continue;
      // Codes follow first appearance by place: numbers 5, 2.5, 5.0 get 0, 1, 0. Since integers
      // are held as doubles too, 1 and 1.0 share a code.
      codes[i] = seen.try_emplace(number[i], uint32_t(seen.size())).first->second;
    }
  }
  codes_made_at = changes;
  return codes;
}

TypedColumn::NumberForms TypedColumn::number_forms() const {
  if (forms_made_at == changes) return forms;
  forms = {};
  for (size_t i = 0; i < size(); ++i) {
    const double d = number[i];
    // The magnitude test runs first, so the int64 conversion only sees values in range. 2^53 fails
    // it, so an integer of 2^53 is unplain, as is a real like 3.0, while 2.5 stays plain.
    const bool whole = std::fabs(d) < kExactLimit && double(int64_t(d)) == d;
    if (kind[i] == kReal) {
      forms.doubles = true;
      forms.unplain = forms.unplain || whole;
    } else if (kind[i] == kInteger) {
      forms.unplain = forms.unplain || !whole;
    }
  }
  forms_made_at = changes;
  return forms;
}

bool typed_column_type(FieldType type) {
  return type == FieldType::Integer || type == FieldType::Real || type == FieldType::Text;
}

void TypedColumns::note(uint64_t id, size_t nodes) {
  if (columns_.empty()) return;
  // Example: 20000 nodes allow 2500 notes, and 4000 nodes the floor of 1024.
  if (notes_.size() >= std::max(kMinNotes, nodes / 8)) {
    // Past the bound: every column is built again on its next use.
    base_ += notes_.size() + 1;
    notes_.clear();
    // base_ has moved past the dropped notes and this one, and the new epoch makes get() rebuild
    // each column instead of replaying them.
    ++epoch_;
    return;
  }
  notes_.push_back(id);
}

void TypedColumns::read_into(const CoreDB& db, std::string_view field, TypedColumn& c,
                             size_t place, uint64_t id, std::string& scratch) const {
  // The entry is reset to kOther before any read, so each early return leaves the row to the
  // record.
  ++c.changes;
  c.ids[place] = id;
  c.kind[place] = TypedColumn::kOther;
  c.number[place] = 0;
  if (!c.text[place].empty()) std::string().swap(c.text[place]);
  const NodeData* nd = id == 0 ? nullptr : db.node_data(id);
  if (!nd || nd->payload_len == 0) return;
  std::optional<std::string_view> bytes = db.stored_text(id, scratch);
  if (!bytes || !stored_record_is_object(*bytes)) return;
  std::optional<Json> v = db.extract_stored_field(*bytes, field);
  if (!v) return;
  if (c.type == FieldType::Text) {
    if (v->is_string()) {
      c.kind[place] = TypedColumn::kText;
      c.text[place] = v->str();
    }
    return;
  }
  double d;
  TypedColumn::Kind kind = TypedColumn::kInteger;
  if (v->is_u64()) {
    // 2^53 itself is kept, while 2^53 + 1 returns as kOther.
    if (v->as_u64() > uint64_t(kExactLimit)) return;
    d = double(v->as_u64());
  } else if (v->is_i64()) {
    if (v->as_i64() < -int64_t(kExactLimit)) return;
    d = double(v->as_i64());
  } else if (v->is_double()) {
    // -0.0 compares equal to 0 as a double but not in every order: the
    // record answers for it.
    d = v->as_double_raw();
    if (!std::isfinite(d) || (d == 0 && std::signbit(d))) return;
    // The kind follows the stored form, not the declared type.
    kind = TypedColumn::kReal;
  } else {
    return;
  }
  c.kind[place] = kind;
  c.number[place] = d;
}

void TypedColumns::build(const CoreDB& db, std::string_view field, TypedColumn& c,
                         const IdList& members) const {
  const size_t n = members.place_count();
  ++c.changes;
  c.ids.assign(n, 0);
  c.kind.assign(n, TypedColumn::kOther);
  c.number.assign(n, 0);
  c.text.assign(n, std::string());
  // In payload order, so that the reads sweep the store forward.
  std::vector<std::pair<uint64_t, std::pair<size_t, uint64_t>>> order;  // (offset, (place, id))
  order.reserve(members.size());
  members.for_each_with_place([&](size_t place, uint64_t id) {
    const NodeData* nd = db.node_data(id);
    // A member with no node data sorts first at offset 0.
    order.push_back({nd ? nd->payload_offset : 0, {place, id}});
  });
  std::sort(order.begin(), order.end());
  std::string scratch;
  for (const auto& [off, at] : order) read_into(db, field, c, at.first, at.second, scratch);
  c.members_stamp = members.stamp();
}

void TypedColumns::resync(const CoreDB& db, std::string_view field, TypedColumn& c,
                          const IdList& members) const {
  const size_t n = members.place_count();
  ++c.changes;
  // resize keeps the entries of surviving places, so unchanged ids are not read again.
  c.ids.resize(n, 0);
  c.kind.resize(n, TypedColumn::kOther);
  c.number.resize(n, 0);
  c.text.resize(n);
  std::string scratch;
  size_t next = 0;  // places before it that hold no live id are cleared
  auto clear_to = [&](size_t end) {
    for (; next < end; ++next) {
      if (c.ids[next] != 0) read_into(db, field, c, next, 0, scratch);
    }
  };
  members.for_each_with_place([&](size_t place, uint64_t id) {
    clear_to(place);
    // A rewrite under the same id is not seen here; the log replay in get() covers it. Example:
    // old ids 7, 8, 9 with members 7 at place 0 and 9 at place 2 clear only place 1.
    if (c.ids[place] != id) read_into(db, field, c, place, id, scratch);
    next = place + 1;
  });
  clear_to(n);
  c.members_stamp = members.stamp();
}

const TypedColumn& TypedColumns::get(const CoreDB& db, uint64_t collection,
                                     std::string_view field, FieldType type,
                                     const IdList& members) {
  const uint64_t end = base_ + notes_.size();
  auto key = std::make_pair(collection, std::string(field));
  auto it = columns_.find(key);
  TypedColumn* c = it == columns_.end() ? nullptr : it->second.get();
  if (!c || c->epoch != epoch_ || c->type != type) {
    if (!c) c = columns_.emplace(std::move(key), std::make_unique<TypedColumn>()).first->second.get();
    c->type = type;
    build(db, field, *c, members);
    c->epoch = epoch_;
    c->seen = end;
  } else {
    // resync runs first so that logged ids map onto places that match the member list.
    if (c->members_stamp != members.stamp()) resync(db, field, *c, members);
    if (c->seen < end) {
      std::string scratch;
      // seen is never below base_ here, because the trim below stops at the lowest seen of any
      // current-epoch column.
      for (uint64_t i = c->seen - base_; i < notes_.size(); ++i) {
        if (auto place = members.place(notes_[i])) {
          read_into(db, field, *c, *place, notes_[i], scratch);
        }
      }
      c->seen = end;
    }
  }
  // Drop what every current column has read.
  uint64_t low = end;
  for (const auto& [k, col] : columns_) {
    if (col->epoch == epoch_) low = std::min(low, col->seen);
  }
  // Example: base_ 10, five notes, current columns seen at 12 and 15: two notes go and base_
  // becomes 12. Columns of an older epoch are left out, as they rebuild.
  if (low > base_) {
    notes_.erase(notes_.begin(), notes_.begin() + ptrdiff_t(low - base_));
    base_ = low;
  }
  return *c;
}

}  // namespace tolvane::core
