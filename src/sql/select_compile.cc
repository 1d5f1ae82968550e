// The SELECT compiler: seeds, condition order, grouping and the tail steps.
#include "sql/select_compile.h"

#include "core/node_data.h"
#include "scalar/field_expr.h"
#include "sql/bind_select.h"
#include "sql/cond.h"
#include "sql/synthetic.h"

namespace tolvane::inline sql {

namespace {

bool is_spatial(const Cond& c) {
  switch (c.kind) {
    case CondKind::StDWithin:
    case CondKind::StContainsPoint:
    case CondKind::StWithin:
    case CondKind::StContains:
    case CondKind::StIntersects:
    case CondKind::StDistance:
    case CondKind::StLength:
    case CondKind::StArea: return true;
    default: return false;
  }
}

// A condition that names rows by their stored `_key` or `_id`: the
// interpreter seeds the collection from it (query/key_seed.h).
bool is_key_seed(const Cond& c) {
  if (c.field.name != "_key" && c.field.name != "_id") return false;
  if (c.kind == CondKind::Compare) return c.op == CmpOp::Eq && c.values.front().is_string();
  if (c.kind != CondKind::In) return false;
  for (const Json& v : c.values) {
    if (!v.is_string()) return false;
  }
  return true;
}

// A SEARCH filter reads the search index of the collection its Collection
// step names, which a spatial seed does not give.
bool has_search(const Cond& c) {
  if (c.kind == CondKind::SearchFilter) return true;
  for (const Cond& k : c.kids) {
    if (has_search(k)) return true;
  }
  return false;
}

// conds: the And of the WHERE clause.
SqlStatus push_seed_and_conditions(StepList& steps, const std::optional<std::string>& collection,
                                   Cond conds, std::vector<SlotPlace>* places) {
  if (!collection) {
    steps.push_back(Step::all());
    return append_where_steps(std::move(conds), steps, places);
  }
  const std::string& c = *collection;
  bool any_spatial = false, collection_seed = false;
  for (const Cond& cond : conds.kids) {
    any_spatial = any_spatial || is_spatial(cond);
    collection_seed = collection_seed || is_key_seed(cond) || has_search(cond);
  }
  if (any_spatial && !collection_seed) {
    Cond rest = Cond::all_of({});
    for (Cond& cond : conds.kids) {
      if (is_spatial(cond)) {
        if (places) record_list_places(cond, {}, uint32_t(steps.size()), *places);
        lower_conds(std::move(cond), steps);
      } else {
        rest.kids.push_back(std::move(cond));
      }
    }
    steps.push_back(Step::where_eq("_collection", Json(c)));
    return append_where_steps(std::move(rest), steps, places);
  }
  steps.push_back(Step::collection(node_id_of(c)));
  return append_where_steps(std::move(conds), steps, places);
}

}  // namespace

SqlStatus push_group_having_distinct(StepList& steps, std::vector<std::string> group_by,
                                     std::vector<Item> group_items, Cond having, bool distinct,
                                     std::vector<SlotPlace>* places) {
  if (!group_by.empty()) {
    steps.push_back(Step::group_by(std::move(group_by), std::move(group_items)));
  }
  if (!having.kids.empty()) {
    StepList hs;
    TV_TRY(append_where_steps(std::move(having), hs, places, {uint32_t(steps.size())}));
    std::vector<Item> aggregates = having_aggregates(hs);
    steps.push_back(Step::having(std::move(hs), std::move(aggregates)));
  }
  if (distinct) steps.push_back(Step::distinct());
  return {};
}

namespace {

// The expression of the score item ORDER BY key i names: the first score
// item whose alias the key is, when the key is written as a name (a JSON
// path names no alias); else none.
const ScoreExpr* score_key(const OrderKey& order, size_t i,
                           const std::vector<std::pair<ScoreExpr, std::string>>& scores) {
  if (!order.names[i]) return nullptr;
  for (const auto& [expr, alias] : scores) {
    if (alias == order.fields[i].first) return &expr;
  }
  return nullptr;
}

// The sort steps of ORDER BY keys: one Sort of the keys, except that a key
// naming a score item sorts by that item's expression (score_key). Keys
// then sort in runs, the least significant run first: every sort step is
// stable, so the last one applied decides, and its ties keep the order the
// earlier ones made.
void push_key_sorts(StepList& steps, OrderKey order,
                    const std::vector<std::pair<ScoreExpr, std::string>>& scores) {
  std::vector<std::pair<std::string, bool>>& keys = order.fields;
  std::vector<Item>& items = order.items;
  StepList runs;  // most significant first
  for (size_t i = 0; i < keys.size(); ++i) {
    auto& [name, ascending] = keys[i];
    if (const ScoreExpr* e = score_key(order, i, scores)) {
      runs.push_back(Step::sort_by_expr(*e, ascending));
    } else if (!runs.empty() && runs.back().kind == StepKind::Sort) {
      runs.back().sort_keys.emplace_back(std::move(name), ascending);
      runs.back().items.push_back(std::move(items[i]));
    } else {
      std::vector<Item> run;
      run.push_back(std::move(items[i]));
      runs.push_back(Step::sort({{std::move(name), ascending}}, std::move(run)));
    }
  }
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) steps.push_back(std::move(*it));
}

// Notes each parameter the expression holds as copied once more.
void note_score_copies(const ScoreExpr& e, ParamUse& use) {
  if (e.query_param) use.note_copy(*e.query_param);
  if (e.vec_slot) use.note_copy(e.vec_slot->param);
  for (const NumberSlot& n : e.number_slots) use.note_copy(n.slot.param);
  for (const ScoreExpr& a : e.args) note_score_copies(a, use);
}

// The copies push_key_sorts makes: the expression of the score item each
// ORDER BY key names (score_key).
void note_sort_copies(const SelectStmt& st, ParamUse& use) {
  if (!st.order || st.order->kind != OrderKey::Kind::Fields) return;
  for (size_t i = 0; i < st.order->fields.size(); ++i) {
    if (const ScoreExpr* e = score_key(*st.order, i, st.scores)) note_score_copies(*e, use);
  }
}

}  // namespace

