// The binder of a plain SELECT: GROUP BY names, HAVING aggregates and ORDER
// BY aliases.
#include "sql/bind_select.h"

#include <algorithm>
#include <optional>
#include <string_view>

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

// The aggregate a HAVING condition's field names: the text the condition
// parser writes for COUNT(*), COUNT(f), COUNT(DISTINCT f), SUM(f), AVG(f),
// MIN(f) and MAX(f) (sql/synthetic.h, agg_item); none for any other field.
std::optional<Item> having_aggregate(std::string_view name) {
  if (!name.starts_with(kAggPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kAggPrefix.size());
  const size_t sep = rest.find(kSep);
  if (sep == rest.npos) return std::nullopt;
  const std::string_view fn = rest.substr(0, sep);
  Item item;
  item.kind = Item::Kind::Aggregate;
  item.keys.emplace_back(rest.substr(sep + kSep.size()));
  if (fn == "COUNT") {
    item.agg = AggKind::Count;
    if (item.keys.front() == "*") {
      item.agg = AggKind::CountStar;
      item.keys.clear();
    }
  } else if (fn == "COUNTD") {
    item.agg = AggKind::CountDistinct;
  } else if (fn == "SUM") {
    item.agg = AggKind::Sum;
  } else if (fn == "AVG") {
    item.agg = AggKind::Avg;
  } else if (fn == "MIN") {
    item.agg = AggKind::Min;
  } else if (fn == "MAX") {
    item.agg = AggKind::Max;
  } else {
    return std::nullopt;
  }
  return item;
}

void gather_aggregates(const Cond& c, std::vector<Item>& out) {
  std::optional<Item> a = having_aggregate(c.field.name);
  if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(std::move(*a));
  for (const Cond& k : c.kids) gather_aggregates(k, out);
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

std::vector<Item> having_aggregates(const Cond& having) {
  std::vector<Item> out;
  gather_aggregates(having, out);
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
