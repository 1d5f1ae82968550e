// Grouped and aggregate rows read from the typed columns of declared members.
#include "query/group_columns.h"

#include <algorithm>
#include <cmath>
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

// push_held_run for a column whose numbers are all integers (plain, or of
// 2^53 for a fold whose extremes are not read): the integer sum and the
// extremes in lanes; the sum of doubles, which adds the
// same integers in the same order, is the integer sum itself while every
// partial sum stays exact (below 2^53), and is added in order otherwise.
// `at(j)` gives the place of the j-th row.
template <class At>
void fold_integers(NumberFold& f, const double* num, At at, size_t k) {
  __int128 run = 0;
  double lo[4], hi[4];
  std::fill(lo, lo + 4, std::numeric_limits<double>::infinity());
  std::fill(hi, hi + 4, -std::numeric_limits<double>::infinity());
  size_t j = 0;
  for (; j + 4 <= k; j += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double d = num[at(j + l)];
      run += int64_t(d);
      lo[l] = std::min(lo[l], d);
      hi[l] = std::max(hi[l], d);
    }
  }
  for (; j < k; ++j) {
    const double d = num[at(j)];
    run += int64_t(d);
    lo[0] = std::min(lo[0], d);
    hi[0] = std::max(hi[0], d);
  }
  const double run_lo = *std::min_element(lo, lo + 4), run_hi = *std::max_element(hi, hi + 4);
  // Each partial sum lies within |sum| + k * max |value|; below 2^52 (a
  // margin for the rounding of this bound) every addition is exact.
  constexpr double kExact = 0x1p52;
  const double bound = std::fabs(f.sum) + double(k) * std::max(-run_lo, run_hi);
  if (f.all_integers && f.sum == double(f.int_sum) && bound < kExact) {
    f.sum = double(f.int_sum + run);
  } else {
    double sum = f.sum;
    for (j = 0; j < k; ++j) sum += num[at(j)];
    f.sum = sum;
  }
  f.int_sum += run;
  f.count += k;
  f.plain_min = f.any_plain ? std::min(f.plain_min, run_lo) : run_lo;
  f.plain_max = f.any_plain ? std::max(f.plain_max, run_hi) : run_hi;
  f.any_plain = true;
}

// push_held_run for a column whose numbers are all plain, some doubles (or
// any numbers, for a fold whose extremes are not read): the sum of doubles
// in order, the integer sum of the integers, the extremes.
template <class At>
void fold_plain(NumberFold& f, const uint8_t* kind, const double* num, At at, size_t k) {
  double sum = f.sum;
  __int128 run = 0;
  bool all_integers = true;
  double lo = f.any_plain ? f.plain_min : std::numeric_limits<double>::infinity();
  double hi = f.any_plain ? f.plain_max : -std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < k; ++j) {
    const size_t p = at(j);
    const double d = num[p];
    const bool integer = kind[p] == TypedColumn::kInteger;
    sum += d;
    run += integer ? int64_t(d) : 0;
    all_integers = all_integers && integer;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  f.sum = sum;
  f.int_sum += run;
  f.all_integers = f.all_integers && all_integers;
  f.count += k;
  f.plain_min = lo;
  f.plain_max = hi;
  f.any_plain = true;
}

