// The condition grammar: OR of AND-groups of conditions, comparisons, function
// forms and JSON paths.
#include "sql/cond.h"

#include "sql/synthetic.h"

namespace tolvane::inline sql {

namespace {

// Every operator other than = and != counts as an ordering, so a CmpOp beyond those two (ILIKE
// among them, which check_where refuses before it asks this) makes the comparison demand a number.
bool is_order_op(CmpOp op) { return op != CmpOp::Eq && op != CmpOp::Neq; }

// Values of a list as written, with the slots of those that copy a
// parameter.
struct Values {
  // The values in the order they are written.
  std::vector<Json> values;
  // Each slot pairs an index into values with the parameter that value copies. Example: `IN (1,
  // $x, 3)` gives three values and one slot whose index is 1.
  std::vector<ParamSlot> slots;
};

// The value at the parser's position, tagged with its slot when it is a
// parameter.
SqlStatus push_value(Parser& p, Values& out) {
  // The parameter is asked for before parse_value consumes the token, because afterwards the
  // parser stands past it.
  const std::optional<uint32_t> param = p.value_param();
  SQL_ASSIGN(Json v, p.parse_value());
  // The index is taken before the push, so it is the position the value is about to get. With two
  // values already held, a parameter lands at index 2.
  if (param) out.slots.push_back({uint32_t(out.values.size()), *param});
  out.values.push_back(std::move(v));
  return {};
}

// What a condition on a computed item reads: the item, printed as its text.
FieldRef computed_ref(Item item) {
  // The name is the item's text without its alias. Debug text and error messages print this name,
  // while `computed` keeps the item the condition evaluates.
  FieldRef f;
  f.name = unaliased_item_text(item);
  f.computed = std::move(item);
  return f;
}

// The trailing 0 is the argument's numeric member, unused by field and text arguments.
ItemArg field_arg(std::string f) { return ItemArg{ItemArg::Kind::Field, std::move(f), 0}; }
ItemArg text_arg(std::string t) { return ItemArg{ItemArg::Kind::Text, std::move(t), 0}; }

// A scalar function of the arguments (fn upper case).
FieldRef function_ref(std::string fn, std::vector<ItemArg> args) {
  // The item is a Function whose name arrives already upper-cased, wrapped as a computed field.
  Item f;
  f.kind = Item::Kind::Function;
  f.fn = std::move(fn);
  f.args = std::move(args);
  return computed_ref(std::move(f));
}

FieldRef member_ref(std::string name) {
  // A plain top-level member: `computed` stays empty, which is how aggregate_written and callers
  // tell it from a computed item.
  FieldRef f;
  f.name = std::move(name);
  return f;
}

Cond on_field(CondKind k, FieldRef field) {
  // The kind is set first and the field after; the remaining members are filled by each builder
  // below.
  Cond c = Cond::of(k);
  c.field = std::move(field);
  return c;
}

// A Compare, refusing an order comparison with a value that is not a number.
SqlResult<Cond> make_compare(FieldRef field, CmpOp op, Values value) {
  // Only the first value is tested. Callers pass exactly one value: push_value yields one, and the
  // = ANY branch comes here only when its list holds one. `age > 'x'` fails here at parse time
  // rather than when rows are read.
  if (is_order_op(op) && !value.values.front().is_number()) {
    return non_numeric_order_error(field.name, op, value.values.front());
  }
  Cond c = on_field(CondKind::Compare, std::move(field));
  c.op = op;
  c.values.push_back(std::move(value.values.front()));
  // The slots move with the value, so a parameter's tag keeps index 0 in the Compare's values.
  c.slots = std::move(value.slots);
  return c;
}

Cond field_cond(CondKind k, FieldRef field, Values values) {
  // The values and their slots are moved together, so each slot's index still points at the value
  // it tags.
  Cond c = on_field(k, std::move(field));
  c.values = std::move(values.values);
  c.slots = std::move(values.slots);
  return c;
}

Cond text_cond(CondKind k, FieldRef field, std::string text, bool flag) {
  Cond c = on_field(k, std::move(field));
  c.text = std::move(text);
  c.flag = flag;
  return c;
}

Cond point_cond(CondKind k, std::string field, double lat, double lon, double x) {
  // This overload takes the field as a plain string. ST_DWITHIN and the point form of ST_CONTAINS
  // pass an empty one.
  Cond c = Cond::of(k, std::move(field));
  c.lat = lat;
  c.lon = lon;
  c.x = x;
  return c;
}

// A point condition whose point (and distance) parameters may give.
Cond point_cond_of(CondKind k, std::string field, std::pair<double, double> lon_lat, double x,
                   const std::optional<CheckedSlot> (&point)[2],
                   const std::optional<CheckedSlot>& x_slot) {
  // lon_lat is (longitude, latitude), so `.second` goes to lat and `.first` to lon, matching
  // with_point's point[0] as longitude and point[1] as latitude. Example: POINT(10 20) gives lon
  // 10, lat 20. The distance x is tagged afterwards, when a parameter gave it.
  Cond c = with_point(point_cond(k, std::move(field), lon_lat.second, lon_lat.first, x), point);
  return with_number(std::move(c), NumberSlot::Of::X, x_slot);
}

// A polygon condition; slots: the coordinates parameters give.
Cond polygon_cond(CondKind k, std::vector<LatLon> polygon, std::vector<NumberSlot> slots) {
  // A polygon condition has no field. Its slots name the vertex coordinates that parameters gave,
  // as parse_polygon_literal recorded them.
  Cond c = Cond::of(k);
  c.polygon = std::move(polygon);
  c.number_slots = std::move(slots);
  return c;
}

// The match is exact and case-sensitive, so callers pass the upper-cased name.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// IN (v, v, ...): values separated by single commas.
SqlResult<Values> parse_in_list(Parser& p) {
  // The first value is parsed unconditionally, so `IN ()` fails at push_value. After a comma
  // another value is required, so a trailing comma fails too.
  TV_TRY(p.expect_lparen());
  Values values;
  while (true) {
    TV_TRY(push_value(p, values));
    if (!p.at(TokKind::Comma)) break;
    p.bump();
  }
  // The size is checked after every value is read and before ')'. A list of exactly kMaxInList
  // values passes.
  if (values.values.size() > kMaxInList) {
    return SqlError::invalid_value("IN list too large (> " + std::to_string(kMaxInList) + ")");
  }
  TV_TRY(p.expect_rparen());
  return values;
}

// The list of = ANY(...) and of @>: a parameter, a bracketed list (commas
// optional) or a single value. A single array value spreads into its elements
// for ANY only; a parameter's array always does.
SqlResult<Values> parse_value_list(Parser& p, bool spread_single) {
  // A lone parameter: n is read from the current token before bump moves past it, and param_value
  // then fetches that parameter's value.
  if (p.at(TokKind::Param)) {
    const std::optional<uint32_t> param = p.value_param();
    uint64_t n = p.peek().param;
    p.bump();
    SQL_ASSIGN(const Json* v, p.param_value(n));
    // An array's elements are no slot: the parameter's kind is then part of
    // the statement's key, and its value too.
    if (v->is_array()) return Values{v->arr(), {}};
    // A non-array parameter value is one value with its slot at index 0, when value_param tagged
    // it.
    Values one{{*v}, {}};
    if (param) one.slots.push_back({0, *param});
    return one;
  }
  Values values;
  // In brackets, commas are skipped wherever they appear, so `[1 2]`, `[1, 2]` and `[1,,2]` all
  // give two values, and `[]` gives none. For = ANY an empty list becomes an IN with no values.
  if (p.at(TokKind::LBracket)) {
    p.bump();
    while (!p.at(TokKind::RBracket)) {
      if (p.at(TokKind::Comma)) {
        p.bump();
        continue;
      }
      TV_TRY(push_value(p, values));
    }
    // Consumes the ']'.
    p.bump();
    return values;
  }
  TV_TRY(push_value(p, values));
  // For ANY a single literal array spreads into its elements, which carry no slot. For @>
  // (spread_single false) the array stays one value.
  if (spread_single && values.values.front().is_array()) {
    return Values{std::move(values.values.front().arr()), {}};
  }
  return values;
}

// Every name not matched maps to Max. The only caller reaches here after one_of has limited the
// name to COUNT, SUM, AVG, MIN or MAX.
AggKind agg_kind_of(std::string_view upper) {
  if (upper == "COUNT") return AggKind::Count;
  if (upper == "SUM") return AggKind::Sum;
  if (upper == "AVG") return AggKind::Avg;
  if (upper == "MIN") return AggKind::Min;
  return AggKind::Max;
}

// COUNT/SUM/AVG/MIN/MAX(arg) op value, after the name; the '(' is current.
SqlResult<Cond> parse_aggregate_compare(Parser& p, const std::string& upper) {
  // COUNT(*) becomes CountStar and COUNT(DISTINCT f) becomes CountDistinct. Every other form takes
  // exactly one identifier, so SUM(*) or a JSON path argument fails at expect_ident.
  p.bump();  // (
  Item agg;
  agg.kind = Item::Kind::Aggregate;
  agg.agg = agg_kind_of(upper);
  if (upper == "COUNT" && p.at(TokKind::Star)) {
    p.bump();
    agg.agg = AggKind::CountStar;
  } else {
    if (upper == "COUNT" && p.at_kw(Kw::Distinct)) {
      p.bump();
      agg.agg = AggKind::CountDistinct;
    }
    SQL_ASSIGN(std::string arg, p.expect_ident());
    agg.keys.push_back(std::move(arg));
  }
  TV_TRY(p.expect_rparen());
  // An aggregate must be compared: a missing operator is an error. Through make_compare, `COUNT(*)
  // > 'a'` is refused just as a field would be. parse_where later refuses every condition whose
  // field is such an aggregate.
  std::optional<CmpOp> op = compare_op_of(p.peek().kind);
  if (!op) {
    return SqlError::expected_token("comparison operator after aggregate function",
                                    tok_debug(p.peek()));
  }
  p.bump();
  Values value;
  TV_TRY(push_value(p, value));
  return make_compare(computed_ref(std::move(agg)), *op, std::move(value));
}

}  // namespace

// ---- operators and names ------------------------------------------------------

std::optional<CmpOp> compare_op_of(TokKind t) {
  // Only the six plain comparison tokens map to an operator. Any other token yields nullopt, which
  // lets parse_field_compare go on to @> and its error.
  switch (t) {
    case TokKind::Eq: return CmpOp::Eq;
    case TokKind::Neq: return CmpOp::Neq;
    case TokKind::Gt: return CmpOp::Gt;
    case TokKind::Lt: return CmpOp::Lt;
    case TokKind::Gte: return CmpOp::Gte;
    case TokKind::Lte: return CmpOp::Lte;
    default: return std::nullopt;
  }
}

// Used both at parse time (make_compare) and by check_where, so a condition built either way fails
// with the same text. The value is printed with dump().
SqlError non_numeric_order_error(std::string_view field, CmpOp op, const Json& value) {
  return SqlError::invalid_value("field " + debug_quote(field) + ": comparison " +
                                 cmp_op_sql(op) + " needs a number, got " + value.dump());
}

// ---- debug text -----------------------------------------------------------------

namespace {

// Each value prints as its JSON dump, separated by ", " and bracketed.
std::string json_list(const std::vector<Json>& vs) {
  std::string s = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) s += ", ";
    s += vs[i].dump();
  }
  return s + "]";
}

