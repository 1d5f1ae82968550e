// Row objects of MATCH queries: RETURN items into rows, GROUP BY groups,
// ordering by the value order and cutting.
#include "query/match_finalize.h"

#include <algorithm>
#include <numeric>

#include <absl/container/flat_hash_map.h>

#include "query/match_return.h"
#include "query/result_set_rows.h"
#include "util/value_order.h"

namespace tolvane::inline query {

// A v.* item copies members from the group's first row only. Any other item takes a matching GROUP
// BY key value when key is given, and otherwise is evaluated over the whole group.
void spread_or_insert(Json& out, const Item& item, std::string_view alias,
                      const BindingRows& rows, RowIds group, int64_t now,
                      const GroupKeyView* key) {
  // A non-object out is replaced by an empty object first, so whatever it held before is dropped.
  if (!out.is_object()) out = Json::object();
  if (item.kind == Item::Kind::Node) {
    if (group.empty()) return;
    const Json* v = rows.get(group.front(), item.var);
    if (!v || !v->is_object()) return;
    // Each member is set under its own name, so a later item with the same name overwrites an
    // earlier one.
    for (const auto& [name, value] : v->obj()) out.set(name, value);
    return;
  }
  // The first GROUP BY entry whose (var, field) equals the item's (var, member) supplies the
  // canonical key value, e.g. 1 for a group whose rows hold 1.0. The loop stops at the shorter of
  // by and values.
  if (key && item.kind == Item::Kind::Field) {
    for (size_t i = 0; i < key->by.size() && i < key->values.size(); ++i) {
      if (key->by[i].first == item.var && key->by[i].second == item.member()) {
        out.set(alias, key->values[i]);
        return;
      }
    }
  }
  out.set(alias, eval_group(item, rows, group, now));
}

Json build_return_row(std::span<const MatchReturnItem> items, const BindingRows& rows,
                      RowIds group, int64_t now, const GroupKeyView* key) {
  Json out = Json::object();
  for (const auto& [item, alias] : items) spread_or_insert(out, item, alias, rows, group, now, key);
  return out;
}

Json aggregate_row(std::span<const MatchReturnItem> items, const BindingRows& rows, RowIds group,
                   int64_t now) {
  Json out = Json::object();
  for (const auto& [item, alias] : items) {
    RowIds from = group;
    if (item.kind == Item::Kind::Field) {
      // Only a field item narrows the group. Rows [4,7,9] with the member present only on row 7
      // become [7,9], so row 7's value is shown. For "*" the test is whether the variable is bound
      // at all. No passing row gives an empty span.
      from = from_first(group, [&](uint32_t r) {
        return (item.member() == "*" ? rows.get(r, item.var)
                                  : row_member(rows, r, item.var, item.member())) != nullptr;
      });
    }
    spread_or_insert(out, item, alias, rows, from, now);
  }
  return out;
}

RowGroups group_rows(const BindingRows& rows, RowIds ids,
                     std::span<const std::pair<std::string, std::string>> group_by) {
  RowGroups g;
  // Slots resolved once; a variable the rows do not bind reads as missing.
  std::vector<std::optional<size_t>> slots;
  slots.reserve(group_by.size());
  for (const auto& [var, field] : group_by) slots.push_back(rows.layout().find(var));
  // Missing reads as nullptr: an unbound variable, a missing binding, or a binding that is no
  // object.
  auto value = [&](uint32_t r, size_t i) -> const Json* {
    if (!slots[i]) return nullptr;
    const Json* v = rows.at(r, *slots[i]);
    if (!v || !v->is_object()) return nullptr;
    return v->get(group_by[i].second);
  };
  absl::flat_hash_map<std::string, uint32_t> index;
  std::string key;
  for (uint32_t r : ids) {
    key.clear();
    // NUL separators join each entry's key text into one string per row, so a tuple of values maps
    // to one hash key.
    for (size_t i = 0; i < group_by.size(); ++i) {
      if (i) key.push_back('\0');
      append_group_key(key, value(r, i));
    }
    // try_emplace offers the next group number. It is kept only when the key text is new, and then
    // fresh records that first row's canonical key values and opens an empty member list.
    auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(g.members.size()));
    if (fresh) {
      std::vector<Json> vals;
      vals.reserve(group_by.size());
      for (size_t i = 0; i < group_by.size(); ++i) {
        const Json* v = value(r, i);
        vals.push_back(v ? canonical_number(*v) : Json(nullptr));
      }
      g.key_values.push_back(std::move(vals));
      g.members.emplace_back();
    }
    g.members[it->second].push_back(r);
  }
  return g;
}

int compare_rows(const Json& a, const Json& b, std::string_view column, bool ascending) {
  // A row that is no object reads as absent under the column.
  const Json* va = a.is_object() ? a.get(column) : nullptr;
  const Json* vb = b.is_object() ? b.get(column) : nullptr;
  const int c = compare_values(va, vb);
  return ascending ? c : -c;
}

