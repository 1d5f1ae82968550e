// SELECT ... FROM MATCH SHORTEST (see shortest_select.h).
#include "query/shortest_select.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_data.h"
#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_return.h"
#include "query/planner.h"

namespace tolvane::inline query {

namespace {

void report_missing(const char* which, std::string_view key, std::string_view var) {
  const std::string line = std::string("MATCH SHORTEST: ") + which + " node '" +
                           escape_control_chars(key) +
                           "' not found \xe2\x80\x94 did you specify the collection? e.g. (" +
                           escape_control_chars(var) + ":collection)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The slug of each id of walk (nullptr: the id holds no node).
std::vector<const std::string*> walk_slugs(const CoreDB& db, const PathWalk& walk) {
  std::vector<const std::string*> slugs(walk.ids.size(), nullptr);
  for (size_t i = 0; i < walk.ids.size(); ++i) {
    if (const NodeData* nd = db.node_data(walk.ids[i])) slugs[i] = &nd->slug;
  }
  return slugs;
}

// Appends the path object of walk (see shortest_select.h) as compact JSON
// text with sorted keys, as its value's dump would read, without making
// the value.
void append_path_text(const CoreDB& db, const PathWalk& walk, std::string& out) {
  const std::vector<const std::string*> slugs = walk_slugs(db, walk);
  auto text_or_null = [&out](const std::string* s) {
    if (s) {
      json_escape_to(out, *s);
    } else {
      out += "null";
    }
  };
  out += "{\"_path_keys\":";
  const size_t keys_at = out.size();
  out.push_back('[');
  bool first = true;
  for (const std::string* s : slugs) {
    if (!s) continue;
    if (!first) out.push_back(',');
    first = false;
    json_escape_to(out, *s);
  }
  out.push_back(']');
  const size_t keys_len = out.size() - keys_at;
  out += ",\"edges\":[";
  for (size_t i = 0; i < walk.steps.size(); ++i) {
    const Edge& e = walk.steps[i];
    out += i == 0 ? "{" : ",{";
    if (std::optional<Json> meta = db.edge_linked_meta(e)) {
      out += "\"attrs\":";
      meta->dump_to(out);
      out.push_back(',');
    }
    out += "\"from\":";
    text_or_null(slugs[i]);
    out += ",\"to\":";
    text_or_null(slugs[i + 1]);
    out += ",\"type\":";
    text_or_null(db.edge_store().type_name(e.type_id));
    out.push_back('}');
  }
  out += "],\"length\":";
  out += std::to_string(walk.steps.size());
  out += ",\"nodes\":";
  out.append(out, keys_at, keys_len);  // the same list as "_path_keys"
  out.push_back('}');
}

// The path object of walk as a value, for the items and conditions that
// read into it.
Json path_object(const CoreDB& db, const PathWalk& walk) {
  const std::vector<const std::string*> slugs = walk_slugs(db, walk);
  auto text_or_null = [](const std::string* s) { return s ? Json(*s) : Json(); };
  JsonArray nodes;
  nodes.reserve(slugs.size());
  for (const std::string* s : slugs) {
    if (s) nodes.emplace_back(*s);
  }
  JsonArray edges;
  edges.reserve(walk.steps.size());
  for (size_t i = 0; i < walk.steps.size(); ++i) {
    const Edge& e = walk.steps[i];
    Json edge = Json::object();
    if (std::optional<Json> meta = db.edge_linked_meta(e)) edge.set("attrs", std::move(*meta));
    edge.set("from", text_or_null(slugs[i]));
    edge.set("to", text_or_null(slugs[i + 1]));
    edge.set("type", text_or_null(db.edge_store().type_name(e.type_id)));
    edges.push_back(std::move(edge));
  }
  Json obj = Json::object();
  obj.set("_path_keys", Json(nodes));
  obj.set("edges", Json(std::move(edges)));
  obj.set("length", Json(uint64_t(walk.steps.size())));
  obj.set("nodes", Json(std::move(nodes)));
  return obj;
}

// What the statement's search may walk: its edge type and length bounds,
// and only nodes that pass every ALL predicate and fail every NONE predicate
// the plan pushes into it. The others are tested on the one path found.
PathRules path_rules(const CoreDB& db, const ShortestSelectStmt& st, const ShortestPlan& plan) {
  PathRules rules;
  rules.edge_type = st.walk.type_hash;
  rules.min_edges = st.walk.min_len;
  rules.max_edges = st.walk.max_len;
  std::vector<Cond> tests;  // ALL and NONE over the path variable
  for (size_t i : plan.pushed) tests.push_back(st.predicates[i]);
  if (!tests.empty()) {
    rules.node_ok = [&db, tests = std::move(tests), scratch = std::string()](uint64_t id) mutable {
      for (const Cond& pred : tests) {
        if (path_node_test(db, pred, id, scratch) != (pred.k == 1)) return false;
      }
      return true;
    };
  }
  return rules;
}

}  // namespace

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace {

// The statement's path: the shortest over every pair of the endpoints'
// nodes (several rows of a table may hold one key), the first pair in member
// order among equally short ones. None when an endpoint is missing (after
// writing its message) or no path joins them.
std::optional<PathWalk> find_shortest_walk(const CoreDB& db, const ShortestSelectStmt& st,
                                           const ShortestPlan& plan) {
  const std::vector<uint64_t> from =
      resolve_match_start(db, MatchStart::by_key(st.start.label, st.start.key));
  if (from.empty()) {
    report_missing("start", st.start.text(), st.start_var);
    return std::nullopt;
  }
  const std::vector<uint64_t> to =
      resolve_match_start(db, MatchStart::by_key(st.end.label, st.end.key));
  if (to.empty()) {
    report_missing("end", st.end.text(), st.end_var);
    return std::nullopt;
  }
  const PathRules rules = path_rules(db, st, plan);
  std::optional<PathWalk> path;
  for (const uint64_t a : from) {
    for (const uint64_t b : to) {
      std::optional<PathWalk> found = db.bfs_shortest_walk(a, b, rules);
      if (!found || found->ids.empty()) continue;
      if (!path || found->steps.size() < path->steps.size()) path = std::move(found);
    }
  }
  return path;
}

// The binding row of walk: the path variable bound when the statement names
// one, and the start and end variables to their nodes' documents when asked
// (a document that cannot be read leaves its variable unbound).
BindingRows walk_row(const CoreDB& db, const ShortestSelectStmt& st, const PathWalk& walk,
                     bool start_doc, bool end_doc) {
  BindingLayout layout;
  const size_t start_slot = layout.bind(st.start_var);
  const size_t end_slot = layout.bind(st.end_var);
  std::optional<size_t> path_slot;
  if (st.edge_var) path_slot = layout.bind(*st.edge_var);
  BindingRows rows(std::move(layout));
  const uint32_t r = rows.add_row();
  // The walk lists the start first and the end last (both are nodes), and
  // they may be one node: its document is read once.
  auto bind_doc = [&](size_t slot, uint64_t id) {
    const Json* doc = rows.payload(id);
    if (!doc) {
      std::optional<Json> read = db.get_payload(id);
      if (!read) return;
      doc = rows.keep_payload(id, std::move(*read));
    }
    rows.set(r, slot, doc);
  };
  if (start_doc) bind_doc(start_slot, walk.ids.front());
  if (end_doc) bind_doc(end_slot, walk.ids.back());
  if (path_slot) rows.set(r, *path_slot, rows.keep(path_object(db, walk)));
  return rows;
}

}  // namespace

std::optional<BindingRows> build_shortest_path_row(const CoreDB& db,
                                                   const ShortestSelectStmt& st) {
  std::optional<PathWalk> walk = find_shortest_walk(db, st, plan_shortest(st));
  if (!walk) return std::nullopt;
  return walk_row(db, st, *walk, true, true);
}

sql::SqlResult<std::vector<TextHit>> execute_shortest_select(const CoreDB& db,
                                                             const ShortestSelectStmt& st,
                                                             PlanOptions opts) {
  std::optional<BindingOrder> order;
  if (st.order_key) {
    absl::flat_hash_set<std::string> bound{st.start_var, st.end_var};
    if (st.edge_var) bound.insert(*st.edge_var);
    auto planned = plan_binding_order(st.returns, {*st.order_key, st.order_asc},
                                      st.order_by_var_field, bound);
    if (!planned.ok()) return sql::SqlError::execution(planned.error().text);
    order = std::move(planned.value());
  }
  const ShortestPlan plan = plan_shortest(st, opts);
  std::optional<PathWalk> walk = find_shortest_walk(db, st, plan);
  if (!walk) return std::vector<TextHit>{};
  std::vector<TextHit> out;
  if (plan.path_alone) {
    if (st.limit && *st.limit == 0) return out;
    std::string text = "{";
    json_escape_to(text, st.returns.front().second);
    text.push_back(':');
    append_path_text(db, *walk, text);
    text.push_back('}');
    out.push_back(TextHit{std::string(), std::move(text)});
    return out;
  }
  BindingRows rows = walk_row(db, st, *walk, plan.start_doc, plan.end_doc);
  for (const Cond& pred : st.predicates) {
    if (!eval_path_predicate(db, pred, rows.get(0, pred.var()))) return out;
  }
  const uint32_t row = 0;
  std::vector<Json> values;
  values.push_back(build_return_row(st.returns, rows, RowIds(&row, 1), match_now_seconds()));
  std::vector<std::optional<Json>> keys;
  if (order && !order->column) {
    const Json* k = binding_order_value(*order, rows, row);
    keys.push_back(k ? std::optional<Json>(*k) : std::nullopt);
  }
  for (Hit& h : finish_binding_rows(std::move(values), std::move(keys), order, st.limit)) {
    out.push_back(TextHit{std::move(h.slug), h.payload ? std::optional(h.payload->dump())
                                                       : std::nullopt});
  }
  return out;
}

Result<BindingOrder> plan_binding_order(std::span<const MatchReturnItem> items,
                                        const std::pair<std::string, bool>& key, bool var_field,
                                        const absl::flat_hash_set<std::string>& bound) {
  BindingOrder order;
  order.ascending = key.second;
  const std::string& k = key.first;
  bool spread = false;
  for (const auto& [item, alias] : items) {
    if (item.kind == Item::Kind::Node) {
      spread = true;
    } else if (!var_field && alias == k) {
      order.column = k;
      return order;
    }
  }
  const size_t dot = k.find('.');
  std::string var = k.substr(0, dot);
  if (bound.contains(var)) {
    order.var = std::move(var);
    if (dot != std::string::npos) order.field = k.substr(dot + 1);
    return order;
  }
  if (spread) {
    order.column = k;
    return order;
  }
  return Error::sql("ORDER BY " + k +
                    ": neither a RETURN column nor a variable of the FROM clause has that "
                    "name; order by a RETURN alias, a variable or variable.field");
}

const Json* binding_order_value(const BindingOrder& order, const BindingRows& rows,
                                uint32_t row) {
  const Json* v = rows.get(row, order.var);
  if (v == nullptr || order.field.empty()) return v;
  return v->is_object() ? v->get(order.field) : nullptr;
}

HitList finish_binding_rows(std::vector<Json> rows, std::vector<std::optional<Json>> keys,
                            const std::optional<BindingOrder>& order,
                            std::optional<uint64_t> limit) {
  if (!order) return finalize_rows(std::move(rows), std::nullopt, limit);
  if (order->column) {
    return finalize_rows(std::move(rows), std::make_pair(*order->column, order->ascending),
                         limit);
  }
  // Each row with its key under one wrapper object, sorted by the row
  // comparison on the wrapper's "k" (absent when the binding gives none).
  std::vector<Json> wrapped;
  wrapped.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Json w = Json::object();
    if (i < keys.size() && keys[i]) w.set("k", std::move(*keys[i]));
    w.set("r", std::move(rows[i]));
    wrapped.push_back(std::move(w));
  }
  rows.clear();
  order_rows(wrapped, OrderColumn{"k", order->ascending, false}, limit);
  HitList hits;
  hits.reserve(wrapped.size());
  for (Json& w : wrapped) hits.push_back(Hit::computed(std::move(*w.get("r"))));
  return hits;
}

}  // namespace tolvane::query