// Each pair prints in stored order as `(first second)`, its numbers through f64_debug.
std::string polygon_text(const std::vector<LatLon>& poly) {
  std::string s = "[";
  for (size_t i = 0; i < poly.size(); ++i) {
    if (i > 0) s += ", ";
    s += '(';
    s += f64_debug(poly[i].first);
    s += ' ';
    s += f64_debug(poly[i].second);
    s += ')';
  }
  return s + "]";
}

}  // namespace

// A compact text of the condition, one form per kind, recursing into NOT, AND and OR. A kind with
// no case of its own prints its name alone.
std::string cond_debug(const Cond& c) {
  const std::string name = cond_kind_name(c.kind);
  const std::string f = debug_quote(c.field.name);
  switch (c.kind) {
    case CondKind::Compare:
      // Outside Where mode (a pattern or score comparison) the form is var.member op and then
      // either @column or the literal.
      if (c.mode != CmpMode::Where) {
        return c.var() + "." + c.member() + " " + cmp_op_sql(c.op) + " " +
               (c.on_column() ? "@" + c.column : c.literal().dump());
      }
      return name + "(" + f + " " + cmp_op_name(c.op) + " " + c.values.front().dump() + ")";
    case CondKind::Between: {
      // When exact_bounds yields both bounds they print exactly. Otherwise both values print as
      // doubles.
      const std::vector<Json> exact = exact_bounds(c.values[0], c.values[1]);
      if (exact.size() == 2) {
        return name + "(" + f + " " + exact[0].dump() + " " + exact[1].dump() + ")";
      }
      return name + "(" + f + " " + f64_debug(c.values[0].number()) + " " +
             f64_debug(c.values[1].number()) + ")";
    }
    case CondKind::In:
    case CondKind::ArrayContains:
      return name + "(" + f + " " + json_list(c.values) + ")";
    case CondKind::Like:
      return name + "(" + f + " " + debug_quote(c.text) + (c.flag ? " ci" : "") + ")";
    case CondKind::IsNull:
      return name + "(" + f + (c.flag ? " not" : "") + ")";
    case CondKind::StDWithin:
      if (c.mode == CmpMode::Pattern) {
        return "ST_DWITHIN(" + (c.var().empty() ? std::string("_") : c.var()) + ", lat " +
               f64_debug(c.lat) + ", lon " + f64_debug(c.lon) + ", " + f64_debug(c.x) + " km)";
      }
      return name + "(" + f64_debug(c.lat) + " " + f64_debug(c.lon) + " " + f64_debug(c.x) +
             ")";
    case CondKind::StContainsPoint:
      return name + "(" + f64_debug(c.lat) + " " + f64_debug(c.lon) + ")";
    case CondKind::StWithin:
    case CondKind::StContains:
    case CondKind::StIntersects:
      return name + "(" + polygon_text(c.polygon) + ")";
    case CondKind::StDistance:
      return name + "(" + f + " " + f64_debug(c.lat) + " " + f64_debug(c.lon) + " " +
             f64_debug(c.x) + ")";
    case CondKind::StLength:
    case CondKind::StArea:
      return name + "(" + f + " " + f64_debug(c.x) + ")";
    case CondKind::Bm25Filter:
      if (c.mode == CmpMode::Score) {
        return "BM25(" + (c.var().empty() ? std::string() : c.var() + ".") + c.member() + ", " +
               debug_quote(c.text) + ") " + cmp_op_sql(c.op) + " " + f64_debug(c.x);
      }
      return name + "(" + f + " " + debug_quote(c.text) + " " + f64_debug(c.x) + ")";
    case CondKind::VectorNear: {
      std::string s = name + "(" + f + " [";
      for (size_t i = 0; i < c.vec.size(); ++i) {
        if (i > 0) s += ", ";
        s += f64_debug(c.vec[i]);
      }
      return s + "] " + std::to_string(c.k) + ")";
    }
    case CondKind::SearchFilter:
      return name + "(" + debug_quote(c.text) + ")";
    case CondKind::Not:
      // A Not with no child prints `Not()` rather than reading a missing child.
      return "Not(" + (c.kids.empty() ? std::string() : cond_debug(c.kids.front())) + ")";
    case CondKind::And:
    case CondKind::Or: {
      // An OR list gets an `Or` prefix. An AND list is bare brackets.
      std::string s = c.kind == CondKind::Or ? "Or[" : "[";
      for (size_t i = 0; i < c.kids.size(); ++i) {
        if (i > 0) s += ", ";
        s += cond_debug(c.kids[i]);
      }
      return s + "]";
    }
    case CondKind::Quantified: {
      // k indexes the quantifier names, and any k from 4 up prints `?`.
      static constexpr const char* kQ[] = {"ANY", "ALL", "NONE", "SINGLE"};
      return std::string(c.k < 4 ? kQ[c.k] : "?") + "(NODES(" + c.var() + ")." + c.member() +
             " " + cmp_op_sql(c.op) + " " + c.literal().dump() + ")";
    }
  }
  return name;
}

