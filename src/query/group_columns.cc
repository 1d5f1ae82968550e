// Grouped and aggregate rows read from the typed columns of declared members.
#include "query/group_columns.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "query/batch_read.h"
#include "query/result_set_rows.h"

namespace tolvane::inline query {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A group value or aggregated member read from a column.
bool plain_member(const Item& item) { return item.kind == Item::Kind::Field && item.keys.size() == 1; }

// The value held at place, as the record's member parses.
Json held_value(const TypedColumn& c, size_t place) {
  const double d = c.number[place];
  switch (c.kind[place]) {
    case TypedColumn::kText: return Json(c.text[place]);
    case TypedColumn::kReal: return Json(d);
    default: return d >= 0 ? Json(uint64_t(d)) : Json(int64_t(d));
  }
}

// Adds the value held at place (none for COUNT(*)) as AggAccum::push adds
// the record's member: a number in the form it is stored in, a string as a
// present value.
void push_held(AggAccum& acc, const TypedColumn* c, size_t place) {
  ++acc.rows;
  if (!c) return;
  switch (c->kind[place]) {
    case TypedColumn::kText: ++acc.present; break;
    case TypedColumn::kReal: acc.push_number(ExactNumber::of_double(c->number[place])); break;
    default: acc.push_number(ExactNumber::of_i64(int64_t(c->number[place]))); break;
  }
}

// The columns a select reads, all over the member list of one collection.
struct ReadColumns {
  const IdList* members = nullptr;
  std::vector<const TypedColumn*> all;  // each column once

  // The column of name (nullptr when it has none: every row is read from
  // its record).
  const TypedColumn* add(const CoreDB& db, uint64_t collection, const std::string& name) {
    const TypedColumn* c = db.typed_column(collection, name);
    if (!c) {
      usable = false;
      return nullptr;
    }
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    return c;
  }
  bool usable = true;
};

// Calls held(id, place) for each id whose value every column holds at its
// place, and record(id, bytes) with the stored record of each other id that
// has one, in the order of ids; the records are read in batches.
template <class Held, class Record>
void for_each_row(const CoreDB& db, std::span<const uint64_t> ids, const ReadColumns& cols,
                  Held&& held, Record&& record) {
  std::vector<uint32_t> places(ids.size(), kNone);
  const IdList* members = cols.members;
  const size_t n = members ? members->place_count() : 0;
  bool usable = cols.usable && members && !cols.all.empty() && n < kNone;
  for (const TypedColumn* c : cols.all) usable = usable && c->size() == n;
  if (usable) {
    // Ids mostly come in place order: the places after the last one are
    // looked at before the list's lookup.
    constexpr size_t kLook = 16;
    const uint64_t* at = cols.all.front()->ids.data();
    size_t cursor = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t id = ids[i];
      size_t place = kNone;
      for (size_t p = cursor, end = std::min(cursor + kLook, n); p < end; ++p) {
        if (at[p] == id) {
          place = p;
          break;
        }
      }
      if (place == kNone) {
        auto found = members->place(id);
        if (!found) continue;
        place = *found;
      }
      cursor = place + 1;
      bool all_held = true;
      for (const TypedColumn* c : cols.all) {
        all_held = all_held && c->kind[place] != TypedColumn::kOther && c->ids[place] == id;
      }
      if (all_held) places[i] = uint32_t(place);
    }
  }
  std::vector<uint64_t> record_ids;
  std::vector<size_t> record_at;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (places[i] != kNone) continue;
    record_ids.push_back(ids[i]);
    record_at.push_back(i);
  }
  size_t next = 0;
  auto held_to = [&](size_t end) {
    for (; next < end; ++next) {
      if (places[next] != kNone) held(ids[next], size_t(places[next]));
    }
  };
  size_t r = 0;
  for_each_stored_record(db, record_ids, [&](uint64_t id, const std::string_view* bytes) {
    held_to(record_at[r]);
    next = record_at[r++] + 1;
    if (bytes && !bytes->empty()) record(id, *bytes);
  });
  held_to(ids.size());
}

// A code for each distinct value of a column, in the order first met. Equal
// numbers share a code whatever their form (1 and 1.0 are one group), as
// they share their group key.
class ValueCodes {
 public:
  explicit ValueCodes(const TypedColumn& c) : c_(c) {}
  uint32_t code(size_t place) {
    if (c_.type == FieldType::Text) {
      return texts_.try_emplace(c_.text[place], uint32_t(texts_.size())).first->second;
    }
    return numbers_.try_emplace(c_.number[place], uint32_t(numbers_.size())).first->second;
  }