// Adds the values held at the places at(0) .. at(k - 1) (every row's value
// held) as push_held adds them one by one, in the order given (which keeps
// the sum of doubles as the row-by-row fold takes it). A column holding
// only strings, or a COUNT, counts them; a SUM or AVG, or a column whose
// numbers are all plain (an integer below 2^53, a double with a fraction),
// folds them in a tight loop; otherwise each plain run is folded so and
// any other number goes through push_held in its turn.
template <class At>
void push_held_run(AggAccum& acc, const TypedColumn* c, At at, size_t k) {
  acc.rows += k;
  if (!c || k == 0) return;
  // Held values are strings, or COUNT reads no more than their number.
  if (c->type == FieldType::Text || acc.func == "COUNT") {
    acc.present += k;
    return;
  }
  const uint8_t* kind = c->kind.data();
  const double* num = c->number.data();
  NumberFold& f = acc.numbers;
  const TypedColumn::NumberForms forms = c->number_forms();
  // Without extremes (SUM, AVG) the plain folds add any held number as
  // push_held does (a whole double as a double, an integer of 2^53 as an
  // integer): they would differ in the extremes only.
  if (!forms.unplain || !acc.extremes) {
    acc.present += k;
    if (forms.doubles) {
      fold_plain(f, kind, num, at, k);
    } else {
      fold_integers(f, num, at, k);
    }
    return;
  }
  acc.rows -= k;
  size_t i = 0;
  while (i < k) {
    size_t j = i;
    while (j < k) {
      const size_t p = at(j);
      if (kind[p] != (NumberFold::is_whole(num[p]) ? TypedColumn::kInteger : TypedColumn::kReal)) {
        break;
      }
      ++j;
    }
    if (j > i) {
      fold_plain(f, kind, num, [&at, i](size_t r) { return at(i + r); }, j - i);
      acc.rows += j - i;
      acc.present += j - i;
    }
    if (j == k) return;
    push_held(acc, c, at(j));
    i = j + 1;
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

// The ids of a run that a select reads from its columns, and the rows of
// the others read from their records.
struct RowChunk {
  std::span<const uint64_t> ids;
  // By id: its place when every column holds its value there, else kNone.
  std::span<const uint32_t> places;
  // By id read from its record: the members' row, when it has a record.
  std::span<Json> rows;
  std::span<const uint8_t> read;
  // Not kNone: every column holds every row's value, the i-th row's at
  // place dense + i (places, rows and read are then empty).
  uint32_t dense = kNone;
};

// Whether every column holds its value at place, over the id there.
bool all_held(const ReadColumns& cols, size_t place) {
  for (const TypedColumn* c : cols.all) {
    if (c->kind[place] == TypedColumn::kOther) return false;
  }
  return true;
}

// Whether the columns of cols may be read: each current over the list.
bool columns_usable(const ReadColumns& cols) {
  const IdList* list = cols.members;
  const size_t n = list ? list->place_count() : 0;
  bool usable = cols.usable && list && !cols.all.empty() && n < kNone;
  for (const TypedColumn* c : cols.all) usable = usable && c->size() == n;
  return usable;
}

// What a run of ids needs besides its ids and places: the rows of the ids
// read from their records.
struct ChunkRecords {
  std::vector<Json> rows;
  std::vector<uint8_t> read;
  std::vector<uint64_t> record_ids;
  std::vector<uint32_t> record_at;

  // Reads the records of the ids whose place is kNone, then calls f(chunk).
  template <class F>
  void emit(const CoreDB& db, std::span<const uint64_t> ids, std::span<const uint32_t> places,
            const RowMembers& members, F& f) {
    const size_t k = ids.size();
    record_ids.clear();
    record_at.clear();
    for (size_t i = 0; i < k; ++i) {
      if (places[i] != kNone) continue;
      record_ids.push_back(ids[i]);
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
    f(RowChunk{ids, places, std::span<Json>(rows).first(k), read});
  }
};

// Calls f(chunk) for each run of ids in order, runs of kBatchReadChunk;
// `members` reads a record's row, the records of a run read in a batch.
template <class F>
void for_each_chunk(const CoreDB& db, std::span<const uint64_t> ids, const ReadColumns& cols,
                    const RowMembers& members, F&& f) {
  std::vector<uint32_t> places(ids.size(), kNone);
  const IdList* list = cols.members;
  if (columns_usable(cols)) {
    // Ids mostly come in place order: the places after the last one are
    // looked at before the list's lookup. Every column is current over the
    // same list, so the first one's ids stand for all.
    constexpr size_t kLook = 64;
    const size_t n = list->place_count();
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
      if (all_held(cols, place)) places[i] = uint32_t(place);
    }
  }
  ChunkRecords records;
  for (size_t from = 0; from < ids.size(); from += kBatchReadChunk) {
    const size_t k = std::min(kBatchReadChunk, ids.size() - from);
    records.emit(db, ids.subspan(from, k), std::span<const uint32_t>(places).subspan(from, k),
                 members, f);
  }
}

// for_each_chunk over every member of the list in its order (the ids a
// lone Collection step selects), from the list's places without looking
// each id up.
template <class F>
void for_each_member_chunk(const CoreDB& db, const ReadColumns& cols, const RowMembers& members,
                           F&& f) {
  const IdList* list = cols.members;
  if (!list) return;
  const bool usable = columns_usable(cols);
  const uint64_t* at = usable ? cols.all.front()->ids.data() : nullptr;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> places;
  ids.reserve(kBatchReadChunk);
  places.reserve(kBatchReadChunk);
  ChunkRecords records;
  auto flush = [&] {
    if (ids.empty()) return;
    records.emit(db, ids, places, members, f);
    ids.clear();
    places.clear();
  };
  if (!usable || list->contains(0)) {
    list->for_each_with_place([&](size_t place, uint64_t id) {
      const bool held = usable && at[place] == id && all_held(cols, place);
      ids.push_back(id);
      places.push_back(held ? uint32_t(place) : kNone);
      if (ids.size() == kBatchReadChunk) flush();
    });
    flush();
    return;
  }
  // The columns are current over the list and 0 is no member: the live
  // places are those whose column id is not 0, and each holds that id.
  const size_t n = list->place_count();
  std::vector<uint8_t> held(kBatchReadChunk);
  for (size_t from = 0; from < n; from += kBatchReadChunk) {
    const size_t k = std::min(kBatchReadChunk, n - from);
    // Through a pointer, so that no byte store is taken to change a vector.
    uint8_t* h = held.data();
    std::fill(h, h + k, uint8_t(1));
    for (const TypedColumn* c : cols.all) {
      const uint8_t* kind = c->kind.data() + from;
      for (size_t i = 0; i < k; ++i) h[i] &= kind[i] != TypedColumn::kOther;
    }
    // A dead place is kOther in every column: a held place is live.
    uint8_t missing = 0;
    for (size_t i = 0; i < k; ++i) missing |= h[i] ^ 1;
    if (!missing) {
      // Every place live and held: the column's ids are the rows' ids.
      f(RowChunk{std::span<const uint64_t>(at + from, k), {}, {}, {}, uint32_t(from)});
      continue;
    }
    ids.resize(k);
    places.resize(k);
    size_t w = 0;
    for (size_t i = 0; i < k; ++i) {
      const uint64_t id = at[from + i];
      ids[w] = id;
      places[w] = held[i] ? uint32_t(from + i) : kNone;
      w += id != 0;
    }
    ids.resize(w);
    places.resize(w);
    flush();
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

void add_column_groups(const CoreDB& db, uint64_t collection, const std::vector<uint64_t>* ids,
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
  auto visit = [&](const RowChunk& c) {
    if (c.dense != kNone) {
      for (size_t i = 0; i < c.ids.size(); ++i) held(c.ids[i], c.dense + i);
      return;
    }
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (c.places[i] != kNone) {
        held(c.ids[i], c.places[i]);
      } else if (c.read[i]) {
        add(c.ids[i], c.rows[i]);
      }
    }
  };
  if (ids) {
    for_each_chunk(db, *ids, cols, members, visit);
  } else {
    for_each_member_chunk(db, cols, members, visit);
  }
}

bool selects_every_member(const StepList& steps) {
  if (steps.empty() || steps[0].kind != StepKind::Collection) return false;
  return std::all_of(steps.begin() + 1, steps.end(), [](const Step& s) {
    switch (s.kind) {
      case StepKind::Select:
      case StepKind::GroupBy:
      case StepKind::Having:
      case StepKind::Distinct:
      case StepKind::Skip:
      case StepKind::Take: return true;
      default: return false;
    }
  });
}

void add_column_aggregates(const CoreDB& db, uint64_t collection,
                           const std::vector<uint64_t>* ids, const std::vector<const Item*>& aggs,
                           const RowMembers& members, std::vector<std::optional<AggAccum>>& accs) {
  ReadColumns cols;
  cols.members = db.collection_members(collection);
  std::vector<const TypedColumn*> agg_cols(aggs.size(), nullptr);
  for (size_t i = 0; i < aggs.size(); ++i) {
    if (aggs[i] && aggs[i]->agg != AggKind::CountStar) {
      agg_cols[i] = cols.add(db, collection, std::string(agg_member(*aggs[i])));
    }
  }
  // Aggregate by aggregate over each run, each in the order of the ids:
  // the rows the columns hold in runs between the rows read from records.
  auto fold = [&](const RowChunk& c) {
    for (size_t a = 0; a < aggs.size(); ++a) {
      if (!aggs[a]) continue;
      AggAccum& acc = *accs[a];
      const TypedColumn* col = agg_cols[a];
      if (c.dense != kNone) {
        const size_t from = c.dense;
        push_held_run(acc, col, [from](size_t r) { return from + r; }, c.ids.size());
        continue;
      }
      for (size_t i = 0; i < c.ids.size();) {
        size_t j = i;
        while (j < c.ids.size() && c.places[j] != kNone) ++j;
        const uint32_t* run = c.places.data() + i;
        push_held_run(acc, col, [run](size_t r) { return size_t(run[r]); }, j - i);
        if (j < c.ids.size() && c.read[j]) acc.push(c.rows[j]);
        i = j + 1;
      }
    }
  };
  if (ids) {
    for_each_chunk(db, *ids, cols, members, fold);
  } else {
    for_each_member_chunk(db, cols, members, fold);
  }
}

}  // namespace tolvane::query
