// RETURN items, aggregate arithmetic, MATCH ORDER BY and WITH outputs.
#include "sql/match_clauses.h"

#include <algorithm>

#include "sql/match_parse.h"
#include "sql/projection.h"
#include "sql/score_parse.h"
#include "sql/token.h"

namespace tolvane::inline sql {

namespace {

constexpr const char* kReturnExpected =
    "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
    "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH)";
constexpr const char* kMathExpected = "number, var.field, or (expr)";
constexpr const char* kWithExpected = "number, identifier, or ( in WITH expression";
constexpr const char* kAliasExpected = "AS alias (required for aggregate/complex expressions)";

// The functions of one member of a variable a RETURN list may hold.
constexpr std::string_view kMemberFuncs[] = {
    "PATH_AVG",   "PATH_SUM",  "PATH_MIN",  "PATH_MAX",          "PATH_PRODUCT",
    "PATH_FIRST", "PATH_LAST", "AGE_DAYS",  "AGE_HOURS",         "JSON_ARRAY_LENGTH",
};

// Names that send ORDER BY to parse_score_order instead of to a key, matched after upper-casing,
// so an order key spelled like one of them, in any case, is read as a score function.
constexpr std::string_view kScoreOrderFuncs[] = {
    "BM25",       "BM25_NORM",    "VECTOR_L2",     "VECTOR_L1",
    "VECTOR_DOT", "SEARCH_SCORE", "VECTOR_COSINE", "ST_DISTANCE_KM",
};

// Builds an Item of the given kind for variable var with one key, the field; callers pass "*" as
// the field for a bare variable.
Item var_item(Item::Kind kind, std::string var, std::string field) {
  Item r;
  r.kind = kind;
  r.var = std::move(var);
  r.keys.push_back(std::move(field));
  return r;
}

// An aggregate naming no variable or key: CountStar as it stands, or a fold whose expr the caller
// fills in afterwards.
Item aggregate(AggKind agg) {
  Item r;
  r.kind = Item::Kind::Aggregate;
  r.agg = agg;
  return r;
}

// An aggregate that also names var and field, for COUNT(v.f) and COUNT(DISTINCT ...).
Item count_of(AggKind agg, std::string var, std::string field) {
  Item r = var_item(Item::Kind::Aggregate, std::move(var), std::move(field));
  r.agg = agg;
  return r;
}

// A number parameter of the arithmetic primaries, at the position: a value
// of the form (sql/bind.h), the parameter named in the expression.
SqlResult<MathExpr> number_param(Parser& p) {
  // The number is kept as parsed; when expect_number fills the slot, the expression also records
  // that slot's parameter index.
  std::optional<CheckedSlot> slot;
  SQL_ASSIGN(double x, p.expect_number(slot));
  MathExpr e = MathExpr::number(x);
  if (slot) e.param = slot->param;
  return e;
}

// A pattern variable: a name read by expect_ident that is no reserved name
// ("__anon_hop..." names the unnamed hop destinations).
SqlResult<std::string> expect_var(Parser& p) {
  // check_pattern_var rejects a reserved name, so a user cannot refer to an unnamed hop
  // destination by its internal name.
  SQL_ASSIGN(std::string v, p.expect_ident());
  TV_TRY(check_pattern_var(v));
  return v;
}

// v or v.f (f "*" without a dot).
SqlResult<std::pair<std::string, std::string>> var_dot_field_or_star(Parser& p) {
  // Without a dot the field is "*", which is how callers tell a bare variable from v.f.
  SQL_ASSIGN(std::string v, expect_var(p));
  if (!p.at(TokKind::Dot)) return std::pair(std::move(v), std::string("*"));
  p.bump();
  SQL_ASSIGN(std::string f, p.expect_ident());
  return std::pair(std::move(v), std::move(f));
}

// Called at COUNT, which the first bump skips. COUNT(*) and COUNT(v) give CountStar, COUNT(v.f)
// gives Count, and DISTINCT before v or v.f gives CountDistinct with field "*" or f. DISTINCT
// followed by * still yields CountStar.
SqlResult<Item> parse_count_item(Parser& p) {
  p.bump();
  TV_TRY(p.expect_lparen());
  bool distinct = false;
  if (p.at_kw(Kw::Distinct)) {
    p.bump();
    distinct = true;
  }
  Item r = aggregate(AggKind::CountStar);
  if (p.at(TokKind::Star)) {
    p.bump();
  } else {
    SQL_ASSIGN(auto vf, var_dot_field_or_star(p));
    // COUNT(v) counts the rows (v is bound in every one), COUNT(v.f) the
    // rows where v.f holds a value.
    if (distinct) {
      r = count_of(AggKind::CountDistinct, std::move(vf.first), std::move(vf.second));
    } else if (vf.second != "*") {
      r = count_of(AggKind::Count, std::move(vf.first), std::move(vf.second));
    }
  }
  TV_TRY(p.expect_rparen());
  return r;
}

// Called at CASE. WHEN and ELSE clauses are read in any order and number until END; each WHEN is
// var.field, a comparison and a value, then THEN and a stored value. A later ELSE replaces an
// earlier one, and CASE END gives no branches.
SqlResult<Item> parse_case_item(Parser& p) {
  p.bump();
  Item r;
  r.kind = Item::Kind::Case;
  for (;;) {
    if (p.at_kw(Kw::When)) {
      p.bump();
      CaseCond c;
      SQL_ASSIGN(c.var, expect_var(p));
      TV_TRY(p.expect_dot());
      SQL_ASSIGN(c.field, p.expect_ident());
      SQL_ASSIGN(c.op, p.parse_cmp_op());
      SQL_ASSIGN(c.val, p.parse_value());
      TV_TRY(p.expect_kw(Kw::Then, "THEN"));
      SQL_ASSIGN(Json result, p.parse_stored_value());
      r.case_.branches.emplace_back(std::move(c), std::move(result));
    } else if (p.at_kw(Kw::Else)) {
      p.bump();
      SQL_ASSIGN(r.case_.else_val, p.parse_stored_value());
    } else {
      TV_TRY(p.expect_kw(Kw::End, "END"));
      return r;
    }
  }
}

// An identifier: a path or time function, NOW(), v.*, v.f or v.
SqlResult<Item> parse_word_item(Parser& p) {
  // Upper-casing lets function names match in any case. Every PATH_ word takes this path, and
  // member_func_item rejects those it does not know.
  std::string upper = ascii_upper(p.peek().text);
  if (upper.starts_with("PATH_") || upper == "AGE_DAYS" || upper == "AGE_HOURS" ||
      upper == "JSON_ARRAY_LENGTH") {
    SQL_ASSIGN(std::string name, p.expect_ident());
    TV_TRY(p.expect_lparen());
    SQL_ASSIGN(std::string v, expect_var(p));
    TV_TRY(p.expect_dot());
    SQL_ASSIGN(std::string f, p.expect_ident());
    TV_TRY(p.expect_rparen());
    return member_func_item(ascii_upper(name), std::move(v), std::move(f));
  }
  // NOW takes empty parentheses and yields a Function item without args, which debug_string prints
  // as a bare name.
  if (upper == "NOW") {
    p.bump();
    TV_TRY(p.expect_lparen());
    TV_TRY(p.expect_rparen());
    Item now;
    now.kind = Item::Kind::Function;
    now.fn = "NOW";
    return now;
  }
  // Any other identifier is a pattern variable: v alone is a Field with "*", v.* a Node, and v.f a
  // Field.
  SQL_ASSIGN(std::string v, expect_var(p));
  if (!p.at(TokKind::Dot)) return var_item(Item::Kind::Field, std::move(v), "*");
  p.bump();
  if (p.at(TokKind::Star)) {
    p.bump();
    Item node;
    node.kind = Item::Kind::Node;
    node.var = std::move(v);
    return node;
  }
  SQL_ASSIGN(std::string f, p.expect_ident());
  return var_item(Item::Kind::Field, std::move(v), std::move(f));
}

// Dispatches on the current token: the SUM, AVG, MIN and MAX keywords, COUNT, CASE, or an
// identifier. Other keywords and tokens fail with kReturnExpected.
SqlResult<Item> parse_return_form(Parser& p) {
  const Tok& t = p.peek();
  if (t.is(TokKind::Kw)) {
    std::optional<AggKind> agg;
    switch (t.kw) {
      case Kw::Sum: agg = AggKind::Sum; break;
      case Kw::Avg: agg = AggKind::Avg; break;
      case Kw::Min: agg = AggKind::Min; break;
      case Kw::Max: agg = AggKind::Max; break;
      case Kw::Count: return parse_count_item(p);
      case Kw::Case: return parse_case_item(p);
      default: break;
    }
    // A fold takes one arithmetic expression in parentheses, kept in expr.
    if (agg) {
      p.bump();
      TV_TRY(p.expect_lparen());
      Item r = aggregate(*agg);
      SQL_ASSIGN(r.expr, parse_math_expr(p));
      TV_TRY(p.expect_rparen());
      return r;
    }
  } else if (t.is(TokKind::Ident)) {
    return parse_word_item(p);
  }
  return SqlError::expected_token(kReturnExpected, tok_debug(t));
}

// All four operators share one level. parse_math_expr folds them left to right with no precedence,
// so RETURN arithmetic differs from WITH arithmetic.
std::optional<MathKind> math_op(const Tok& t) {
  switch (t.kind) {
    case TokKind::Star: return MathKind::Mul;
    case TokKind::Plus: return MathKind::Add;
    case TokKind::Dash: return MathKind::Sub;
    case TokKind::Slash: return MathKind::Div;
    default: return std::nullopt;
  }
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Clears the parser's score-qualifier list when the ORDER BY score is read.
class QualifierScope {
 public:
  // Lends the parser the vector for the scope's life. The destructor clears it again on every
  // exit, including an early return out of SQL_ASSIGN, so the parser never keeps a pointer to the
  // caller's local.
  QualifierScope(Parser& p, std::vector<std::string>* out) : p_(p) { p_.set_score_qualifiers(out); }
  ~QualifierScope() { p_.set_score_qualifiers(nullptr); }
  QualifierScope(const QualifierScope&) = delete;
  QualifierScope& operator=(const QualifierScope&) = delete;

 private:
  Parser& p_;
};

// The qualifiers the score expression uses are gathered while the scope is open. All must name the
// same variable: a score over a.x and b.y fails. The one variable is then checked as a pattern
// variable and becomes score_var.
SqlResult<MatchOrder> parse_score_order(Parser& p) {
  std::vector<std::string> vars;
  MatchOrder o;
  {
    QualifierScope scope(p, &vars);
    SQL_ASSIGN(ScoreExpr e, parse_score_expr(p));
    // The direction true is provisional; parse_sort_dir overwrites it once the qualifiers pass.
    o.score_order.emplace(std::move(e), true);
  }
  for (const std::string& v : vars) {
    if (v != vars.front()) {
      return SqlError::invalid_value("ORDER BY score names two variables, '" + vars.front() +
                                     "' and '" + v + "'; a score ordering scores one node");
    }
  }
  if (!vars.empty()) {
    TV_TRY(check_pattern_var(vars.front()));
    o.score_var = vars.front();
  }
  o.score_order->second = p.parse_sort_dir();
  return o;
}

// Two levels, additive here and multiplicative below, give WITH arithmetic the usual precedence: a
// + b * c parses as Add(a, Mul(b, c)).
std::optional<MathKind> with_add_op(const Tok& t) {
  if (t.is(TokKind::Plus)) return MathKind::Add;
  if (t.is(TokKind::Dash)) return MathKind::Sub;
  return std::nullopt;
}

std::optional<MathKind> with_mul_op(const Tok& t) {
  if (t.is(TokKind::Star)) return MathKind::Mul;
  if (t.is(TokKind::Slash)) return MathKind::Div;
  return std::nullopt;
}

}  // namespace

// The name a RETURN item gets without AS. v.f gives "v.f", a bare v or v.* gives "v", and a
// literal gives its JSON text. Every count kind gives "count".
std::string default_return_alias(const Item& r) {
  switch (r.kind) {
    case Item::Kind::Field: return r.member() == "*" ? r.var : r.var + "." + r.member();
    case Item::Kind::Node: return r.var;
    case Item::Kind::Literal: return r.literal.dump();
    case Item::Kind::Case: return "case";
    case Item::Kind::Aggregate:
      switch (r.agg) {
        case AggKind::Sum: return "sum";
        case AggKind::Avg: return "avg";
        case AggKind::Min: return "min";
        case AggKind::Max: return "max";
        default: return "count";
      }
    default: {
      // A function is named after itself in lower case.
      std::string name = r.fn;
      // Lower-casing is ASCII only: PATH_AVG gives "path_avg".
      for (char& c : name) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return name;
    }
  }
}

// ---- RETURN --------------------------------------------------------------------

SqlResult<std::vector<MatchReturnItem>> parse_agg_return_list(Parser& p) {
  // One or more items separated by commas; the first failing item fails the list.
  std::vector<MatchReturnItem> items;
  SQL_ASSIGN(MatchReturnItem first, parse_agg_return_item(p));
  items.push_back(std::move(first));
  while (p.at(TokKind::Comma)) {
    p.bump();
    SQL_ASSIGN(MatchReturnItem next, parse_agg_return_item(p));
    items.push_back(std::move(next));
  }
  return items;
}

// The alias is taken from AS when present; otherwise from the column a literal reports, or else
// from default_return_alias.
SqlResult<MatchReturnItem> parse_agg_return_item(Parser& p) {
  Item r;
  std::optional<std::string> column;  // a literal's column without AS
  if (at_literal(p)) {
    SQL_ASSIGN(LiteralItem lit, parse_literal_item(p));
    r.kind = Item::Kind::Literal;
    r.literal = std::move(lit.value);
    column = std::move(lit.column);
  } else {
    SQL_ASSIGN(r, parse_return_form(p));
  }
  std::string alias;
  if (p.at_kw(Kw::As)) {
    p.bump();
    SQL_ASSIGN(alias, p.expect_ident());
  } else {
    alias = column ? std::move(*column) : default_return_alias(r);
  }
  return MatchReturnItem(std::move(r), std::move(alias));
}

// upper must already be upper case and listed in kMemberFuncs; an unlisted PATH_FOO fails here.
// The item holds the variable, plus the field as its single Field argument.
SqlResult<Item> member_func_item(std::string_view upper, std::string var, std::string field) {
  const auto* end = std::end(kMemberFuncs);
  if (std::find(std::begin(kMemberFuncs), end, upper) == end) {
    return SqlError::expected_token("known PATH_* or time function", std::string(upper));
  }
  Item r;
  r.kind = Item::Kind::Function;
  r.fn = std::string(upper);
  r.var = std::move(var);
  r.args.push_back(ItemArg{ItemArg::Kind::Field, std::move(field), 0});
  return r;
}

// Folds left to right: for a + b * c, left becomes Add(a, b) and then Mul(Add(a, b), c).
SqlResult<MathExpr> parse_math_expr(Parser& p) {
  SQL_ASSIGN(MathExpr left, parse_math_primary(p));
  while (std::optional<MathKind> op = math_op(p.peek())) {
    p.bump();
    SQL_ASSIGN(MathExpr right, parse_math_primary(p));
    left = MathExpr::binary(*op, std::move(left), std::move(right));
  }
  return left;
}

// An identifier or keyword starts a reference, so a bare name becomes field "*". A parenthesis
// opens a nested expression, and enter_nested is checked before the guard is built.
SqlResult<MathExpr> parse_math_primary(Parser& p) {
  const Tok& t = p.peek();
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::Kw: {
      SQL_ASSIGN(auto vf, var_dot_field_or_star(p));
      return MathExpr::field_ref(std::move(vf.first), std::move(vf.second));
    }
    case TokKind::Num: {
      double x = t.num;
      p.bump();
      return MathExpr::number(x);
    }
    case TokKind::LParen: {
      p.bump();
      TV_TRY(p.enter_nested());
      NestGuard guard(p);
      SQL_ASSIGN(MathExpr inner, parse_math_expr(p));
      TV_TRY(p.expect_rparen());
      return inner;
    }
    // A parameter is read as a number carrying its parameter index.
    case TokKind::Param: return number_param(p);
    default:
      return SqlError::expected_token(kMathExpected, tok_debug(t));
  }
}

// ---- ORDER BY ------------------------------------------------------------------

SqlResult<MatchOrder> parse_match_order(Parser& p) {
  // Without ORDER the result is an empty MatchOrder. A score-function name hands off to
  // parse_score_order. Otherwise the key is a name or v.f; only the dotted form checks v as a
  // pattern variable and sets order_by_var_field.
  if (!p.at_kw(Kw::Order)) return MatchOrder{};
  p.bump();
  TV_TRY(p.expect_kw(Kw::By, "BY"));
  if (p.at(TokKind::Ident)) {
    std::string upper = ascii_upper(p.peek().text);
    for (std::string_view f : kScoreOrderFuncs) {
      if (f == upper) return parse_score_order(p);
    }
  }
  SQL_ASSIGN(std::string key, p.expect_ident());
  MatchOrder o;
  if (p.at(TokKind::Dot)) {
    TV_TRY(check_pattern_var(key));
    p.bump();
    SQL_ASSIGN(std::string second, p.expect_ident());
    key += '.';
    key += second;
    o.order_by_var_field = true;
  }
  // The key is kept as one string, so a.x is stored as "a.x", paired with its direction.
  o.order_key.emplace(std::move(key), p.parse_sort_dir());
  return o;
}

// Passes when there is no score order, or when it names no variable. WITH stages reject any score
// order. Otherwise the variable must be a node variable: edge variables are tested first so they
// get their own message, then any unbound name is rejected.
SqlStatus check_score_order(const MatchOrder& order, const MatchBindings& bindings) {
  if (!order.score_order) return {};
  if (bindings.has_with_stages) {
    return SqlError::invalid_value(
        "ORDER BY a score function is not allowed with WITH stages: their rows keep no node "
        "to score");
  }
  if (!order.score_var) return {};
  const std::string& v = *order.score_var;
  if (contains(bindings.edge_vars, v)) {
    return SqlError::invalid_value("ORDER BY score names edge variable '" + v +
                                   "'; a score ordering scores a node variable");
  }
  if (!contains(bindings.node_vars, v)) {
    return SqlError::invalid_value("ORDER BY score names variable '" + v +
                                   "', which the MATCH pattern does not bind");
  }
  return {};
}

// ---- WITH outputs ----------------------------------------------------------------

SqlResult<std::vector<MatchReturnItem>> parse_with_output_list(Parser& p) {
  // One or more outputs separated by commas; the first failing output fails the list.
  std::vector<MatchReturnItem> items;
  SQL_ASSIGN(MatchReturnItem first, parse_with_output_item(p));
  items.push_back(std::move(first));
  while (p.at(TokKind::Comma)) {
    p.bump();
    SQL_ASSIGN(MatchReturnItem next, parse_with_output_item(p));
    items.push_back(std::move(next));
  }
  return items;
}

// COUNT takes an optional *, so COUNT() and COUNT(*) both give CountStar. SUM, AVG, MIN and MAX
// take a parenthesized WITH expression. Anything else is an expression: a bare reference becomes a
// Field item, any other expression a Math item.
SqlResult<MatchReturnItem> parse_with_output_item(Parser& p) {
  const Tok& t = p.peek();
  std::optional<AggKind> agg;
  if (t.is(TokKind::Kw)) {
    switch (t.kw) {
      case Kw::Sum: agg = AggKind::Sum; break;
      case Kw::Avg: agg = AggKind::Avg; break;
      case Kw::Min: agg = AggKind::Min; break;
      case Kw::Max: agg = AggKind::Max; break;
      case Kw::Count: agg = AggKind::CountStar; break;
      default: break;
    }
  }
  Item out;
  // An empty optional compares unequal here, so a non-aggregate does not take this branch.
  if (agg == AggKind::CountStar) {
    p.bump();
    TV_TRY(p.expect_lparen());
    if (p.at(TokKind::Star)) p.bump();
    TV_TRY(p.expect_rparen());
    out = aggregate(AggKind::CountStar);
  } else if (agg) {
    p.bump();
    out = aggregate(*agg);
    SQL_ASSIGN(out.expr, parse_with_paren_math_expr(p));
  } else {
    SQL_ASSIGN(MathExpr e, parse_with_math_expr(p));
    if (e.kind == MathKind::Field) {
      out = var_item(Item::Kind::Field, std::move(e.var), std::move(e.field));
    } else {
      out.kind = Item::Kind::Math;
      out.expr = std::move(e);
    }
  }
  if (p.at_kw(Kw::As)) {
    p.bump();
    SQL_ASSIGN(std::string alias, p.expect_ident());
    return MatchReturnItem(std::move(out), std::move(alias));
  }
  // A plain v.f is named f, a plain name itself.
  if (out.kind == Item::Kind::Field) {
    // Without AS, v.f is named f and a bare n is named n; any other output must have AS.
    std::string alias = out.member() == "*" ? out.var : out.member();
    return MatchReturnItem(std::move(out), std::move(alias));
  }
  return SqlError::expected_token(kAliasExpected, tok_debug(p.peek()));
}

SqlResult<MathExpr> parse_with_math_expr(Parser& p) {
  SQL_ASSIGN(MathExpr left, parse_with_math_term(p));
  while (std::optional<MathKind> op = with_add_op(p.peek())) {
    p.bump();
    SQL_ASSIGN(MathExpr right, parse_with_math_term(p));
    left = MathExpr::binary(*op, std::move(left), std::move(right));
  }
  return left;
}

SqlResult<MathExpr> parse_with_math_term(Parser& p) {
  SQL_ASSIGN(MathExpr left, parse_with_math_primary(p));
  while (std::optional<MathKind> op = with_mul_op(p.peek())) {
    p.bump();
    SQL_ASSIGN(MathExpr right, parse_with_math_primary(p));
    left = MathExpr::binary(*op, std::move(left), std::move(right));
  }
  return left;
}

// A bare first name is not checked as a pattern variable; only a name followed by a dot is.
SqlResult<MathExpr> parse_with_math_primary(Parser& p) {
  const Tok& t = p.peek();
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::Kw: {
      SQL_ASSIGN(std::string first, p.expect_ident());
      if (!p.at(TokKind::Dot)) return MathExpr::field_ref(std::move(first), "*");
      TV_TRY(check_pattern_var(first));
      p.bump();
      SQL_ASSIGN(std::string second, p.expect_ident());
      return MathExpr::field_ref(std::move(first), std::move(second));
    }
    case TokKind::Num: {
      double x = t.num;
      p.bump();
      return MathExpr::number(x);
    }
    case TokKind::LParen:
      return parse_with_paren_math_expr(p);
    case TokKind::Param: return number_param(p);
    default:
      return SqlError::expected_token(kWithExpected, tok_debug(t));
  }
}

