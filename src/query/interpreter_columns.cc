// The Columns route of a filter run: the members of a table tested on the
// typed columns of the members it declares, by member place.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/interpreter_impl.h"
#include "scalar/cond_program.h"
#include "text_index/like.h"

namespace tolvane::inline query::interp {

namespace {

// Sets out[i] to whether the test holds on row i of the column, for the
// rows whose value the column holds (others are left to their records).
void column_leaf(const TypedColumn& c, const Step& s, std::vector<uint8_t>& out) {
  const size_t n = c.size();
  const double* num = c.number.data();
  const std::string* text = c.text.data();
  uint8_t* o = out.data();
  const bool numbers = c.type != FieldType::Text;
  auto fill = [&](bool v) { std::fill(out.begin(), out.end(), uint8_t(v)); };
  // Whether a listed constant equals the row's value.
  auto equal_any = [&](std::span<const Json> values, bool negate) {
    std::fill(out.begin(), out.end(), uint8_t(0));
    for (const Json& v : values) {
      if (numbers && v.is_number()) {
        const double x = v.number();
        for (size_t i = 0; i < n; ++i) o[i] |= num[i] == x;
      } else if (!numbers && v.is_string()) {
        const std::string& x = v.str();
        for (size_t i = 0; i < n; ++i) o[i] |= text[i] == x;
      }
    }
    if (negate) {
      for (size_t i = 0; i < n; ++i) o[i] ^= 1;
    }
  };
  auto range = [&](auto holds) {
    if (!numbers) return fill(false);
    for (size_t i = 0; i < n; ++i) o[i] = holds(num[i]);
  };
  const double x = s.x;
  switch (s.kind) {
    case StepKind::WhereEq: return equal_any(std::span<const Json>(&s.value, 1), false);
    case StepKind::WhereNeq: return equal_any(std::span<const Json>(&s.value, 1), true);
    case StepKind::WhereIn: return equal_any(s.values, false);
    case StepKind::WhereGt: return range([x](double d) { return d > x; });
    case StepKind::WhereLt: return range([x](double d) { return d < x; });
    case StepKind::WhereGte: return range([x](double d) { return d >= x; });
    case StepKind::WhereLte: return range([x](double d) { return d <= x; });
    case StepKind::WhereBetween: {
      const double lo = s.lo, hi = s.hi;
      return range([lo, hi](double d) { return lo <= d && d <= hi; });
    }
    case StepKind::Like: {
      if (numbers) return fill(false);
      const LikeMatcher m(s.text, s.flag);
      for (size_t i = 0; i < n; ++i) o[i] = c.kind[i] == TypedColumn::kText && m.matches(text[i]);
      return;
    }
    case StepKind::WhereIsNull: return fill(s.flag);  // a held value is never null
    default: return fill(false);  // ArrayContains: a scalar is no array
  }
}

// Calls f(place, id) for each live place of the member list, in order,
// from the ids the column read at each place (0 at a dead place) unless 0
// is itself a member.
template <class F>
void for_each_live(const IdList& members, const TypedColumn& c, F&& f) {
  if (members.contains(0)) {
    members.for_each_with_place(f);
    return;
  }
  const uint64_t* ids = c.ids.data();
  const size_t n = c.ids.size();
  for (size_t i = 0; i < n; ++i) {
    if (const uint64_t id = ids[i]; id != 0) f(i, id);
  }
}

}  // namespace

void column_tests(Frame& f, size_t pos, size_t run) {
  const bool unread = unread_before(f, pos);
  if (unread) f.unread_seed.reset();
  const IdList* members = f.collection ? f.db.collection_members(*f.collection) : nullptr;
  if (!members) {
    f.ws.clear();
    return;
  }
  const Step all = Step::where_or(
      {StepList(f.steps.begin() + ptrdiff_t(pos), f.steps.begin() + ptrdiff_t(pos + run))});
  const scalar::CondProgram program(all, false);
  std::vector<const TypedColumn*> columns(program.leaf_count(), nullptr);
  bool held = true;
  program.for_each_leaf([&](size_t i, const Step& s, const scalar::FieldExpr&) {
    columns[i] = f.db.typed_column(*f.collection, s.field);
    held = held && columns[i];
  });
  if (!held || columns.empty() || !unread) {
    // Planned against another schema or seed: the records answer.
    if (unread) f.ws = members->to_vector();
    condition(f, all);
    return;
  }
  const size_t n = members->place_count();
  // Rows some column does not hold: their records answer.
  std::vector<uint8_t> other(n, 0);
  for (const TypedColumn* c : columns) {
    for (size_t i = 0; i < n; ++i) other[i] |= c->kind[i] == TypedColumn::kOther;
  }
  std::vector<uint8_t> holds;
  program.eval_columns(
      n,
      [&](size_t i, const Step& s, const scalar::FieldExpr&, std::vector<uint8_t>& out) {
        column_leaf(*columns[i], s, out);
      },
      holds);
  // pass[place]: the row is kept. A dead place's entry is kOther, so only
  // the record-tested rows can set it there.
  std::vector<uint8_t> pass(n);
  for (size_t i = 0; i < n; ++i) pass[i] = holds[i] & uint8_t(other[i] ^ 1);
  std::vector<uint64_t> records;
  std::vector<uint32_t> record_places;
  for_each_live(*members, *columns.front(), [&](size_t place, uint64_t id) {
    if (!other[place]) return;
    records.push_back(id);
    record_places.push_back(uint32_t(place));
  });
  if (!records.empty()) {
    // Tested as the whole list would be, on the stored text.
    f.ws = records;
    condition(f, all, true);
    size_t r = 0;  // the next record-tested row that passed
    for (size_t i = 0; i < records.size() && r < f.ws.size(); ++i) {
      if (records[i] == f.ws[r]) {
        pass[record_places[i]] = 1;
        ++r;
      }
    }
  }
  // The kept ids in place order, without a branch on each row's outcome.
  std::vector<uint64_t> kept;
  if (members->contains(0)) {
    members->for_each_with_place([&](size_t place, uint64_t id) {
      if (pass[place]) kept.push_back(id);
    });
  } else {
    const uint64_t* ids = columns.front()->ids.data();
    kept.resize(n + 1);
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      kept[w] = ids[i];
      w += pass[i];
    }
    kept.resize(w);
  }
  f.ws = std::move(kept);
}

}  // namespace tolvane::query::interp