// ---- checks and lowering ----------------------------------------------------------

namespace {

// Checks a condition tree handed to append_where_steps, whatever built it. It refuses ILIKE used
// as a comparison operator, an ordering against a non-number, and a NOT holding other than exactly
// one child, and recurses through NOT, AND and OR.
SqlStatus check_where(const Cond& c) {
  switch (c.kind) {
    case CondKind::Compare:
      if (c.op == CmpOp::ILike) {
        return SqlError::invalid_value("field " + debug_quote(c.field.name) +
                                       ": ILIKE is a LIKE condition, not a comparison");
      }
      if (is_order_op(c.op) && !c.values.front().is_number()) {
        return non_numeric_order_error(c.field.name, c.op, c.values.front());
      }
      return {};
    case CondKind::Not:
      if (c.kids.size() != 1) return SqlError::invalid_value("NOT needs exactly one condition");
      return check_where(c.kids.front());
    case CondKind::And:
    case CondKind::Or:
      for (const Cond& k : c.kids) TV_TRY(check_where(k));
      return {};
    default: return {};
  }
}

}  // namespace

// The check runs first, so a failing condition appends nothing to out.
SqlStatus append_where_steps(Cond conds, StepList& out, std::vector<SlotPlace>* places,
                             const std::vector<uint32_t>& prefix) {
  TV_TRY(check_where(conds));
  // The places are recorded before lower_conds, for two reasons: conds is moved into it next, and
  // out.size() taken now is the index at which lower_conds will start appending. prefix is empty
  // for the statement's own list, or else the path of the Having step that will hold these steps.
  if (places) record_list_places(conds, prefix, uint32_t(out.size()), *places);
  lower_conds(std::move(conds), out);
  return {};
}