void append_tail(StepList& steps, std::optional<OrderKey> order, std::optional<uint64_t> offset,
                 std::optional<uint64_t> limit, std::vector<Item> items,
                 std::vector<std::string> texts,
                 std::vector<std::pair<ScoreExpr, std::string>> scores) {
  if (order) {
    switch (order->kind) {
      case OrderKey::Kind::Fields:
        push_key_sorts(steps, std::move(*order), scores);
        break;
      case OrderKey::Kind::Vector:
        steps.push_back(Step::sort_by_vector(std::move(order->field), std::move(order->query),
                                             order->metric));
        break;
      case OrderKey::Kind::Expr:
        steps.push_back(Step::sort_by_expr(std::move(order->expr), order->ascending));
        break;
    }
  }
  if (offset) steps.push_back(Step::skip(*offset));
  if (limit) steps.push_back(Step::take(*limit));
  if (!scores.empty()) steps.push_back(Step::score_project(std::move(scores)));
  if (!texts.empty()) steps.push_back(Step::select(std::move(items), std::move(texts)));
}

SqlResult<StepList> compile(SelectStmt st, std::vector<SlotPlace>* places, ParamUse* use) {
  bind_order_aliases(st);
  if (use) note_sort_copies(st, *use);
  StepList steps;
  if (auto s = push_seed_and_conditions(steps, st.collection, std::move(st.conditions), places);
      !s) {
    return s.error();
  }
  std::vector<Item> group_items;
  group_items.reserve(st.group_by.size());
  for (const std::string& g : st.group_by) group_items.push_back(group_item_of(st.items, g));
  if (auto s = push_group_having_distinct(steps, std::move(st.group_by), std::move(group_items),
                                          std::move(st.having), st.distinct, places);
      !s) {
    return s.error();
  }
  // A list of score items alone gives those columns only (an empty Select
  // keeps no member of the document); after `*` they join the document.
  std::vector<Item> items;
  std::vector<std::string> texts;
  for (Item& item : st.items) {
    if (item.kind == Item::Kind::Score) continue;
    texts.push_back(item_text(item));
    items.push_back(std::move(item));
  }
  const bool scores_only = !st.star && items.empty() && !st.scores.empty();
  const std::optional<CheckedSlot> vector_slot = st.order ? st.order->query_slot : std::nullopt;
  append_tail(steps, std::move(st.order), st.offset, st.limit, std::move(items),
              std::move(texts), std::move(st.scores));
  if (places) record_tail_places(steps, {vector_slot, st.offset_slot, st.limit_slot}, *places);
  if (scores_only) steps.push_back(Step::select({}, {}));
  return steps;
}

}  // namespace tolvane::sql