// Expects the opening parenthesis itself; it is shared by the fold arguments and by parenthesized
// primaries.
SqlResult<MathExpr> parse_with_paren_math_expr(Parser& p) {
  TV_TRY(p.expect_lparen());
  TV_TRY(p.enter_nested());
  NestGuard guard(p);
  SQL_ASSIGN(MathExpr inner, parse_with_math_expr(p));
  TV_TRY(p.expect_rparen());
  return inner;
}

// ---- debug texts -------------------------------------------------------------------

namespace {

// Any kind other than the five named prints "Div".
const char* math_kind_name(MathKind k) {
  switch (k) {
    case MathKind::Field: return "Field";
    case MathKind::Num: return "Num";
    case MathKind::Mul: return "Mul";
    case MathKind::Add: return "Add";
    case MathKind::Sub: return "Sub";
    default: return "Div";
  }
}

// SUM, AVG, MIN, MAX as the debug texts name them.
const char* fold_debug_name(AggKind a) {
  // Any kind other than Sum, Avg and Min prints "Max"; only the four folds reach it.
  switch (a) {
    case AggKind::Sum: return "Sum";
    case AggKind::Avg: return "Avg";
    case AggKind::Min: return "Min";
    default: return "Max";
  }
}

// A WITH expression: a bare name prints as Name(n).
std::string with_debug(const MathExpr& e) {
  // a.x + b prints as Add(Field(a.x), Name(b)); operators recurse on their two args.
  switch (e.kind) {
    case MathKind::Field:
      return e.field == "*" ? "Name(" + e.var + ")" : "Field(" + e.var + "." + e.field + ")";
    case MathKind::Num: return "Num(" + f64_debug(e.num) + ")";
    default:
      return std::string(math_kind_name(e.kind)) + "(" + with_debug(e.args[0]) + ", " +
             with_debug(e.args[1]) + ")";
  }
}

}  // namespace