// ---- aggregates in WHERE -----------------------------------------------------------

namespace {

// The aggregate a condition reads, as written (COUNT(*), COUNT(DISTINCT f),
// SUM(f), ...); none for a field that reads no aggregate.
std::optional<std::string> aggregate_written(const FieldRef& field) {
  // Only an Aggregate item gives text. For all but CountStar, keys.front() is the single argument
  // parse_aggregate_compare required.
  if (!field.computed || field.computed->kind != Item::Kind::Aggregate) return std::nullopt;
  const Item& a = *field.computed;
  if (a.agg == AggKind::CountStar) return "COUNT(*)";
  if (a.agg == AggKind::CountDistinct) return "COUNT(DISTINCT " + a.keys.front() + ")";
  return std::string(agg_function_name(a.agg)) + "(" + a.keys.front() + ")";
}

SqlStatus refuse_aggregates(const Cond& c) {
  // The condition's own field is tested, then every child, so an aggregate nested under NOT or OR
  // is found too.
  if (std::optional<std::string> agg = aggregate_written(c.field)) {
    return SqlError::invalid_value("aggregate " + *agg +
                                   " in WHERE: WHERE tests one row at a time; filter groups "
                                   "with HAVING after GROUP BY");
  }
  for (const Cond& k : c.kids) TV_TRY(refuse_aggregates(k));
  return {};
}

}  // namespace

