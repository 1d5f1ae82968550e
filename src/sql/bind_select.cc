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

// Gathers the aggregate each field test and null test of s reads (through
// NOT and OR) into out, once each.
void gather_aggregates(const Step& s, std::vector<Item>& out) {
  if (!s.items.empty() && s.field_item().kind == Item::Kind::Aggregate) {
    const Item& a = s.field_item();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  for (const Step& k : s.steps) gather_aggregates(k, out);
  for (const StepList& g : s.groups) {
    for (const Step& k : g) gather_aggregates(k, out);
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

std::vector<Item> having_aggregates(const StepList& conditions) {
  std::vector<Item> out;
  for (const Step& s : conditions) gather_aggregates(s, out);
  return out;
}

void bind_order_aliases(SelectStmt& st) {
  if (!st.order || st.order->kind != OrderKey::Kind::Fields || !st.group_by.empty()) return;
  for (size_t i = 0; i < st.order->fields.size(); ++i) {
    if (!st.order->names[i]) continue;  // a JSON path reads its path
    std::string& name = st.order->fields[i].first;
    const Item* item = aliased_item(st.items, name);
    if (!item || item->kind == Item::Kind::Aggregate) continue;
    Item& key = st.order->items[i];
    key = *item;
    key.alias.reset();
    name = unaliased_item_text(key);
    st.order->names[i] = false;  // bound: it names no score item now
  }
}

}  // namespace tolvane::sql
