// The binder of a plain SELECT: GROUP BY names, HAVING aggregates and ORDER
// BY aliases.
#include "sql/bind_select.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "plan/field_names.h"
#include "sql/select_parse.h"
#include "sql/synthetic.h"

namespace tolvane::inline sql {

namespace {

// The first item of the list (scores aside) whose alias is name.
const Item* aliased_item(const std::vector<Item>& items, const std::string& name) {
  for (const Item& item : items) {
    if (item.kind != Item::Kind::Score && item.alias == name) return &item;
  }
  return nullptr;
}

// Binds each field test and null test of s (through NOT and OR) that names
// an aggregate (the text the condition grammar writes for COUNT(*),
// COUNT(f), COUNT(DISTINCT f), SUM(f), AVG(f), MIN(f) and MAX(f)) to that
// aggregate, gathered into out once each.
void bind_aggregates(Step& s, std::vector<Item>& out) {
  if (!s.items.empty() && s.field_item().kind == Item::Kind::Field) {
    if (std::optional<Item> a = aggregate_of_name(s.field)) {
      if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
      s.items.front() = std::move(*a);
    }
  }
  for (Step& k : s.steps) bind_aggregates(k, out);
  for (StepList& g : s.groups) {
    for (Step& k : g) bind_aggregates(k, out);
  }
}

}  // namespace

Item group_item_of(const std::vector<Item>& items, const std::string& name) {
  if (const Item* item = aliased_item(items, name)) {
    Item inner = *item;
    inner.alias.reset();
    return inner;
  }
  Item member;
  member.keys.push_back(name);
  return member;
}

std::vector<Item> bind_having(StepList& conditions) {
  std::vector<Item> out;
  for (Step& s : conditions) bind_aggregates(s, out);
  return out;
}

void bind_order_aliases(SelectStmt& st) {
  if (!st.order || st.order->kind != OrderKey::Kind::Fields || !st.group_by.empty()) return;
  for (auto& [name, ascending] : st.order->fields) {
    const Item* item = aliased_item(st.items, name);
    if (item && item->kind != Item::Kind::Aggregate) name = unaliased_item_text(*item);
  }
}

}  // namespace tolvane::sql