// The WHERE clause is the general grammar with aggregates refused afterwards. HAVING conditions
// can reach aggregates through the same grammar without this pass.
SqlResult<Cond> parse_where(Parser& p) {
  SQL_ASSIGN(Cond conds, parse_conditions(p));
  TV_TRY(refuse_aggregates(conds));
  return conds;
}

// ---- grammar ----------------------------------------------------------------------

SqlResult<Cond> parse_conditions(Parser& p) {
  SQL_ASSIGN(Cond first, parse_and_group(p));
  // A single AND group is returned as it is.
  if (!p.at_kw(Kw::Or)) return first;
  std::vector<Cond> groups;
  groups.push_back(std::move(first));
  while (p.at_kw(Kw::Or)) {
    p.bump();
    SQL_ASSIGN(Cond g, parse_and_group(p));
    groups.push_back(std::move(g));
    // The count is checked after each group is added, so an overly long OR chain fails as soon as
    // the limit is passed.
    TV_TRY(check_condition_count(groups.size()));
  }
  std::vector<Cond> out;
  // With OR the result is an AND holding one Or of the groups. Example: `a OR b AND c` becomes
  // [Or[[a], [b, c]]].
  out.push_back(Cond::any_of(std::move(groups)));
  return Cond::all_of(std::move(out));
}

SqlResult<Cond> parse_and_group(Parser& p) {
  std::vector<Cond> out;
  while (true) {
    // Each condition is counted as it is added. The result is always an AND list, even for a
    // single condition.
    SqlResult<Cond> c = parse_condition(p);
    if (!c.ok()) return std::move(c.error());
    out.push_back(std::move(c).value());
    TV_TRY(check_condition_count(out.size()));
    if (!p.at_kw(Kw::And)) return Cond::all_of(std::move(out));
    p.bump();
  }
}

namespace {

// list comes from parse_conditions and is always an AND list. A single child is unwrapped, so
// `(a)` gives a and `(a OR b)` gives its Or. Several children, as in `(a AND b)`, become an Or of
// that one group.
[[gnu::noinline]] SqlResult<Cond> close_paren_group(Parser& p, Cond list) {
  TV_TRY(p.expect_rparen());
  if (list.kids.size() == 1) return std::move(list.kids.front());
  std::vector<Cond> groups;
  groups.push_back(std::move(list));
  return Cond::any_of(std::move(groups));
}

// ( conditions ): one condition, or an Or holding the AND list as one group.
[[gnu::noinline]] SqlResult<Cond> parse_paren_condition(Parser& p) {
  // The depth check runs before '(' is consumed. The guard is held for the whole inner parse,
  // recursion included.
  TV_TRY(p.enter_nested());
  NestGuard guard(p);
  p.bump();
  SqlResult<Cond> list = parse_conditions(p);
  if (!list.ok()) return std::move(list.error());
  return close_paren_group(p, std::move(list).value());
}

[[gnu::noinline]] SqlResult<Cond> parse_not_condition(Parser& p) {
  TV_TRY(p.enter_nested());
  NestGuard guard(p);
  // NOT binds one condition only: `NOT a AND b` is (NOT a) AND b, and `NOT (a AND b)` needs the
  // parentheses.
  p.bump();
  SqlResult<Cond> inner = parse_condition(p);
  if (!inner.ok()) return inner;
  return Cond::not_(std::move(inner).value());
}

SqlResult<Cond> parse_named_condition(Parser& p);

}  // namespace

// The recursive path (parentheses, NOT) goes through small frames only; the
// named forms, whose frame is large, are a leaf.
SqlResult<Cond> parse_condition(Parser& p) {
  // The dispatch looks only at the first token. Everything that is neither '(' nor NOT starts with
  // a name.
  if (p.at(TokKind::LParen)) return parse_paren_condition(p);
  if (p.at_kw(Kw::Not)) return parse_not_condition(p);
  return parse_named_condition(p);
}