// Unlike with_debug, a bare name prints as Field(v.*).
std::string debug_string(const MathExpr& e) {
  std::string s = math_kind_name(e.kind);
  switch (e.kind) {
    case MathKind::Field: return s + "(" + e.var + "." + e.field + ")";
    case MathKind::Num: return s + "(" + f64_debug(e.num) + ")";
    default: return s + "(" + debug_string(e.args[0]) + ", " + debug_string(e.args[1]) + ")";
  }
}

// A fold prints as, for example, Sum(Field(a.x)). Item kinds without a case, such as Math, print
// "?".
std::string debug_string(const Item& r) {
  switch (r.kind) {
    case Item::Kind::Field: return "Field(" + r.var + "." + r.member() + ")";
    case Item::Kind::Node: return "Node(" + r.var + ")";
    case Item::Kind::Case: return "Case(" + r.case_.serialize() + ")";
    case Item::Kind::Literal: return "Literal(" + r.literal.dump() + ")";
    case Item::Kind::Aggregate:
      switch (r.agg) {
        case AggKind::CountStar: return "CountStar";
        case AggKind::Count: return "Count(" + r.var + "." + r.member() + ")";
        case AggKind::CountDistinct: return "CountDistinct(" + r.var + "." + r.member() + ")";
        default: return fold_debug_name(r.agg) + ("(" + debug_string(r.expr) + ")");
      }
      break;
    case Item::Kind::Function: {
      // PATH_AVG prints as PathAvg, NOW as Now.
      std::string name;
      // Each underscore is dropped and the letter after it kept as is, while other letters are
      // lowered: JSON_ARRAY_LENGTH prints JsonArrayLength.
      bool upper = true;
      for (char c : r.fn) {
        if (c == '_') {
          upper = true;
          continue;
        }
        name += upper ? c : char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        upper = false;
      }
      if (r.args.empty()) return name;
      return name + "(" + r.var + "." + r.member() + ")";
    }
    default: break;
  }
  return "?";
}