 private:
  const TypedColumn& c_;
  absl::flat_hash_map<std::string_view, uint32_t> texts_;
  absl::flat_hash_map<double, uint32_t> numbers_;
};

}  // namespace

bool column_items(const std::vector<Item>& group_items, const std::vector<const Item*>& aggs,
                  absl::FunctionRef<bool(const std::string&)> member) {
  for (const Item& g : group_items) {
    if (!plain_member(g) || !member(g.keys.front())) return false;
  }
  for (const Item* a : aggs) {
    if (!a) continue;
    if (a->agg == AggKind::CountStar) continue;
    if (a->agg == AggKind::CountDistinct || a->keys.size() != 1 || !member(a->keys.front())) {
      return false;
    }
  }
  return true;
}

void add_column_groups(const CoreDB& db, uint64_t collection, std::span<const uint64_t> ids,
                       const std::vector<Item>& group_items,
                       const std::vector<const Item*>& aggs, const RowMembers& members,
                       absl::FunctionRef<size_t(uint64_t, const Json&)> add,
                       absl::FunctionRef<std::vector<std::optional<AggAccum>>&(size_t)> accs) {
  ReadColumns cols;
  cols.members = db.collection_members(collection);
  std::vector<const TypedColumn*> key_cols, agg_cols(aggs.size(), nullptr);
  for (const Item& g : group_items) key_cols.push_back(cols.add(db, collection, g.keys.front()));
  for (size_t i = 0; i < aggs.size(); ++i) {
    if (aggs[i] && aggs[i]->agg != AggKind::CountStar) {
      agg_cols[i] = cols.add(db, collection, std::string(agg_member(*aggs[i])));
    }
  }
  std::vector<ValueCodes> codes;
  if (cols.usable) {
    for (const TypedColumn* c : key_cols) codes.emplace_back(*c);
  }
  // The group of each code (one key), or of each run of codes (several).
  std::vector<uint32_t> group_of_code;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> group_of_codes;
  std::vector<uint32_t> tuple(key_cols.size());
  auto held = [&](uint64_t id, size_t place) {
    uint32_t* group;
    if (codes.size() == 1) {
      const uint32_t code = codes.front().code(place);
      if (code >= group_of_code.size()) group_of_code.resize(code + 1, kNone);
      group = &group_of_code[code];
    } else {
      for (size_t k = 0; k < codes.size(); ++k) tuple[k] = codes[k].code(place);
      group = &group_of_codes.try_emplace(tuple, kNone).first->second;
    }
    if (*group == kNone) {
      // A new group, or one a record made: the caller's add keys it.
      Json row = Json::object();
      for (size_t k = 0; k < key_cols.size(); ++k) {
        row.set(group_items[k].keys.front(), held_value(*key_cols[k], place));
      }
      for (size_t i = 0; i < aggs.size(); ++i) {
        if (agg_cols[i]) row.set(std::string(agg_member(*aggs[i])), held_value(*agg_cols[i], place));
      }
      *group = uint32_t(add(id, row));
      return;
    }
    std::vector<std::optional<AggAccum>>& a = accs(*group);
    for (size_t i = 0; i < aggs.size(); ++i) {
      if (aggs[i]) push_held(*a[i], agg_cols[i], place);
    }
  };
  Json row = Json::object();
  for_each_row(db, ids, cols, held, [&](uint64_t id, std::string_view bytes) {
    members.read(db, bytes, row);
    add(id, row);
  });
}

void add_column_aggregates(const CoreDB& db, uint64_t collection, std::span<const uint64_t> ids,
                           const std::vector<const Item*>& aggs, const RowMembers& members,
                           std::vector<std::optional<AggAccum>>& accs) {
  ReadColumns cols;
  cols.members = db.collection_members(collection);
  std::vector<const TypedColumn*> agg_cols(aggs.size(), nullptr);
  for (size_t i = 0; i < aggs.size(); ++i) {
    if (aggs[i] && aggs[i]->agg != AggKind::CountStar) {
      agg_cols[i] = cols.add(db, collection, std::string(agg_member(*aggs[i])));
    }
  }
  Json row = Json::object();
  for_each_row(
      db, ids, cols,
      [&](uint64_t, size_t place) {
        for (size_t i = 0; i < aggs.size(); ++i) {
          if (aggs[i]) push_held(*accs[i], agg_cols[i], place);
        }
      },
      [&](uint64_t, std::string_view bytes) {
        members.read(db, bytes, row);
        for (size_t i = 0; i < aggs.size(); ++i) {
          if (aggs[i]) accs[i]->push(row);
        }
      });
}

}  // namespace tolvane::query