namespace {

// A condition that starts with a name: IS [NOT] NULL, a function form, or a
// field (with an optional JSON path) and its comparison.
[[gnu::noinline]] SqlResult<Cond> parse_named_condition(Parser& p) {
  SQL_ASSIGN(std::string name, p.expect_ident());
  // This branch takes a bare name followed by IS. A name with a JSON path reaches the IS case of
  // parse_field_compare instead.
  if (p.at_kw(Kw::Is)) {
    p.bump();
    bool negated = false;
    if (p.at_kw(Kw::Not)) {
      p.bump();
      negated = true;
    }
    TV_TRY(p.expect_kw(Kw::Null, "NULL"));
    SQL_ASSIGN(FieldRef field, parse_json_path_tail(p, std::move(name)));
    return text_cond(CondKind::IsNull, std::move(field), {}, negated);
  }

  // Function names are matched case-insensitively. The aggregate, date-part and DATE_TRUNC forms
  // need a following '(' to count as calls.
  const std::string upper = ascii_upper(name);
  const bool call = p.at(TokKind::LParen);
  if (call && one_of(upper, {"COUNT", "SUM", "AVG", "MIN", "MAX"})) {
    return parse_aggregate_compare(p, upper);
  }
  if (call && one_of(upper, {"YEAR", "MONTH", "DAY", "DOW", "HOUR", "MINUTE", "SECOND",
                             "QUARTER"})) {
    // A date-part function takes exactly one field name and nothing else.
    p.bump();
    SQL_ASSIGN(std::string field, p.expect_ident());
    TV_TRY(p.expect_rparen());
    return parse_field_compare(p, function_ref(upper, {field_arg(std::move(field))}));
  }
  if (call && upper == "DATE_TRUNC") {
    p.bump();
    SQL_ASSIGN(std::string unit, p.expect_str());
    TV_TRY(p.expect_comma());
    SQL_ASSIGN(std::string field, p.expect_ident());
    TV_TRY(p.expect_rparen());
    // The unit string goes through check_user_name only once the whole form has been read.
    TV_TRY(check_user_name(unit));
    return parse_field_compare(
        p, function_ref(upper, {text_arg(std::move(unit)), field_arg(std::move(field))}));
  }
  // BM25, SEARCH, the spatial names and VECTOR_NEAR are matched whether or not '(' follows. Their
  // parsers then demand it.
  if (upper == "BM25") {
    SQL_ASSIGN(Bm25Call bm, parse_bm25_function(p));
    // Only > and >= may follow BM25(...). The minimum score may be a parameter, tagged as the
    // condition's X number.
    if (!p.at(TokKind::Gt) && !p.at(TokKind::Gte)) {
      return SqlError::expected_token("> or >= after BM25(...)", tok_debug(p.peek()));
    }
    p.bump();
    std::optional<CheckedSlot> min_slot;
    SQL_ASSIGN(double min_score, p.expect_number(min_slot));
    Cond c = text_cond(CondKind::Bm25Filter, member_ref(std::move(bm.field)),
                       std::move(bm.query), false);
    c.x = min_score;
    c.text_param = bm.query_param;
    return with_number(std::move(c), NumberSlot::Of::X, min_slot);
  }
  if (upper == "SEARCH") {
    TV_TRY(p.expect_lparen());
    std::optional<uint32_t> param;
    SQL_ASSIGN(std::string q, p.expect_text(param));
    TV_TRY(p.expect_rparen());
    // SEARCH carries no field. Its query is text or a parameter recorded in text_param.
    Cond c = text_cond(CondKind::SearchFilter, FieldRef{}, std::move(q), false);
    c.text_param = param;
    return c;
  }
  if (one_of(upper, {"ST_DWITHIN", "ST_DISTANCE", "ST_CONTAINS", "ST_WITHIN", "ST_INTERSECTS",
                     "ST_AREA", "ST_LENGTH"})) {
    return parse_spatial_function(p, name);
  }
  if (upper == "VECTOR_NEAR") return parse_vector_near_function(p);

  // Anything else is a field, optionally followed by a JSON path, and then its comparison.
  SQL_ASSIGN(FieldRef field, parse_json_path_tail(p, std::move(name)));
  return parse_field_compare(p, std::move(field));
}

}  // namespace

