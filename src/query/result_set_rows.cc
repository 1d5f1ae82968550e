// Row helpers: row sorts, canonical group keys, DISTINCT, paging, item
// evaluators and accumulators, and top-level field extraction from raw text.
#include "query/result_set_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <absl/container/flat_hash_set.h>

#include "query/cond_eval.h"
#include "scalar/field_expr.h"
#include "sql/synthetic.h"
#include "util/json_scan.h"

namespace tolvane::inline query {

// The member an aggregate reads: "*" for COUNT(*), else its first key; callers test for "*" to
// skip reading any member.
std::string_view agg_member(const Item& agg) {
  return agg.agg == AggKind::CountStar ? std::string_view("*") : std::string_view(agg.keys.front());
}

// Each call makes a fresh accumulator from the function's name and that member, so each group and
// each aggregate position gets its own.
AggAccum agg_accum(const Item& agg) {
  return AggAccum::make(agg_function_name(agg.agg), agg_member(agg));
}

void append_group_key(std::string& key, const Json* member) {
  // A missing value appends the text null, so every GROUP BY position adds a part to the key.
  if (member == nullptr) {
    key += "null";
  } else {
    append_value_key(key, *member);
  }
}

void sort_rows(HitList& rows, const Step& sort) {
  const std::vector<std::pair<std::string, bool>>& keys = sort.sort_keys;
  // Zero or one row is already in order, and no keys leaves the order as it is.
  if (rows.size() < 2 || keys.empty()) return;
  // The evaluator of each key that is no name (a JSON path), whose values
  // are read once per row before the sort; a name reads its column.
  std::vector<std::optional<FieldExpr>> computed(keys.size());
  bool any_computed = false;
  // Bounded by both sizes: a key past sort.items is read as a column name.
  for (size_t k = 0; k < keys.size() && k < sort.items.size(); ++k) {
    if (sort.items[k].kind == Item::Kind::Field) continue;
    computed[k] = FieldExpr::of(sort.items[k]);
    any_computed = true;
  }
  // Only names: compare the columns directly; the stable sort keeps rows that tie on every key in
  // their earlier order.
  if (!any_computed) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Hit& x, const Hit& y) {
      for (const auto& [field, asc] : keys) {
        const Json* a = x.payload ? x.payload->get(field) : nullptr;
        const Json* b = y.payload ? y.payload->get(field) : nullptr;
        int c = compare_values(a, b);
        if (c != 0) return asc ? c < 0 : c > 0;
      }
      return false;
    });
    return;
  }
  const size_t nk = keys.size();
  // One flat slot per row and key, row i key k at i * nk + k (three keys: row 2, key 1 is slot 7),
  // filled once so the comparator never evaluates a path.
  std::vector<std::optional<Json>> values(rows.size() * nk);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A row with no payload keeps every computed value empty, so it compares as missing.
    if (!rows[i].payload) continue;
    for (size_t k = 0; k < nk; ++k) {
      if (computed[k]) values[i * nk + k] = computed[k]->eval(*rows[i].payload);
    }
  }
  auto value = [&](size_t i, size_t k) -> const Json* {
    if (computed[k]) return values[i * nk + k] ? &*values[i * nk + k] : nullptr;
    return rows[i].payload ? rows[i].payload->get(keys[k].first) : nullptr;
  };
  // Sorting positions rather than rows keeps `values` aligned with `rows`; the rows are moved into
  // the new order afterwards.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    for (size_t k = 0; k < nk; ++k) {
      int c = compare_values(value(x, k), value(y, k));
      if (c != 0) return keys[k].second ? c < 0 : c > 0;
    }
    return false;
  });
  HitList sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

namespace {

// The DISTINCT key of a row: for an object, its member names with the key
// text of each value (members are sorted, so equal rows give one text).
void append_row_key(std::string& out, const std::optional<Json>& payload) {
  if (!payload) {
    out += "null";
    return;
  }
  if (!payload->is_object()) {
    append_value_key(out, *payload);
    return;
  }
  out.push_back('{');
  for (const auto& [name, value] : payload->obj()) {
    json_escape_to(out, name);
    out.push_back(':');
    append_value_key(out, value);
    out.push_back(',');
  }
  out.push_back('}');
}

}  // namespace

void distinct_rows(HitList& rows) {
  absl::flat_hash_set<std::string> seen;
  seen.reserve(rows.size());
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string text;
    append_row_key(text, rows[i].payload);
    // The first row of each key is kept; later duplicates are dropped and survivors are compacted
    // in place, in their order.
    if (!seen.insert(std::move(text)).second) continue;
    if (out != i) rows[out] = std::move(rows[i]);
    ++out;
  }
  rows.resize(out);
}

void page_rows(HitList& rows, std::optional<uint64_t> skip, std::optional<uint64_t> take) {
  if (skip) {
    // A skip at or past the size empties the list; for example 5 rows with skip 2 and take 2 keep
    // the third and fourth.
    if (*skip >= rows.size()) {
      rows.clear();
    } else {
      rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(*skip));
    }
  }
  if (take && *take < rows.size()) rows.resize(static_cast<size_t>(*take));
}

Json extract_fields_by_search(std::string_view raw, const std::vector<std::string>& names) {
  Json out = Json::object();
  for (const std::string& name : names) {
    auto text = json_top_member_text(raw, name);
    // A name that is not a top-level member, or whose text does not parse, is left out of the
    // object.
    if (!text) continue;
    auto v = Json::parse(*text);
    if (v.ok()) out.set(name, std::move(v.value()));
  }
  return out;
}

std::string format_millis3(double ms) {
  // NaN, infinities and negatives print as 0.000; 12.3456 prints as 12.346.
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

}  // namespace tolvane::query
