// The score-expression grammar.
#include "sql/score_parse.h"

#include "sql/cond.h"
#include "sql/synthetic.h"

namespace tolvane::inline sql {

namespace {

// Text of the error when a token can start no atom; the default case of parse_score_atom reports
// it together with the token it found.
constexpr const char* kAtomExpected =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
    "VECTOR_DOT, VECTOR_L1, ST_DISTANCE_KM, or parentheses)";

// The function form named upper; nullopt when upper names no function.
[[gnu::noinline]] std::optional<SqlResult<ScoreExpr>> parse_score_function(
    Parser& p, const std::string& upper) {
  // BM25 and BM25_NORM read the field and the query text the same way. When the query comes from a
  // parameter, expect_text records that parameter's index in query_param, and note_score_copies
  // later counts it.
  if (upper == "BM25" || upper == "BM25_NORM") {
    TV_TRY(p.expect_lparen());
    SQL_ASSIGN(std::string field, expect_score_field(p));
    TV_TRY(p.expect_comma());
    std::optional<uint32_t> query_param;
    SQL_ASSIGN(std::string query, p.expect_text(query_param));
    if (upper == "BM25") {
      TV_TRY(p.expect_rparen());
      ScoreExpr e = ScoreExpr::bm25(std::move(field), std::move(query));
      e.query_param = query_param;
      return e;
    }
    // Without a third argument k stays 1.0, so BM25_NORM(body, 'x') gets k = 1.0. A k given as a
    // parameter leaves its checked slot, which is recorded as NumberSlot X.
    double k = 1.0;
    std::optional<CheckedSlot> k_slot;
    if (p.at(TokKind::Comma)) {
      p.bump();
      SQL_ASSIGN(k, p.expect_number(k_slot));
    }
    TV_TRY(p.expect_rparen());
    ScoreExpr e = ScoreExpr::bm25_norm(std::move(field), std::move(query), k);
    e.query_param = query_param;
    if (k_slot) e.number_slots.push_back({NumberSlot::Of::X, *k_slot});
    return e;
  }
  if (upper == "SEARCH_SCORE") {
    TV_TRY(p.expect_lparen());
    std::optional<uint32_t> query_param;
    SQL_ASSIGN(std::string query, p.expect_text(query_param));
    TV_TRY(p.expect_rparen());
    ScoreExpr e = ScoreExpr::search_score(std::move(query));
    e.query_param = query_param;
    return e;
  }
  // Each name maps to at most one vector kind. Any other name leaves vk empty and falls through to
  // the ST_DISTANCE_KM test.
  std::optional<ScoreKind> vk;
  if (upper == "VECTOR_COSINE") vk = ScoreKind::VectorCosine;
  if (upper == "VECTOR_L2") vk = ScoreKind::VectorL2;
  if (upper == "VECTOR_DOT") vk = ScoreKind::VectorDot;
  if (upper == "VECTOR_L1") vk = ScoreKind::VectorL1;
  if (vk) {
    TV_TRY(p.expect_lparen());
    SQL_ASSIGN(std::string field, expect_score_field(p));
    TV_TRY(p.expect_comma());
    std::optional<CheckedSlot> vec_slot;
    // The query vector is written inline or as a parameter; any slot the parser fills is kept in
    // vec_slot.
    SQL_ASSIGN(std::vector<float> q, p.parse_f32_array_or_param(&vec_slot));
    TV_TRY(p.expect_rparen());
    ScoreExpr e = ScoreExpr::vector(*vk, std::move(field), std::move(q));
    e.vec_slot = vec_slot;
    return e;
  }
  if (upper == "ST_DISTANCE_KM") {
    TV_TRY(p.expect_lparen());
    SQL_ASSIGN(std::string field, expect_score_field(p));
    TV_TRY(p.expect_comma());
    std::optional<CheckedSlot> point[2];
    // POINT is written lon then lat, so pt.first is the longitude; st_distance takes latitude
    // first, hence the swap. point[0] and point[1] hold the slots of the lon and lat parameters.
    SQL_ASSIGN(auto pt, p.parse_point_literal(point));
    TV_TRY(p.expect_rparen());
    ScoreExpr e = ScoreExpr::st_distance(std::move(field), pt.second, pt.first);
    if (point[0]) e.number_slots.push_back({NumberSlot::Of::Lon, *point[0]});
    if (point[1]) e.number_slots.push_back({NumberSlot::Of::Lat, *point[1]});
    return e;
  }
  // nullopt, unlike an error, lets parse_word_score read the word as a field name instead.
  return std::nullopt;
}

}  // namespace

namespace {

// Reads the right operand with next and folds left := kind(left, right).
// Kept out of line so the recursive path holds one operand per frame.
[[gnu::noinline]] SqlStatus fold_operand(Parser& p, SqlResult<ScoreExpr>& left, ScoreKind kind,
                                         SqlResult<ScoreExpr> (*next)(Parser&)) {
  // Skips the operator token the caller matched. left is replaced only when the right operand
  // parses; on failure the error goes back through TV_TRY.
  p.bump();
  SqlResult<ScoreExpr> right = next(p);
  if (!right.ok()) return std::move(right.error());
  left = ScoreExpr::binary(kind, std::move(left).value(), std::move(right).value());
  return {};
}

// An error passes through unchanged, so a failing operand under a run of dashes reaches the caller
// as it was.
[[gnu::noinline]] SqlResult<ScoreExpr> negate(SqlResult<ScoreExpr> inner) {
  if (!inner.ok()) return inner;
  return ScoreExpr::neg(std::move(inner).value());
}

}  // namespace

namespace {

// Whether the tokens from `start` to the parser's place hold a JSON path
// (-> or ->>).
bool holds_json_path(Parser& p, size_t start) {
  // Rewinds to start and looks at the end - start tokens by offset, then restores end, so the
  // parser's position is unchanged.
  const size_t end = p.pos();
  p.set_pos(start);
  bool found = false;
  for (size_t i = 0; i < end - start && !found; ++i) {
    found = p.peek_at(i).is(TokKind::Arrow) || p.peek_at(i).is(TokKind::LongArrow);
  }
  p.set_pos(end);
  return found;
}

}  // namespace

// The loop stops as soon as left fails, and that error is returned below. 1 - 2 - 3 folds left:
// Sub(Sub(1, 2), 3).
SqlResult<ScoreExpr> parse_score_expr(Parser& p) {
  const size_t start = p.pos();
  SqlResult<ScoreExpr> left = parse_score_mul(p);
  while (left.ok() && (p.at(TokKind::Plus) || p.at(TokKind::Dash))) {
    ScoreKind k = p.at(TokKind::Plus) ? ScoreKind::Add : ScoreKind::Sub;
    TV_TRY(fold_operand(p, left, k, parse_score_mul));
  }
  // A field with a JSON path stands alone as a key (its caller reads the
  // path); as an operand it would be read as a member of that name.
  if (left.ok() && left.value().kind != ScoreKind::Field && holds_json_path(p, start)) {
    // Only a whole expression that is one field may hold a path. a->b and (a->b) pass, while a->b
    // + 1 and -a->b are refused.
    return SqlError::invalid_value("a JSON path (-> or ->>) cannot be an operand of a score expression");
  }
  return left;
}

// Multiplication binds tighter because each operand here is a unary. 2 + 3 * x gives Add(Lit(2),
// Mul(Lit(3), Field("x"))).
SqlResult<ScoreExpr> parse_score_mul(Parser& p) {
  SqlResult<ScoreExpr> left = parse_score_unary(p);
  while (left.ok() && (p.at(TokKind::Star) || p.at(TokKind::Slash))) {
    ScoreKind k = p.at(TokKind::Star) ? ScoreKind::Mul : ScoreKind::Div;
    TV_TRY(fold_operand(p, left, k, parse_score_unary));
  }
  return left;
}

// Each leading dash enters one nesting level, so a long run of dashes meets the parser's nesting
// check instead of recursing without a bound.
SqlResult<ScoreExpr> parse_score_unary(Parser& p) {
  if (!p.at(TokKind::Dash)) return parse_score_atom(p);
  TV_TRY(p.enter_nested());
  NestGuard guard(p);
  p.bump();
  return negate(parse_score_unary(p));
}

namespace {

// The caller has already consumed the opening parenthesis; the inner expression must be followed
// by a closing one.
[[gnu::noinline]] SqlResult<ScoreExpr> parse_paren_score(Parser& p) {
  TV_TRY(p.enter_nested());
  NestGuard guard(p);
  SqlResult<ScoreExpr> inner = parse_score_expr(p);
  if (!inner.ok()) return inner;
  TV_TRY(p.expect_rparen());
  return inner;
}

// A word: a function form, or a field with an optional JSON path.
[[gnu::noinline]] SqlResult<ScoreExpr> parse_word_score(Parser& p, std::string word) {
  // Function names match in any letter case through upper, while a field keeps the word exactly as
  // written.
  std::string upper = ascii_upper(word);
  if (std::optional<SqlResult<ScoreExpr>> f = parse_score_function(p, upper)) {
    return std::move(*f);
  }
  // The word must pass check_user_name before it names a member. Any JSON path tail is read here,
  // but only the field's name goes into the ScoreExpr.
  TV_TRY(check_user_name(word));
  SQL_ASSIGN(FieldRef field, parse_json_path_tail(p, std::move(word)));
  return ScoreExpr::field_ref(std::move(field.name));
}

}  // namespace

SqlResult<ScoreExpr> parse_score_atom(Parser& p) {
  const Tok& t = p.peek();
  switch (t.kind) {
    case TokKind::Num: {
      double v = t.num;
      p.bump();
      return ScoreExpr::lit(v);
    }
    // A parameter becomes a literal of its value; its slot is kept as NumberSlot X so that the
    // bound value can be found in the tree.
    case TokKind::Param: {
      std::optional<CheckedSlot> slot;
      SQL_ASSIGN(double v, p.expect_number(slot));
      ScoreExpr e = ScoreExpr::lit(v);
      if (slot) e.number_slots.push_back({NumberSlot::Of::X, *slot});
      return e;
    }
    case TokKind::LParen:
      p.bump();
      return parse_paren_score(p);
    case TokKind::Ident: {
      std::string word = t.text;
      p.bump();
      return parse_word_score(p, std::move(word));
    }
    // The error names the offending token, and the token is consumed before the error is returned.
    default: {
      std::string got = tok_debug(t);
      p.bump();
      return SqlError::expected_token(kAtomExpected, std::move(got));
    }
  }
}

// d.body gives "body"; the qualifier d is handed to note_score_qualifier rather than returned.
SqlResult<std::string> expect_score_field(Parser& p) {
  SQL_ASSIGN(std::string name, p.expect_ident());
  if (!p.at(TokKind::Dot)) return name;
  p.bump();
  p.note_score_qualifier(name);
  return p.expect_ident();
}

// Recurses through args. A binary kind without exactly two args, or Neg without exactly one,
// prints name(?) instead of reading past the end of args.
std::string score_debug(const ScoreExpr& e) {
  const std::string name = score_kind_name(e.kind);
  switch (e.kind) {
    case ScoreKind::Lit:
      return name + "(" + f64_debug(e.num) + ")";
    case ScoreKind::Field:
      return name + "(" + debug_quote(e.field) + ")";
    case ScoreKind::Bm25:
      return name + "(" + debug_quote(e.field) + ", " + debug_quote(e.query) + ")";
    case ScoreKind::Bm25Norm:
      return name + "(" + debug_quote(e.field) + ", " + debug_quote(e.query) + ", " +
             f64_debug(e.num) + ")";
    case ScoreKind::SearchScore:
      return name + "(" + debug_quote(e.query) + ")";
    case ScoreKind::VectorCosine:
    case ScoreKind::VectorL2:
    case ScoreKind::VectorDot:
    case ScoreKind::VectorL1: {
      std::string s = name + "(" + debug_quote(e.field) + ", [";
      for (size_t i = 0; i < e.vec.size(); ++i) {
        if (i > 0) s += ", ";
        s += f64_debug(e.vec[i]);
      }
      return s + "])";
    }
    // Prints latitude then longitude, the order in which st_distance took them, not the POINT(lon
    // lat) order of the query.
    case ScoreKind::StDistance:
      return name + "(" + debug_quote(e.field) + ", " + f64_debug(e.lat) + ", " +
             f64_debug(e.lon) + ")";
    case ScoreKind::Add:
    case ScoreKind::Sub:
    case ScoreKind::Mul:
    case ScoreKind::Div:
      if (e.args.size() != 2) return name + "(?)";
      return name + "(" + score_debug(e.args[0]) + ", " + score_debug(e.args[1]) + ")";
    case ScoreKind::Neg:
      if (e.args.size() != 1) return name + "(?)";
      return name + "(" + score_debug(e.args[0]) + ")";
  }
  // Reached only for a kind that none of the cases above lists.
  return name;
}

}  // namespace tolvane::sql