SqlResult<Cond> parse_field_compare(Parser& p, FieldRef field) {
  const Tok& t = p.peek();
  // Both bounds must be exact numbers and are stored low then high, without checking their order.
  // A parameter bound is tagged as a Lo or Hi number rather than a value slot.
  if (t.is_kw(Kw::Between)) {
    p.bump();
    std::optional<CheckedSlot> lo_slot, hi_slot;
    SQL_ASSIGN(Json lo, p.expect_exact_num(&lo_slot));
    TV_TRY(p.expect_kw(Kw::And, "AND"));
    SQL_ASSIGN(Json hi, p.expect_exact_num(&hi_slot));
    Cond c = field_cond(CondKind::Between, std::move(field),
                        Values{{std::move(lo), std::move(hi)}, {}});
    c = with_number(std::move(c), NumberSlot::Of::Lo, lo_slot);
    return with_number(std::move(c), NumberSlot::Of::Hi, hi_slot);
  }
  if (t.is_kw(Kw::In)) {
    p.bump();
    SQL_ASSIGN(Values values, parse_in_list(p));
    return field_cond(CondKind::In, std::move(field), std::move(values));
  }
  // After NOT only IN may follow here. The result is the IN wrapped in a Not.
  if (t.is_kw(Kw::Not)) {
    p.bump();
    TV_TRY(p.expect_kw(Kw::In, "IN"));
    SQL_ASSIGN(Values values, parse_in_list(p));
    return Cond::not_(field_cond(CondKind::In, std::move(field), std::move(values)));
  }
  if (t.is_kw(Kw::Like) || t.is_kw(Kw::ILike)) {
    // ILIKE sets the case-insensitive flag. A parameter pattern is recorded in text_param, not in
    // slots.
    bool ci = t.is_kw(Kw::ILike);
    p.bump();
    std::optional<uint32_t> param;
    SQL_ASSIGN(std::string pattern, p.expect_text(param));
    Cond c = text_cond(CondKind::Like, std::move(field), std::move(pattern), ci);
    c.text_param = param;
    return c;
  }
  if (t.is_kw(Kw::Is)) {
    p.bump();
    bool negated = false;
    if (p.at_kw(Kw::Not)) {
      p.bump();
      negated = true;
    }
    TV_TRY(p.expect_kw(Kw::Null, "NULL"));
    return text_cond(CondKind::IsNull, std::move(field), {}, negated);
  }
  // `= ANY(` needs two tokens of lookahead and is tried before the plain comparison, which would
  // otherwise take the '='. A list of one value becomes an equality and keeps its slot; any other
  // size becomes an IN. Example: $1 = [3] gives `= 3` with no slot, because the spread array's
  // elements are untagged.
  if (t.is(TokKind::Eq) && p.peek_at(1).is_kw(Kw::Any)) {
    p.bump();
    p.bump();
    TV_TRY(p.expect_lparen());
    SQL_ASSIGN(Values values, parse_value_list(p, true));
    TV_TRY(p.expect_rparen());
    if (values.values.size() == 1) {
      return make_compare(std::move(field), CmpOp::Eq, std::move(values));
    }
    return field_cond(CondKind::In, std::move(field), std::move(values));
  }
  if (std::optional<CmpOp> op = compare_op_of(t.kind)) {
    p.bump();
    Values value;
    // Exactly one value follows the operator, and make_compare then enforces a number for
    // orderings.
    TV_TRY(push_value(p, value));
    return make_compare(std::move(field), *op, std::move(value));
  }
  if (t.is(TokKind::ArrayContains)) {
    p.bump();
    // @> does not spread a single literal array. `tags @> ['a', 'b']` in brackets gives two
    // values.
    SQL_ASSIGN(Values values, parse_value_list(p, false));
    return field_cond(CondKind::ArrayContains, std::move(field), std::move(values));
  }
  // The end of input gets its own error rather than the list of expected operators.
  if (t.is(TokKind::Eof)) return SqlError::unexpected_end("comparison operator");
  return SqlError::expected_token(
      "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)",
      tok_debug(t));
}

SqlResult<FieldRef> parse_json_path_tail(Parser& p, std::string name) {
  // Without an arrow the name is a plain member.
  if (!p.at(TokKind::Arrow) && !p.at(TokKind::LongArrow)) return member_ref(std::move(name));
  Item path;
  path.kind = Item::Kind::Path;
  path.keys.push_back(std::move(name));
  // Any number of -> keys may come first, then at most one final ->>, which marks the result as
  // text. Example: `doc->'a'->>'b'` gives keys [doc, a, b] with as_text set. Another arrow after
  // ->> is left to the caller.
  while (p.at(TokKind::Arrow)) {
    p.bump();
    SQL_ASSIGN(std::string key, p.read_path_key());
    path.keys.push_back(std::move(key));
  }
  if (p.at(TokKind::LongArrow)) {
    p.bump();
    SQL_ASSIGN(std::string key, p.read_path_key());
    path.keys.push_back(std::move(key));
    path.as_text = true;
  }
  return computed_ref(std::move(path));
}

