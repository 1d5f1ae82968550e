// RETURN items over groups of binding rows and the aggregate arithmetic.
#include "query/match_return.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "scalar/compare.h"
#include "scalar/dates.h"
#include "scalar/field_expr.h"
#include "util/value_order.h"

namespace tolvane::inline query {
namespace {

// A computed float: null when NaN or infinite.
Json float_json(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

// Reads item.var's member item.member() from the group's first row only, so single-value items
// over a group give that row's value; an empty group gives nullptr.
const Json* first_member(const BindingRows& rows, RowIds group, const Item& item) {
  if (group.empty()) return nullptr;
  return row_member(rows, group.front(), item.var, item.member());
}

// The value bound to var in the group's first row (nullptr: none).
const Json* first_bound(const BindingRows& rows, RowIds group, std::string_view var) {
  // Guards group.front(), which an empty group cannot supply.
  if (group.empty()) return nullptr;
  return rows.get(group.front(), var);
}

// A missing value becomes JSON null, so absent bindings and absent members come out alike.
Json copy_or_null(const Json* v) { return v ? *v : Json(nullptr); }

// Epoch seconds of a value for AGE_*: none when it reads as no instant or as
// a number outside the signed 64-bit range (no saturation).
std::optional<int64_t> age_epoch(std::string_view field, const Json& v) {
  // A u64 above the int64 maximum is refused here rather than wrapped into a negative epoch by the
  // conversion below.
  if (v.is_u64() && v.as_u64() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  // 0x1p63 is 2^63, the first double past the int64 maximum; NaN, infinities and anything at or
  // beyond ±2^63 give none instead of saturating.
  if (v.is_double()) {
    const double d = v.as_double_raw();
    if (!std::isfinite(d) || d >= 0x1p63 || d < -0x1p63) return std::nullopt;
  }
  return scalar::field_as_epoch_of(field, v);
}

// Whole units elapsed from the member's instant to now, truncated toward zero: with now 200000,
// epoch 27200 and unit 86400, diff is 172800 and the result is 2; with diff -90000 it is -1. A
// negative now counts as 0, and the difference is taken in 128 bits so two extreme int64 values
// cannot overflow.
Json age(const Item& item, const BindingRows& rows, RowIds group, int64_t now,
         int64_t unit) {
  const Json* v = first_member(rows, group, item);
  static const Json kNull;
  auto epoch = age_epoch(item.member(), v ? *v : kNull);
  if (!epoch) return nullptr;
  const __int128 diff = __int128(now < 0 ? 0 : now) - __int128(*epoch);
  const __int128 q = diff / unit;  // toward zero
  // A quotient outside int64 gives null rather than a wrapped number.
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) {
    return nullptr;
  }
  return Json(static_cast<int64_t>(q));
}

// Counts the distinct non-null values of v.f (or of the whole binding for v.*) over the group; a
// variable the layout lacks gives 0. For rows bound to nodes A, A, B with A.f = 1 and B.f = 1, the
// pointer set skips the second A and the key set holds one text, so the count is 1.
Json count_distinct(const Item& item, const BindingRows& rows, RowIds group) {
  absl::flat_hash_set<const Json*> seen;  // rows sharing one node share its payload
  absl::flat_hash_set<std::string> texts;
  const std::string& field = item.member();
  const bool whole = field == "*";
  const auto slot = rows.layout().find(item.var);
  if (!slot) return Json(uint64_t(0));
  std::string text;
  for (uint32_t r : group) {
    const Json* bound = rows.at(r, *slot);
    // A binding that is not an object has no members, so it adds nothing.
    const Json* v = whole ? bound : (bound && bound->is_object() ? bound->get(field) : nullptr);
    if (!v || v->is_null() || !seen.insert(v).second) continue;
    text.clear();
    append_distinct_key(text, *v);
    texts.insert(text);
  }
  return Json(uint64_t(texts.size()));
}

// Rows whose member is missing or null are not counted.
Json count_present(const Item& item, const BindingRows& rows, RowIds group) {
  uint64_t n = 0;
  for (uint32_t r : group) {
    const Json* v = row_member(rows, r, item.var, item.member());
    // The bool adds as 0 or 1.
    n += v && !v->is_null();
  }
  return Json(n);
}


// Numbers come from path_field_nums; none gives null. Any fn not listed falls through to the
// product.
Json path_aggregate(const Item& item, const BindingRows& rows, RowIds group) {
  const std::vector<double> l = path_field_nums(rows, group, item.var, item.member());
  if (l.empty()) return nullptr;
  const std::string& fn = item.fn;
  if (fn == "PATH_AVG" || fn == "PATH_SUM") {
    // Starting at -0.0 keeps a sum of only -0.0 values negative zero; 0.0 plus -0.0 would give
    // +0.0.
    double s = -0.0;
    for (double x : l) s += x;
    return float_json(fn == "PATH_SUM" ? s : s / double(l.size()));
  }
  if (fn == "PATH_MIN" || fn == "PATH_MAX") {
    const bool max = fn == "PATH_MAX";
    double m = max ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    for (double x : l) {
      // NaNs are skipped, so a list of only NaNs leaves m infinite and float_json turns it into
      // null.
      if (std::isnan(x)) continue;
      m = max ? std::max(m, x) : std::min(m, x);
    }
    return float_json(m);
  }
  double p = 1.0;  // PATH_PRODUCT
  for (double x : l) p *= x;
  return float_json(p);
}

// The first or last element of an array member; a non-array or empty array gives null, and any fn
// other than PATH_FIRST takes the last.
Json path_end(const Item& item, const BindingRows& rows, RowIds group) {
  const Json* v = first_member(rows, group, item);
  if (!v || !v->is_array() || v->arr().empty()) return nullptr;
  return item.fn == "PATH_FIRST" ? v->arr().front() : v->arr().back();
}

// Branches are tried in order against the group's first row and the first true comparison's result
// wins; a missing member compares as null, and an empty group goes straight to the else value.
Json eval_case(const PlainCase& c, const BindingRows& rows, RowIds group) {
  if (group.empty()) return c.else_val;
  static const Json kNull;
  for (const auto& [cond, result] : c.branches) {
    const Json* actual = row_member(rows, group.front(), cond.var, cond.field);
    if (scalar::eval_cmp(actual ? *actual : kNull, cond.op, cond.val)) return result;
  }
  return c.else_val;
}

// A Field leaf's number: a JSON number as a double, anything else 0.0.
double leaf_number(const Json* v) { return v && v->is_number() ? v->number() : 0.0; }

}  // namespace

// Literal items give their literal; every other kind is taken as NOW and gives the formatted
// instant.
Json constant_item_value(const Item& item, int64_t now) {
  return item.kind == Item::Kind::Literal ? item.literal : match_now_item(now);
}

// True only when at least one COUNT(*) is present and every other item is constant; an empty list
// gives false.
bool only_counts(std::span<const MatchReturnItem> items) {
  bool count = false;
  for (const auto& [item, alias] : items) {
    if (item.is(AggKind::CountStar)) {
      count = true;
    } else if (!is_constant_item(item)) {
      return false;
    }
  }
  return count;
}

// One object keyed by alias: COUNT(*) items hold count, the rest their constant value.
Json count_row(std::span<const MatchReturnItem> items, uint64_t count, int64_t now) {
  Json row = Json::object();
  for (const auto& [item, alias] : items) {
    row.set(alias, item.is(AggKind::CountStar) ? Json(count) : constant_item_value(item, now));
  }
  return row;
}

void append_distinct_key(std::string& out, const Json& v) { append_value_key(out, v); }

// Kinds other than the four folds give null.
Json fold_result(AggKind kind, const NumberFold& fold) {
  switch (kind) {
    case AggKind::Sum: return fold.sum_value();
    case AggKind::Avg: return fold.avg_value();
    case AggKind::Min: return fold.min_value();
    case AggKind::Max: return fold.max_value();
    default: return nullptr;
  }
}

namespace {

// Dispatches on the function name; 86400 and 3600 are seconds per day and per hour. Names not
// matched here reach path_aggregate.
Json eval_function(const Item& item, const BindingRows& rows, RowIds group, int64_t now) {
  const std::string& fn = item.fn;
  if (fn == "NOW") return constant_item_value(item, now);
  if (fn == "AGE_DAYS") return age(item, rows, group, now, 86400);
  if (fn == "AGE_HOURS") return age(item, rows, group, now, 3600);
  if (fn == "JSON_ARRAY_LENGTH") {
    const Json* v = first_member(rows, group, item);
    if (!v || !v->is_array()) return nullptr;
    return Json(uint64_t(v->arr().size()));
  }
  if (fn == "PATH_FIRST" || fn == "PATH_LAST") return path_end(item, rows, group);
  return path_aggregate(item, rows, group);
}

// COUNT(*) counts every row of the group, bound or not; the four folds reduce agg_operand of each
// row.
Json eval_aggregate(const Item& item, const BindingRows& rows, RowIds group) {
  switch (item.agg) {
    case AggKind::CountDistinct: return count_distinct(item, rows, group);
    case AggKind::CountStar: return Json(uint64_t(group.size()));
    case AggKind::Count: return count_present(item, rows, group);
    case AggKind::Sum:
    case AggKind::Avg:
    case AggKind::Min:
    case AggKind::Max:
      return fold_group(item.agg, group,
                        [&](uint32_t r) { return agg_operand(item.expr, rows, r); });
  }
  return nullptr;
}

}  // namespace

// v.* and a bare node both give the whole value bound in the first row.
Json eval_group(const Item& item, const BindingRows& rows, RowIds group, int64_t now) {
  switch (item.kind) {
    case Item::Kind::Field:
      if (item.member() == "*") return copy_or_null(first_bound(rows, group, item.var));
      return copy_or_null(first_member(rows, group, item));
    case Item::Kind::Node: return copy_or_null(first_bound(rows, group, item.var));
    case Item::Kind::Aggregate: return eval_aggregate(item, rows, group);
    case Item::Kind::Function: return eval_function(item, rows, group, now);
    case Item::Kind::Case: return eval_case(item.case_, rows, group);
    case Item::Kind::Literal: return constant_item_value(item, now);
    default: return nullptr;  // SELECT-only kinds never reach a RETURN list
  }
}

// Each leaf reads its member from this row; a missing or non-number member counts as 0.0.
double eval_math(const MathExpr& e, const BindingRows& rows, uint32_t row) {
  return eval_math_tree(e, [&](const MathExpr& leaf) {
    return leaf_number(row_member(rows, row, leaf.var, leaf.field));
  });
}

std::optional<ExactNumber> agg_operand(const MathExpr& e, const BindingRows& rows, uint32_t row) {
  return agg_operand(
      e, [&](const MathExpr& leaf) { return row_member(rows, row, leaf.var, leaf.field); });
}

// A leaf's variable is mapped through hop_index to a position in nodes; an unknown variable, a
// position past the path or a payload that is not an object gives nullptr.
std::optional<ExactNumber> agg_operand(const MathExpr& e, std::span<const uint64_t> nodes,
                                       const PathMathContext& ctx) {
  return agg_operand(e, [&](const MathExpr& leaf) -> const Json* {
    auto it = ctx.hop_index.find(leaf.var);
    if (it == ctx.hop_index.end() || it->second >= nodes.size()) return nullptr;
    const Json* p = ctx.payload(nodes[it->second]);
    return p && p->is_object() ? p->get(leaf.field) : nullptr;
  });
}

// Leaves on any other variable, or naming a field not in values, read 0.0; for a name listed twice
// the first pair wins.
double eval_edge_math(const MathExpr& e, std::string_view edge_var,
                      std::span<const std::pair<std::string, double>> values) {
  return eval_math_tree(e, [&](const MathExpr& leaf) {
    if (leaf.var != edge_var) return 0.0;
    for (const auto& [name, x] : values) {
      if (name == leaf.field) return x;
    }
    return 0.0;
  });
}

// As the agg_operand above, but with 0.0 wherever that one gives nullptr or a non-number.
double eval_math(const MathExpr& e, std::span<const uint64_t> nodes, const PathMathContext& ctx) {
  return eval_math_tree(e, [&](const MathExpr& leaf) {
    auto it = ctx.hop_index.find(leaf.var);
    if (it == ctx.hop_index.end() || it->second >= nodes.size()) return 0.0;
    const Json* p = ctx.payload(nodes[it->second]);
    if (!p || !p->is_object()) return 0.0;
    return leaf_number(p->get(leaf.field));
  });
}

// Appends every Field leaf depth first, in tree order, keeping duplicates.
void collect_fields(const MathExpr& e, std::vector<std::pair<std::string, std::string>>& out) {
  if (e.kind == MathKind::Field) {
    out.emplace_back(e.var, e.field);
    return;
  }
  for (const MathExpr& a : e.args) collect_fields(a, out);
}

// The member names the items and grouping read, sorted and each once; nullopt when any of them
// needs the whole record (a node, v.*, COUNT(v.*) or grouping on *). Variables are dropped, so
// a.x, b.x and SUM(a.y + a.x) give {x, y}.
std::optional<std::vector<std::string>> members_read(
    std::span<const MatchReturnItem> items,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& group_by) {
  std::vector<std::string> out;
  std::vector<std::pair<std::string, std::string>> leaves;
  for (const auto& [item, alias] : items) {
    switch (item.kind) {
      case Item::Kind::Node: return std::nullopt;
      case Item::Kind::Field:
        if (item.member() == "*") return std::nullopt;
        out.push_back(item.member());
        break;
      case Item::Kind::Aggregate:
        if (is_math_aggregate(item.agg)) {
          collect_fields(item.expr, leaves);
        } else if (item.agg != AggKind::CountStar) {  // COUNT, COUNT DISTINCT: v.f
          if (item.member() == "*") return std::nullopt;
          out.push_back(item.member());
        }
        break;
      case Item::Kind::Case:
        for (const auto& [cond, result] : item.case_.branches) out.push_back(cond.field);
        break;
      case Item::Kind::Function:  // path and time functions: v.f
        // NOW reads no member.
        if (!is_now_item(item)) out.push_back(item.member());
        break;
      default: break;  // literals
    }
  }
  for (auto& [var, field] : leaves) out.push_back(std::move(field));
  if (group_by) {
    for (const auto& [var, field] : *group_by) {
      if (field == "*") return std::nullopt;
      out.push_back(field);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool references_var(const MathExpr& e, std::string_view name) {
  if (e.kind == MathKind::Field) return e.var == name;
  for (const MathExpr& a : e.args) {
    if (references_var(a, name)) return true;
  }
  return false;
}

// Math aggregates are checked through their expression and CASE through its branch conditions
// only; COUNT(*) and constants never reference a variable.
bool references_var(const Item& item, std::string_view name) {
  if (is_math_aggregate(item)) return references_var(item.expr, name);
  if (item.kind == Item::Kind::Case) {
    for (const auto& [cond, result] : item.case_.branches) {
      if (cond.var == name) return true;
    }
    return false;
  }
  if (item.is(AggKind::CountStar) || is_constant_item(item)) return false;
  return item.var == name;
}

bool math_refs_edge_field(const MathExpr& e, std::span<const std::string> edge_vars) {
  if (e.kind == MathKind::Field) {
    // _path_keys and _depth are not attributes of an edge, so leaves naming them do not count.
    if (e.field == "_path_keys" || e.field == "_depth") return false;
    for (const std::string& v : edge_vars) {
      if (v == e.var) return true;
    }
    return false;
  }
  for (const MathExpr& a : e.args) {
    if (math_refs_edge_field(a, edge_vars)) return true;
  }
  return false;
}

// A bare edge variable counts as reading its attributes; a path pseudo field on an edge does not.
bool item_reads_edge_attrs(const Item& item, std::span<const std::string> edge_vars) {
  auto is_edge = [&](const std::string& v) {
    return std::find(edge_vars.begin(), edge_vars.end(), v) != edge_vars.end();
  };
  if (is_math_aggregate(item)) return math_refs_edge_field(item.expr, edge_vars);
  if (item.is(AggKind::CountStar) || is_constant_item(item)) return false;
  switch (item.kind) {
    case Item::Kind::Case:
      for (const auto& [cond, result] : item.case_.branches) {
        if (is_edge(cond.var) && !is_path_pseudo_field(cond.field)) return true;
      }
      return false;
    case Item::Kind::Node: return is_edge(item.var);
    default: return is_edge(item.var) && !is_path_pseudo_field(item.member());
  }
}

int64_t match_now_seconds() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  // A clock before the epoch is read as 0.
  return s < 0 ? 0 : s;
}

Json match_now_item(int64_t now) {
  // RFC 3339 text of now at whole seconds, with a negative now clamped to 0.
  return Json(scalar::format_rfc3339(scalar::Instant{now < 0 ? int64_t(0) : now, 0}));
}

// True when some hop of depth above one names an edge variable that a return item, a destination
// condition, a GROUP BY key or the order key uses. For an order key "e.weight", the text before
// the first dot, "e", is compared; a key with no dot never matches.
bool stmt_needs_var_path(const MatchAggStmt& stmt) {
  for (const HopSpec& h : stmt.hops) {
    if (h.max_depth <= 1 || !h.edge_var) continue;
    const std::string& name = *h.edge_var;
    for (const auto& [item, alias] : stmt.returns) {
      if (references_var(item, name)) return true;
    }
    for (const Cond& w : stmt.dest_wheres) {
      if (w.var() == name) return true;
    }
    if (stmt.group_by) {
      for (const auto& [var, field] : *stmt.group_by) {
        if (var == name) return true;
      }
    }
    if (stmt.order_key) {
      const std::string& key = stmt.order_key->first;
      const size_t dot = key.find('.');
      if (dot != std::string::npos && std::string_view(key).substr(0, dot) == name) return true;
    }
  }
  return false;
}

}  // namespace tolvane::query
