// SELECT ... FROM MATCH SHORTEST (see shortest_select.h).
#include "query/shortest_select.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/node_data.h"
#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_return.h"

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

Json optional_text(std::optional<std::string>& s) { return s ? Json(std::move(*s)) : Json(); }

// The path object, taking the slugs, type names and metadata out of path
// (its node payloads are left in place).
Json path_object(BfsPath& path) {
  JsonArray nodes;
  nodes.reserve(path.nodes.size());
  for (PathNode& n : path.nodes) nodes.emplace_back(std::move(n.slug));
  JsonArray edges;
  edges.reserve(path.edges.size());
  for (EdgeHit& e : path.edges) {
    Json edge = Json::object();
    if (e.meta) edge.set("attrs", std::move(*e.meta));
    edge.set("from", optional_text(e.from_slug));
    edge.set("to", optional_text(e.to_slug));
    edge.set("type", optional_text(e.edge_type));
    edges.push_back(std::move(edge));
  }
  Json obj = Json::object();
  obj.set("_path_keys", Json(nodes));
  obj.set("edges", Json(std::move(edges)));
  obj.set("length", Json(uint64_t(path.edges.size())));
  obj.set("nodes", Json(std::move(nodes)));
  return obj;
}

// What the statement's search may walk: its edge type and length bounds,
// and only nodes that pass every ALL predicate and fail every NONE predicate
// over its path variable, since every node of a path that satisfies them
// does so. ANY and SINGLE are tested on the one path found.
PathRules path_rules(const CoreDB& db, const ShortestSelectStmt& st) {
  PathRules rules;
  rules.inner_payloads = false;  // the row binds the two ends' documents only
  rules.edge_type = st.walk.type_hash;
  rules.min_edges = st.walk.min_len;
  rules.max_edges = st.walk.max_len;
  std::vector<PathPredicate> tests;  // ALL and NONE over the path variable
  if (st.edge_var) {
    for (const PathPredicate& pred : st.predicates) {
      if (pred.path_var == *st.edge_var && (pred.quantifier == 1 || pred.quantifier == 2)) {
        tests.push_back(pred);
      }
    }
  }
  if (!tests.empty()) {
    rules.node_ok = [&db, tests = std::move(tests), scratch = std::string()](uint64_t id) mutable {
      for (const PathPredicate& pred : tests) {
        if (path_node_test(db, pred, id, scratch) != (pred.quantifier == 1)) return false;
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

std::optional<BindingRows> build_shortest_path_row(const CoreDB& db,
                                                   const ShortestSelectStmt& st) {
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
  // Several rows of a table may hold one key: the shortest path over every
  // pair, the first pair in member order among equally short ones.
  const PathRules rules = path_rules(db, st);
  std::optional<BfsPath> path;
  for (const uint64_t a : from) {
    for (const uint64_t b : to) {
      std::optional<BfsPath> found = db.bfs_shortest_path(a, b, rules);
      if (!found || found->nodes.empty()) continue;
      if (!path || found->edges.size() < path->edges.size()) path = std::move(found);
    }
  }
  if (!path) return std::nullopt;

  BindingLayout layout;
  const size_t start_slot = layout.bind(st.start_var);
  const size_t end_slot = layout.bind(st.end_var);
  std::optional<size_t> path_slot;
  if (st.edge_var) path_slot = layout.bind(*st.edge_var);
  BindingRows rows(std::move(layout));
  const uint32_t r = rows.add_row();
  // The search lists the start first and the end last (both are nodes).
  // (When they are one node, keep_payload keeps the first copy.)
  PathNode& first = path->nodes.front();
  PathNode& last = path->nodes.back();
  if (first.payload) {
    rows.set(r, start_slot, rows.keep_payload(first.id, std::move(*first.payload)));
  }
  if (last.payload) rows.set(r, end_slot, rows.keep_payload(last.id, std::move(*last.payload)));
  if (path_slot) rows.set(r, *path_slot, rows.keep(path_object(*path)));
  return rows;
}

sql::SqlResult<HitList> execute_shortest_select(const CoreDB& db, ShortestSelectStmt st) {
  std::optional<BindingOrder> order;
  if (st.order_key) {
    absl::flat_hash_set<std::string> bound{st.start_var, st.end_var};
    if (st.edge_var) bound.insert(*st.edge_var);
    auto planned = plan_binding_order(st.returns, {*st.order_key, st.order_asc}, bound);
    if (!planned.ok()) return sql::SqlError::execution(planned.error().text);
    order = std::move(planned.value());
  }
  std::optional<BindingRows> rows = build_shortest_path_row(db, st);
  if (!rows) return HitList{};
  for (const PathPredicate& pred : st.predicates) {
    if (!eval_path_predicate(db, pred, rows->get(0, pred.path_var))) return HitList{};
  }
  const uint32_t row = 0;
  std::vector<Json> out;
  out.push_back(build_return_row(st.returns, *rows, RowIds(&row, 1), match_now_seconds()));
  std::vector<std::optional<Json>> keys;
  if (order && !order->column) {
    const Json* k = binding_order_value(*order, *rows, row);
    keys.push_back(k ? std::optional<Json>(*k) : std::nullopt);
  }
  return finish_binding_rows(std::move(out), std::move(keys), order, st.limit);
}

Result<BindingOrder> plan_binding_order(std::span<const MatchReturnItem> items,
                                        const std::pair<std::string, bool>& key,
                                        const absl::flat_hash_set<std::string>& bound) {
  BindingOrder order;
  order.ascending = key.second;
  const std::string& k = key.first;
  bool spread = false;
  for (const auto& [item, alias] : items) {
    if (item.kind == MatchAggKind::Node) {
      spread = true;
    } else if (alias == k) {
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