SqlResult<Cond> parse_spatial_function(Parser& p, std::string_view name) {
  TV_TRY(p.expect_lparen());
  // Every form reads a field name and a comma first. ST_DWITHIN, the ST_CONTAINS forms, ST_WITHIN
  // and ST_INTERSECTS drop that name; ST_DISTANCE, ST_AREA and ST_LENGTH keep it.
  SQL_ASSIGN(std::string field, p.expect_ident());
  TV_TRY(p.expect_comma());
  const std::string upper = ascii_upper(name);
  if (upper == "ST_DWITHIN" || upper == "ST_DISTANCE") {
    std::optional<CheckedSlot> point[2], km_slot;
    // The point comes as (longitude, latitude) with a slot for each coordinate, and the distance
    // in km may also be a parameter.
    SQL_ASSIGN(auto pt, p.parse_point_literal(point));
    TV_TRY(p.expect_comma());
    SQL_ASSIGN(double km, p.expect_number(km_slot));
    TV_TRY(p.expect_rparen());
    if (upper == "ST_DWITHIN") return point_cond_of(CondKind::StDWithin, {}, pt, km, point, km_slot);
    return point_cond_of(CondKind::StDistance, std::move(field), pt, km, point, km_slot);
  }
  if (upper == "ST_CONTAINS") {
    SQL_ASSIGN(std::string word, p.expect_word());
    std::string w = ascii_upper(word);
    if (w == "POINT") {
      TV_TRY(p.expect_lparen());
      std::optional<CheckedSlot> point[2];
      // Longitude then latitude, with no comma between them. The two ')' close first the POINT,
      // then the function.
      SQL_ASSIGN(double lon, p.expect_number(point[0]));
      SQL_ASSIGN(double lat, p.expect_number(point[1]));
      TV_TRY(p.expect_rparen());
      TV_TRY(p.expect_rparen());
      // A contained point has no distance: x is 0 and no X slot is given.
      return point_cond_of(CondKind::StContainsPoint, {}, {lon, lat}, 0, point, std::nullopt);
    }
    if (w == "POLYGON") {
      std::vector<NumberSlot> slots;
      SQL_ASSIGN(std::vector<LatLon> poly, p.parse_polygon_literal(&slots));
      TV_TRY(p.expect_rparen());
      return polygon_cond(CondKind::StContains, std::move(poly), std::move(slots));
    }
    return SqlError::expected_token("POINT or POLYGON", std::move(word));
  }
  if (upper == "ST_WITHIN" || upper == "ST_INTERSECTS") {
    std::vector<NumberSlot> slots;
    SQL_ASSIGN(std::vector<LatLon> poly, p.parse_polygon_with_keyword(&slots));
    TV_TRY(p.expect_rparen());
    return polygon_cond(upper == "ST_WITHIN" ? CondKind::StWithin : CondKind::StIntersects,
                        std::move(poly), std::move(slots));
  }
  if (upper == "ST_AREA" || upper == "ST_LENGTH") {
    std::optional<CheckedSlot> slot;
    // The area or length threshold is the condition's x, with lat and lon left at 0.
    SQL_ASSIGN(double threshold, p.expect_number(slot));
    TV_TRY(p.expect_rparen());
    return with_number(point_cond(upper == "ST_AREA" ? CondKind::StArea : CondKind::StLength,
                                  std::move(field), 0, 0, threshold),
                       NumberSlot::Of::X, slot);
  }
  // Reached only by a name outside the seven handled above.
  return SqlError::expected_token("spatial function", std::string(name));
}

SqlResult<Cond> parse_vector_near_function(Parser& p) {
  TV_TRY(p.expect_lparen());
  SQL_ASSIGN(std::string field, p.expect_ident());
  TV_TRY(p.expect_comma());
  std::optional<CheckedSlot> query_slot;
  // The query is a literal float array or a parameter whose slot goes to vec_slot.
  SQL_ASSIGN(std::vector<float> query, p.parse_f32_array_or_param(&query_slot));
  TV_TRY(p.expect_comma());
  std::optional<CheckedSlot> k_slot;
  SQL_ASSIGN(uint64_t k, p.expect_count(k_slot));
  // A literal k over the limit fails here at parse time. A parameter k is tagged K, so a later
  // binding can apply the same limit.
  TV_TRY(check_vector_near_k(k));
  TV_TRY(p.expect_rparen());
  Cond c = Cond::of(CondKind::VectorNear, std::move(field));
  c.vec = std::move(query);
  c.vec_slot = query_slot;
  c.k = k;
  return with_number(std::move(c), NumberSlot::Of::K, k_slot);
}

SqlStatus check_vector_near_k(uint64_t k) {
  // k equal to kMaxVectorNearK is allowed.
  if (k <= kMaxVectorNearK) return {};
  return SqlError::invalid_value("VECTOR_NEAR k too large (> " + std::to_string(kMaxVectorNearK) +
                                 ")");
}

// Reads `(field, query)` only. The caller parses any comparison that follows; the query may be a
// parameter recorded in query_param.
SqlResult<Bm25Call> parse_bm25_function(Parser& p) {
  TV_TRY(p.expect_lparen());
  Bm25Call call;
  SQL_ASSIGN(call.field, p.expect_ident());
  TV_TRY(p.expect_comma());
  SQL_ASSIGN(call.query, p.expect_text(call.query_param));
  TV_TRY(p.expect_rparen());
  return call;
}

}  // namespace tolvane::sql
