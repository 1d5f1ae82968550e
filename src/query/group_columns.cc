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

// Adds the value held at place (none for COUNT(*)) as AggAccum::push adds
// the record's member: a number in the form it is stored in, a string as a
// present value. The fold takes a whole double below 2^53 for the integer
// and any other for itself: an integer the column holds below 2^53, and a
// double with a fraction, go to it as they stand.
void push_held(AggAccum& acc, const TypedColumn* c, size_t place) {
  ++acc.rows;
  if (!c) return;
  const double d = c->number[place];
  switch (c->kind[place]) {
    case TypedColumn::kText: ++acc.present; return;
    case TypedColumn::kInteger:
      if (NumberFold::is_whole(d)) break;
      acc.push_number(ExactNumber::of_i64(int64_t(d)));
      return;
    default:
      if (!NumberFold::is_whole(d)) break;
      acc.push_number(ExactNumber::of_double(d));
      return;
  }
  ++acc.present;
  acc.numbers.add_whole_or_double(d);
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

// The ids of a run that a select reads from its columns, and the rows of
// the others read from their records.
struct RowChunk {
  std::span<const uint64_t> ids;
  // By id: its place when every column holds its value there, else kNone.
  std::span<const uint32_t> places;
  // By id read from its record: the members' row, when it has a record.
  std::span<Json> rows;
  std::span<const uint8_t> read;
};

// Calls f(chunk) for each run of ids in order, runs of kBatchReadChunk;
// `members` reads a record's row, the records of a run read in a batch.
template <class F>
void for_each_chunk(const CoreDB& db, std::span<const uint64_t> ids, const ReadColumns& cols,
                    const RowMembers& members, F&& f) {
  std::vector<uint32_t> places(ids.size(), kNone);
  const IdList* list = cols.members;
  const size_t n = list ? list->place_count() : 0;
  bool usable = cols.usable && list && !cols.all.empty() && n < kNone;
  for (const TypedColumn* c : cols.all) usable = usable && c->size() == n;
  if (usable) {
    // Ids mostly come in place order: the places after the last one are
    // looked at before the list's lookup. Every column is current over the
    // same list, so the first one's ids stand for all.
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
        auto found = list->place(id);
        if (!found || at[*found] != id) continue;
        place = *found;
      }
      cursor = place + 1;
      bool all_held = true;
      for (const TypedColumn* c : cols.all) all_held = all_held && c->kind[place] != TypedColumn::kOther;
      if (all_held) places[i] = uint32_t(place);
    }
  }
  std::vector<Json> rows;
  std::vector<uint8_t> read;
  std::vector<uint64_t> record_ids;
  std::vector<uint32_t> record_at;
  for (size_t from = 0; from < ids.size(); from += kBatchReadChunk) {
    const size_t k = std::min(kBatchReadChunk, ids.size() - from);
    record_ids.clear();
    record_at.clear();
    for (size_t i = 0; i < k; ++i) {
      if (places[from + i] != kNone) continue;
      record_ids.push_back(ids[from + i]);
      record_at.push_back(uint32_t(i));
    }
    if (rows.size() < k) rows.resize(k, Json::object());
    read.assign(k, 0);
    size_t r = 0;
    for_each_stored_record(db, record_ids, [&](uint64_t, const std::string_view* bytes) {
      const uint32_t i = record_at[r++];
      if (!bytes || bytes->empty()) return;
      members.read(db, *bytes, rows[i]);
      read[i] = 1;
    });
    f(RowChunk{ids.subspan(from, k), std::span<const uint32_t>(places).subspan(from, k),
               std::span<Json>(rows).first(k), read});
  }
}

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
  // Equal values share a code, and so a group key.
  std::vector<const std::vector<uint32_t>*> codes;
  if (cols.usable) {
    for (const TypedColumn* c : key_cols) codes.push_back(&c->value_codes());
  }
  // The group of each code (one key), or of each run of codes (several).
  std::vector<uint32_t> group_of_code;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> group_of_codes;
  std::vector<uint32_t> tuple(key_cols.size());
  auto held = [&](uint64_t id, size_t place) {
    uint32_t* group;
    if (codes.size() == 1) {
      const uint32_t code = (*codes.front())[place];
      if (code >= group_of_code.size()) group_of_code.resize(code + 1, kNone);
      group = &group_of_code[code];
    } else {
      for (size_t k = 0; k < codes.size(); ++k) tuple[k] = (*codes[k])[place];
      group = &group_of_codes.try_emplace(tuple, kNone).first->second;
    }
    if (*group == kNone) {
      // A new group, or one a record made: the caller's add keys it.
      Json row = Json::object();
      for (size_t k = 0; k < key_cols.size(); ++k) {
        row.set(group_items[k].keys.front(), key_cols[k]->value(place));
      }
      for (size_t i = 0; i < aggs.size(); ++i) {
        if (agg_cols[i]) row.set(std::string(agg_member(*aggs[i])), agg_cols[i]->value(place));
      }
      *group = uint32_t(add(id, row));
      return;
    }
    std::vector<std::optional<AggAccum>>& a = accs(*group);
    for (size_t i = 0; i < aggs.size(); ++i) {
      if (aggs[i]) push_held(*a[i], agg_cols[i], place);
    }
  };
  for_each_chunk(db, ids, cols, members, [&](const RowChunk& c) {
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (c.places[i] != kNone) {
        held(c.ids[i], c.places[i]);
      } else if (c.read[i]) {
        add(c.ids[i], c.rows[i]);
      }
    }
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
  // Aggregate by aggregate over each run, each in the order of the ids,
  // into an accumulator of its own while it runs.
  for_each_chunk(db, ids, cols, members, [&](const RowChunk& c) {
    for (size_t a = 0; a < aggs.size(); ++a) {
      if (!aggs[a]) continue;
      AggAccum acc = std::move(*accs[a]);
      const TypedColumn* col = agg_cols[a];
      for (size_t i = 0; i < c.ids.size(); ++i) {
        if (c.places[i] != kNone) {
          push_held(acc, col, c.places[i]);
        } else if (c.read[i]) {
          acc.push(c.rows[i]);
        }
      }
      *accs[a] = std::move(acc);
    }
  });
}

}  // namespace tolvane::query