std::string debug_string(const MatchReturnItem& item) {
  return debug_string(item.first) + " AS " + debug_quote(item.second);
}

// COUNT prints "Count" and folds print with WITH forms. A field prints as Plain(Name(n)) or
// Plain(Field(v.f)), and a Math item as Plain of its expression.
std::string with_output_debug(const MatchReturnItem& item) {
  const Item& r = item.first;
  std::string s;
  if (r.is(AggKind::CountStar)) {
    s = "Count";
  } else if (r.kind == Item::Kind::Aggregate) {
    s = fold_debug_name(r.agg) + ("(" + with_debug(r.expr) + ")");
  } else if (r.kind == Item::Kind::Field) {
    s = "Plain(" + with_debug(MathExpr::field_ref(r.var, r.member())) + ")";
  } else {
    s = "Plain(" + with_debug(r.expr) + ")";
  }
  return s + " AS " + debug_quote(item.second);
}

std::string debug_string(const MatchOrder& o) {
  // A key order is printed in preference to a score order; true prints ASC. Key "a.x" descending
  // prints key, the quoted "a.x" and DESC.
  if (o.order_key) {
    return "key " + debug_quote(o.order_key->first) + (o.order_key->second ? " ASC" : " DESC");
  }
  if (o.score_order) {
    std::string s = "score " + score_debug(o.score_order->first) +
                    (o.score_order->second ? " ASC" : " DESC");
    if (o.score_var) s += " of " + *o.score_var;
    return s;
  }
  return "none";
}

}  // namespace tolvane::sql
