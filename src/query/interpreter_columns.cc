// The Columns route of a filter run: the members of a table tested on the
// typed columns of the members it declares, by member place.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/interpreter_impl.h"
#include "scalar/cond_program.h"
#include "text_index/like.h"

namespace tolvane::inline query::interp {

namespace {

// Sets out[i] to whether the test holds on the column's row from + i, for
// i below n and the rows whose value the column holds (others are left to
// their records).
void column_leaf(const TypedColumn& c, const Step& s, size_t from, size_t n,
                 std::vector<uint8_t>& out) {
  const double* num = c.number.data() + from;
  const std::string* text = c.text.data() + from;
  const uint8_t* kind = c.kind.data() + from;
  uint8_t* o = out.data();
  const bool numbers = c.type != FieldType::Text;
  auto fill = [&](bool v) { std::fill(o, o + n, uint8_t(v)); };
  // Whether a listed constant equals the row's value.
  auto equal_any = [&](std::span<const Json> values, bool negate) {
    std::fill(o, o + n, uint8_t(0));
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
      for (size_t i = 0; i < n; ++i) o[i] = kind[i] == TypedColumn::kText && m.matches(text[i]);
      return;
    }
    case StepKind::WhereIsNull: return fill(s.flag);  // a held value is never null
    default: return fill(false);  // ArrayContains: a scalar is no array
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
  // Block by block: the rows some column does not hold are left to their
  // records (listed below), the others tested on the columns. A dead
  // place's entry is kOther, so only the record-tested rows can pass there.
  constexpr size_t kBlock = 4096;
  const size_t n = members->place_count();
  std::vector<uint8_t> pass(n);
  std::vector<uint8_t> other(kBlock), holds;
  std::vector<uint64_t> records;
  std::vector<uint32_t> record_places;
  size_t passed = 0;
  for (size_t from = 0; from < n; from += kBlock) {
    const size_t k = std::min(kBlock, n - from);
    // Through pointers, so that no byte store is taken to change a vector.
    uint8_t* o = other.data();
    std::fill(o, o + k, uint8_t(0));
    for (const TypedColumn* c : columns) {
      const uint8_t* kind = c->kind.data() + from;
      for (size_t i = 0; i < k; ++i) o[i] |= kind[i] == TypedColumn::kOther;
    }
    program.eval_columns(
        k,
        [&](size_t i, const Step& s, const scalar::FieldExpr&, std::vector<uint8_t>& out) {
          column_leaf(*columns[i], s, from, k, out);
        },
        holds);
    uint8_t any_other = 0;
    uint8_t* p = pass.data() + from;
    const uint8_t* h = holds.data();
    for (size_t i = 0; i < k; ++i) {
      p[i] = h[i] & uint8_t(o[i] ^ 1);
      passed += p[i];
      any_other |= o[i];
    }
    if (!any_other) continue;
    for (size_t i = 0; i < k; ++i) {
      if (!o[i]) continue;
      if (std::optional<uint64_t> id = members->at_place(from + i)) {
        records.push_back(*id);
        record_places.push_back(uint32_t(from + i));
      }
    }
  }
  if (!records.empty()) {
    // Tested as the whole list would be, on the stored text.
    f.ws = records;
    condition(f, all, true);
    size_t r = 0;  // the next record-tested row that passed
    for (size_t i = 0; i < records.size() && r < f.ws.size(); ++i) {
      if (records[i] == f.ws[r]) {
        pass[record_places[i]] = 1;
        ++passed;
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
    // Room for one write past the last kept id.
    const uint64_t* ids = columns.front()->ids.data();
    kept.resize(passed + 1);
    uint64_t* out = kept.data();
    const uint8_t* p = pass.data();
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      out[w] = ids[i];
      w += p[i];
    }
    kept.resize(w);
  }
  f.ws = std::move(kept);
}

}  // namespace tolvane::query::interp