namespace {

// One row's sort key, computed once: the value, and for arrays and objects
// (ordered by their compact text) that text.
struct SortKey {
  const Json* v = nullptr;
  int rank = 0;
  std::string text;
};

// The value order on keys whose ranks were computed once.
int compare_keys(const SortKey& a, const SortKey& b) {
  // Ranks are compared first. Within ranks 0 and 1 all values are equal, and ranks 5 and up
  // compare by their dumped text.
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  switch (a.rank) {
    case 0:
    case 1: return 0;
    case 2: return int(a.v->as_bool()) - int(b.v->as_bool());
    case 3: return compare_numbers(*a.v, *b.v);
    case 4: return compare_bytes(a.v->str(), b.v->str());
    default: return compare_bytes(a.text, b.text);
  }
}

// Sorts rows by the column, stably; with keep below the row count only the
// first keep rows of that order are kept (a bounded selection: the input
// position breaks ties, so they are the stable sort's first rows).
void sort_and_cut(std::vector<Json>& rows, std::string_view column, bool ascending,
                  std::optional<uint64_t> keep) {
  // A keep of 0 clears the rows, even when there are fewer than two.
  if (keep && *keep == 0) {
    rows.clear();
    return;
  }
  // Fewer than two rows are already in order, and any keep of at least 1 leaves them whole.
  if (rows.size() < 2) return;
  std::vector<SortKey> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SortKey& k = keys[i];
    k.v = rows[i].is_object() ? rows[i].get(column) : nullptr;
    k.rank = value_rank(k.v);
    // Text is dumped only for ranks 5 and up, so k.v is non-null whenever it is used.
    if (k.rank >= 5) k.v->dump_to(k.text);
  }
  std::vector<uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  // Equal keys are never "before" one another in either direction, which keeps stable_sort's ties
  // in input order.
  auto before = [&](uint32_t x, uint32_t y) {
    const int c = compare_keys(keys[x], keys[y]);
    return ascending ? c < 0 : c > 0;
  };
  // partial_sort is not stable, so input position breaks ties. With keys [b,a,a,c,a] ascending and
  // keep 2, positions 1 and 2 are kept, as a stable sort would give.
  if (keep && *keep < rows.size()) {
    std::partial_sort(order.begin(), order.begin() + *keep, order.end(),
                      [&](uint32_t x, uint32_t y) {
                        if (before(x, y)) return true;
                        if (before(y, x)) return false;
                        return x < y;
                      });
    order.resize(*keep);
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }
  std::vector<Json> sorted;
  sorted.reserve(order.size());
  // Rows are moved out by index, then the vector is replaced; rows past keep are dropped.
  for (uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace

void sort_row_objects(std::vector<Json>& rows, std::string_view column, bool ascending) {
  sort_and_cut(rows, column, ascending, std::nullopt);
}

HitList finalize_rows(std::vector<Json> rows,
                      const std::optional<std::pair<std::string, bool>>& order,
                      std::optional<uint64_t> limit) {
  if (order) sort_and_cut(rows, order->first, order->second, limit);
  // This cut matters only without order, since sort_and_cut has already cut an ordered list.
  if (limit && *limit < rows.size()) rows.resize(*limit);
  HitList hits;
  hits.reserve(rows.size());
  for (Json& r : rows) hits.push_back(Hit::computed(std::move(r)));
  return hits;
}

Result<OrderColumn> plan_order_column(std::vector<MatchReturnItem>& items,
                                      const std::pair<std::string, bool>& key, bool var_field) {
  OrderColumn oc;
  oc.ascending = key.second;
  const std::string& k = key.first;
  // With var_field true the alias lookup is skipped, so a v.f key is never taken as an alias.
  if (!var_field) {
    for (const auto& [item, alias] : items) {
      if (item.kind != Item::Kind::Node && alias == k) {
        oc.column = k;
        return oc;
      }
    }
  }
  const size_t dot = k.find('.');
  if (dot != std::string::npos) {
    // The split is at the first dot, so "a.b.c" reads as variable "a" with member name "b.c".
    const std::string var = k.substr(0, dot), field = k.substr(dot + 1);
    for (const auto& [item, alias] : items) {
      if (item.kind == Item::Kind::Field && item.var == var && item.member() == field) {
        oc.column = alias;
        return oc;
      }
    }
    // items grows here, so rows must be built from the updated items for the hidden column to hold
    // values.
    Item hidden;
    hidden.kind = Item::Kind::Field;
    hidden.var = var;
    hidden.keys.push_back(field);
    items.emplace_back(std::move(hidden), std::string(kOrderKeyColumn));
    oc.column = std::string(kOrderKeyColumn);
    oc.hidden = true;
    return oc;
  }
  bool spread = false;
  for (const auto& [item, alias] : items) {
    if (item.kind != Item::Kind::Node && alias == k) {
      oc.column = k;
      return oc;
    }
    // A name that matches no alias is accepted only when some v.* item could supply it.
    spread = spread || item.kind == Item::Kind::Node;
  }
  if (!spread) {
    return Error::sql("ORDER BY " + k +
                      ": no RETURN column has that name; order by a RETURN alias or by "
                      "variable.field");
  }
  oc.column = k;  // a member spread by v.* may supply it
  return oc;
}

void order_rows(std::vector<Json>& rows, const OrderColumn& order, std::optional<uint64_t> limit) {
  sort_and_cut(rows, order.column, order.ascending, limit);
  // The hidden column is erased after the cut, so it never appears in output rows.
  if (order.hidden) {
    for (Json& r : rows) {
      if (r.is_object()) r.erase(order.column);
    }
  }
}

}  // namespace tolvane::query
