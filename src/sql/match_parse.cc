// The MATCH pattern grammar: node patterns, hop chains, the statement with
// its WHERE clause, WITH stages and GROUP BY check, and the function filters.
#include "sql/match_parse.h"

#include <cmath>
#include <cstdio>

#include "sql/cond.h"
#include "sql/score_parse.h"
#include "sql/synthetic.h"

namespace tolvane::inline sql {

// Every variable a pattern writes goes through here: start and destination node variables, edge
// variables and the start variable of a WITH stage. Names that anon_hop_var gives to unnamed
// destinations are not passed through it.
SqlStatus check_pattern_var(std::string_view name) {
  TV_TRY(check_user_name(name));
  if (name.starts_with(kAnonHopPrefix)) {
    return SqlError::invalid_value("identifier " + debug_quote(name) +
                                   " starts with the reserved prefix \"" +
                                   std::string(kAnonHopPrefix) + "\"");
  }
  return {};
}

// A name already known to this pattern, as a node or as an edge, is refused. For example,
// (a)-[e]->(a) fails on the second a, and (a)-[a]->(b) fails on the edge.
SqlStatus PatternBindings::bind(const std::string& name, bool edge) {
  if (binds(name)) {
    return SqlError::invalid_value("variable '" + std::string(name) +
                                   "' is bound twice in one pattern");
  }
  (edge ? edges_ : nodes_).insert(name);
  return {};
}

// The label decides first. (v:Person) starts from the collection Person, and the caller keeps v
// apart. (v) starts from the one node that v names. () starts from all nodes.
MatchStart match_start_of(const MatchNode& n) {
  if (n.label) return MatchStart::collection(*n.label);
  if (n.var) return MatchStart::one(*n.var);
  return MatchStart::all();
}

namespace {

// Shared by the error for a token other than `]` and the error for input ending inside a hop.
constexpr const char* kHopAccepts =
    "`]` (a hop holds an optional edge variable, an optional :TYPE and an optional depth *n or "
    "*min..max)";

// Each hop binds its edge variable before its destination, in written order, so a repeat anywhere
// along the chain is caught by PatternBindings::bind.
SqlStatus bind_chain(PatternBindings& b, const std::vector<HopSpec>& hops) {
  for (const HopSpec& h : hops) {
    if (h.edge_var) TV_TRY(b.bind(*h.edge_var, true));
    TV_TRY(b.bind(h.dest_var));
  }
  return {};
}

// The condition var.key = value of a node's property map, its i-th.
Cond prop_cond(const std::string& var, MatchNode& n, size_t i) {
  // The key and value are moved out of n.props[i], so each index may be turned into a condition
  // only once. prop_params runs parallel to props because parse_match_node pushes to both for each
  // entry.
  auto& [key, value] = n.props[i];
  return with_slot(Cond::pattern(var, std::move(key), CmpOp::Eq, std::move(value)),
                   n.prop_params[i]);
}

// The start of the main pattern from its WHERE and start map: the first
// equality of start_var._key with a string value (in written order) rewrites
// the start; everything else is an ordinary condition. A parameter's value
// taking the start is noted in key_param.
struct KeyRule {
  // These point into the statement or stage being built and into the parsed start. The rule must
  // be made after those fields are set, and it must not outlive them.
  const std::optional<std::string>* start_var;
  const std::optional<std::string>* label;
  MatchStart* start;
  std::optional<uint32_t>* key_param;
  bool used = false;

  // True when the condition was taken as the start.
  bool take(const Cond& w) {
    // Only the first qualifying equality is taken. For (a:Users) WHERE a._key = 'k1' AND a._key =
    // 'k2', the start becomes by_key(Users, "k1") and the second equality stays an ordinary
    // condition. A column comparison or a non-string value is never taken.
    if (used || !start_var->has_value() || w.var() != **start_var || w.member() != "_key" ||
        w.op != CmpOp::Eq || w.on_column() || !w.literal().is_string()) {
      return false;
    }
    *start = MatchStart::by_key(*label, w.literal().str());
    // When the value came from a parameter, the parameter of the first slot is recorded as the one
    // that names the start node.
    if (!w.slots.empty()) *key_param = w.slots.front().param;
    used = true;
    return true;
  }
};

// The condition var.field op value of a stage start's inline WHERE, from its
// value on.
SqlResult<Cond> inline_where_cond(Parser& p, const std::string& var, std::string field,
                                  CmpOp op) {
  // field is moved into whichever condition gets built. Every path builds at most one, so the move
  // happens once.
  auto lit = [&](Json v) { return Cond::pattern(var, std::move(field), op, std::move(v)); };
  const Tok& t = p.peek();
  // The value may be NULL/TRUE/FALSE, an identifier (a column of the row rather than a literal), a
  // string, a number or a parameter. Any other token is an error.
  switch (t.kind) {
    case TokKind::Kw:
      if (t.kw == Kw::Null || t.kw == Kw::True || t.kw == Kw::False) {
        Json v = t.kw == Kw::Null ? Json() : Json(t.kw == Kw::True);
        p.bump();
        return lit(std::move(v));
      }
      break;
    case TokKind::Ident: {
      std::string name = t.text;
      p.bump();
      return Cond::pattern_column(var, std::move(field), op, std::move(name));
    }
    case TokKind::Str: {
      std::string s = t.text;
      p.bump();
      return lit(Json(std::move(s)));
    }
    case TokKind::Num: {
      double v = t.num;
      p.bump();
      // A non-finite number becomes a null literal rather than a number.
      return lit(std::isfinite(v) ? Json(v) : Json());
    }
    case TokKind::Param: {
      // The slot is taken while the parameter token is still current, before bump moves past it.
      const std::optional<uint32_t> param = p.value_param();
      uint64_t n = t.param;
      p.bump();
      SQL_ASSIGN(const Json* v, p.param_value(n));
      return with_slot(lit(*v), param);
    }
    default: break;
  }
  // The offending token is consumed before the error is returned; the statement is abandoned
  // either way.
  std::string got = tok_debug(t);
  p.bump();
  return SqlError::expected_token("literal or row reference in WHERE", std::move(got));
}

// A string parameter naming a node: ($n). With `copied`, the parse holds
// for any string (the caller records where it lands), else the string
// shapes the statement.
SqlResult<std::string> string_param(Parser& p, bool copied = false) {
  // With copied, the value is read through param_value; otherwise it is read through param. Either
  // way, a non-string value is a param_type error.
  uint64_t n = p.peek().param;
  p.bump();
  SQL_ASSIGN(const Json* v, copied ? p.param_value(n) : p.param(n));
  if (!v->is_string()) return SqlError::param_type(n, "string");
  return v->str();
}

// The parts of a stage start that parse_with_stage spreads over the WithStage and its KeyRule. The
// label and the inline conditions are kept only for that step.
struct StageStart {
  MatchStart start;
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<Cond> wheres;
  std::optional<uint32_t> key_param;  // ($n): the parameter naming the node
};

// The start pattern of a WITH stage: ($n), ('slug'), (name), or
// (name:Label [WHERE field op value AND ...]). The slug of ($n) is a value
// of the form (key_param).
SqlResult<StageStart> parse_match_start_with_inline_where(Parser& p) {
  TV_TRY(p.expect_lparen());
  StageStart s;
  // ($n) and ('slug') name a single node with no variable. Neither takes a label or an inline
  // WHERE, so the KeyRule can never rewrite this start.
  if (p.at(TokKind::Param) || p.at(TokKind::Str)) {
    std::string slug;
    if (p.at(TokKind::Param)) {
      s.key_param = p.value_param();
      // copied is true, so any string parameter is accepted and key_param records which parameter
      // supplied it.
      SQL_ASSIGN(slug, string_param(p, true));
    } else {
      slug = p.peek().text;
      p.bump();
    }
    TV_TRY(p.expect_rparen());
    s.start = MatchStart::one(slug);
    return s;
  }
  SQL_ASSIGN(std::string name, p.expect_ident());
  TV_TRY(check_pattern_var(name));
  // A bare (name) is both the node that is started from and the stage's start variable.
  if (!p.at(TokKind::Colon)) {
    TV_TRY(p.expect_rparen());
    s.start = MatchStart::one(name);
    s.var = std::move(name);
    return s;
  }
  p.bump();
  SQL_ASSIGN(std::string label, p.expect_table_name());
  // Inline fields are bare identifiers, and each is qualified with the start name. For example,
  // (a:Users WHERE age > 3 AND _key = 'k') gives the conditions a.age > 3 and a._key = 'k'.
  if (p.at_kw(Kw::Where)) {
    p.bump();
    while (true) {
      SQL_ASSIGN(std::string field, p.expect_ident());
      SQL_ASSIGN(CmpOp op, p.parse_cmp_op());
      SQL_ASSIGN(Cond w, inline_where_cond(p, name, std::move(field), op));
      s.wheres.push_back(std::move(w));
      // The count is checked after each push, so going over the limit fails as soon as one term
      // too many is parsed.
      TV_TRY(check_condition_count(s.wheres.size()));
      if (!p.at_kw(Kw::And)) break;
      p.bump();
    }
  }
  TV_TRY(p.expect_rparen());
  // The label is kept in s.label so that the KeyRule can turn this collection start into a keyed
  // one.
  s.start = MatchStart::collection(label);
  s.var = std::move(name);
  s.label = std::move(label);
  return s;
}

// WHERE v.f op value AND ... of a WITH stage; an identifier value is a
// column of the WITH row.
SqlResult<std::vector<Cond>> parse_match_where_clauses(Parser& p, KeyRule& rule) {
  // With no WHERE present, nothing is consumed and the list comes back empty.
  std::vector<Cond> out;
  if (!p.at_kw(Kw::Where)) return out;
  p.bump();
  for (size_t terms = 1;; ++terms) {
    // terms counts the current term, so the limit is checked before that term is parsed.
    TV_TRY(check_condition_count(terms));
    SQL_ASSIGN(std::string var, p.expect_ident());
    TV_TRY(p.expect_dot());
    SQL_ASSIGN(std::string field, p.expect_ident());
    SQL_ASSIGN(CmpOp op, p.parse_cmp_op());
    Cond w;
    // An identifier value is a column of the WITH row; any other value goes through parse_value
    // with its parameter slot.
    if (p.at(TokKind::Ident)) {
      w = Cond::pattern_column(std::move(var), std::move(field), op, p.peek().text);
      p.bump();
    } else {
      const std::optional<uint32_t> param = p.value_param();
      SQL_ASSIGN(Json v, p.parse_value());
      w = with_slot(Cond::pattern(std::move(var), std::move(field), op, std::move(v)), param);
    }
    // A condition taken as the start key is dropped from the list, because the start now carries
    // it.
    if (!rule.take(w)) out.push_back(std::move(w));
    if (!p.at_kw(Kw::And)) break;
    p.bump();
  }
  return out;
}

// WITH outputs come first, then MATCH, the start, the hop chain and an optional WHERE. For
// example, WITH ... MATCH (a:Users WHERE _key = 'k1')-[e]->(b) WHERE b.age > 3 gives the start
// Keyed(Users, "k1") and dest_wheres [b.age > 3].
SqlResult<WithStage> parse_with_stage(Parser& p) {
  WithStage st;
  SQL_ASSIGN(st.outputs, parse_with_output_list(p));
  TV_TRY(p.expect_kw(Kw::Match, "MATCH"));
  SQL_ASSIGN(StageStart s, parse_match_start_with_inline_where(p));
  st.start = s.start;
  st.start_var = s.var;
  st.start_key_param = s.key_param;
  // Every target of the rule outlives it: st until return, and s as a local of this call.
  KeyRule rule{&st.start_var, &s.label, &st.start, &st.start_key_param};
  // Inline conditions come first in the written text.
  std::vector<Cond> inline_wheres;
  inline_wheres.reserve(s.wheres.size());
  // Inline conditions reach the rule first, so a _key equality written inside the start
  // parentheses wins over one in the stage's WHERE.
  for (Cond& w : s.wheres) {
    if (!rule.take(w)) inline_wheres.push_back(std::move(w));
  }
  SQL_ASSIGN(HopChain chain, parse_hop_chain(p));
  // These bindings only catch duplicate names inside this stage; they are not kept.
  PatternBindings b;
  if (st.start_var) TV_TRY(b.bind(*st.start_var));
  TV_TRY(bind_chain(b, chain.hops));
  SQL_ASSIGN(st.dest_wheres, parse_match_where_clauses(p, rule));
  // The final order is the WHERE conditions that were not taken, then the inline conditions that
  // were not taken, then the hop property conditions.
  for (Cond& w : inline_wheres) st.dest_wheres.push_back(std::move(w));
  for (Cond& w : chain.wheres) st.dest_wheres.push_back(std::move(w));
  st.hops = std::move(chain.hops);
  return st;
}

// The first pattern's variables, for the score-ordering check.
struct BoundNames {
  std::vector<std::string> nodes, edges;
};

// Start variable first, then each hop's destination in order; edge variables go in their own list.
// WITH stages add nothing here.
BoundNames bound_names(const MatchAggStmt& st) {
  BoundNames b;
  if (st.start_var) b.nodes.push_back(*st.start_var);
  for (const HopSpec& h : st.hops) {
    b.nodes.push_back(h.dest_var);
    if (h.edge_var) b.edges.push_back(*h.edge_var);
  }
  return b;
}

// A filter written with a bare field (no v.) names no variable and is accepted as it is.
SqlStatus check_filter_var(const Cond& f, const PatternBindings& b) {
  if (f.var().empty()) return {};
  const char* fn = f.kind == CondKind::Bm25Filter ? "BM25" : "ST_DWITHIN";
  if (b.is_edge(f.var())) {
    return SqlError::invalid_value(std::string(fn) + " filter names '" + f.var() +
                                   "', an edge variable; it tests a node of the pattern");
  }
  if (!b.is_node(f.var())) {
    return SqlError::invalid_value(std::string(fn) + " filter names '" + f.var() +
                                   "', which the pattern does not bind");
  }
  return {};
}

SqlStatus check_grouping(const MatchAggStmt& st) {
  if (!st.group_by) return {};
  for (const auto& [r, alias] : st.returns) {
    if (r.kind != Item::Kind::Field || r.member() == "*") continue;
    bool found = false;
    for (const auto& [v, f] : *st.group_by) {
      if (v == r.var && f == r.member()) {
        found = true;
        break;
      }
    }
    if (!found) return SqlError::not_in_group_by(r.var + "." + r.member());
  }
  return {};
}

}  // namespace

// The test ignores case because the name is upper-cased first. parse_match_func_filter assumes
// this test has just succeeded.
bool peek_is_match_filter_fn(const Parser& p) {
  const Tok& t = p.peek();
  if (!t.is(TokKind::Ident)) return false;
  std::string upper = ascii_upper(t.text);
  return upper == "BM25" || upper == "ST_DWITHIN";
}

// Accepts BM25(v.f, 'query') op number and ST_DWITHIN(v.f, point, km). The current token must be
// one of these two names, which is consumed without being checked again.
SqlResult<Cond> parse_match_func_filter(Parser& p) {
  std::string upper = ascii_upper(p.peek().text);
  p.bump();
  TV_TRY(p.expect_lparen());
  // The field argument: f, or v.f naming the node tested.
  SQL_ASSIGN(std::string field, p.expect_ident());
  std::string var;
  // A dot shows that the first identifier was the variable and the next one is the field.
  if (p.at(TokKind::Dot)) {
    p.bump();
    var = std::move(field);
    SQL_ASSIGN(field, p.expect_ident());
  }
  TV_TRY(p.expect_comma());
  if (upper == "BM25") {
    std::optional<uint32_t> param;
    SQL_ASSIGN(std::string query, p.expect_text(param));
    TV_TRY(p.expect_rparen());
    SQL_ASSIGN(CmpOp op, p.parse_cmp_op());
    std::optional<CheckedSlot> threshold_slot;
    SQL_ASSIGN(double threshold, p.expect_number(threshold_slot));
    Cond c = Cond::bm25_score(std::move(var), std::move(field), std::move(query), op, threshold);
    c.text_param = param;
    // The threshold's parameter slot, when there is one, is attached as the X number of the
    // condition.
    return with_number(std::move(c), NumberSlot::Of::X, threshold_slot);
  }
  // ST_DWITHIN: the field itself is not kept.
  std::optional<CheckedSlot> point[2], km_slot;
  SQL_ASSIGN(auto pt, p.parse_point_literal(point));
  TV_TRY(p.expect_comma());
  SQL_ASSIGN(double km, p.expect_number(km_slot));
  TV_TRY(p.expect_rparen());
  Cond c = with_point(Cond::near_node(std::move(var), pt.second, pt.first, km), point);
  return with_number(std::move(c), NumberSlot::Of::X, km_slot);
}

// Accepts (), ($n), (v), (v:Label), (:Label) and ({...}). The forms without ($n) may be followed
// by a map {key: value, ...} before the closing parenthesis.
SqlResult<MatchNode> parse_match_node(Parser& p) {
  TV_TRY(p.expect_lparen());
  MatchNode n;
  const Tok& t = p.peek();
  // An empty node leaves the variable, the label and the map all absent.
  if (t.is(TokKind::RParen)) {
    p.bump();
    return n;
  }
  // A parameter supplies the variable name through string_param, without copied, and this form
  // takes no label or map.
  if (t.is(TokKind::Param)) {
    SQL_ASSIGN(std::string var, string_param(p));
    TV_TRY(check_pattern_var(var));
    n.var = std::move(var);
    TV_TRY(p.expect_rparen());
    return n;
  }
  if (t.is(TokKind::Ident) || t.is(TokKind::Str)) {
    SQL_ASSIGN(std::string var, p.expect_ident());
    TV_TRY(check_pattern_var(var));
    n.var = std::move(var);
    if (p.at(TokKind::Colon)) {
      p.bump();
      SQL_ASSIGN(n.label, p.expect_table_name());
    }
  } else if (t.is(TokKind::Colon)) {
    p.bump();
    SQL_ASSIGN(n.label, p.expect_table_name());
  }
  // Commas between entries are optional, so both {a: 1 b: 2} and {a: 1,} are accepted.
  if (p.at(TokKind::LBrace)) {
    p.bump();
    while (true) {
      if (p.at(TokKind::RBrace)) {
        p.bump();
        break;
      }
      if (p.at(TokKind::Eof)) return SqlError::unexpected_end("}");
      SQL_ASSIGN(std::string key, p.expect_ident());
      if (p.at(TokKind::Eof)) return SqlError::unexpected_end(":");
      if (!p.at(TokKind::Colon)) return SqlError::expected_token(":", tok_debug(p.peek()));
      p.bump();
      // The slot is pushed before parse_value consumes the value, which keeps prop_params[i]
      // aligned with props[i].
      n.prop_params.push_back(p.value_param());
      SQL_ASSIGN(Json v, p.parse_value());
      n.props.emplace_back(std::move(key), std::move(v));
      if (p.at(TokKind::Comma)) p.bump();
    }
  }
  TV_TRY(p.expect_rparen());
  return n;
}

// Clamps a written depth into uint32_t. For example, -3 and NaN give 0, 2.7 gives 2, and 1e12
// gives 4294967295. check_depth_range then refuses values over the maximum.
uint32_t depth_bound(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

SqlStatus parse_depth_range(Parser& p, uint32_t& min_depth, uint32_t& max_depth,
                            std::optional<CheckedSlot>* min_slot,
                            std::optional<CheckedSlot>* max_slot) {
  std::optional<CheckedSlot> lo, hi;
  SQL_ASSIGN(double a, min_slot ? p.expect_number(lo) : p.expect_num());
  // *n sets both bounds to n, and copying lo into hi makes a single *$1 drive both slots. *2..5
  // gives 2 and 5; *3 gives 3 and 3.
  min_depth = max_depth = depth_bound(a);
  hi = lo;
  if (p.at(TokKind::DotDot)) {
    p.bump();
    SQL_ASSIGN(double b, max_slot ? p.expect_number(hi) : p.expect_num());
    max_depth = depth_bound(b);
  }
  // Slots are written back only when the caller asked for them; without them, plain numbers are
  // read through expect_num.
  if (min_slot) *min_slot = lo;
  if (max_slot) *max_slot = hi;
  return check_depth_range(min_depth, max_depth);
}

// The size limit is checked before the order, so *5..2 fails as a min > max error and *200000
// fails on the limit.
SqlStatus check_depth_range(uint32_t min_depth, uint32_t max_depth) {
  if (min_depth > kMaxHopDepth || max_depth > kMaxHopDepth) {
    return SqlError::invalid_value("graph hop depth exceeds the maximum (100000)");
  }
  if (min_depth > max_depth) {
    return SqlError::invalid_value("graph hop range invalid: min " + std::to_string(min_depth) +
                                   " > max " + std::to_string(max_depth));
  }
  return {};
}

// Loops while `-` or `<-` is current. A chain with no hops is valid, and a node not followed by a
// hop ends it.
SqlResult<HopChain> parse_hop_chain(Parser& p) {
  HopChain chain;
  while (p.at(TokKind::Dash) || p.at(TokKind::BackArrow)) {
    HopSpec h;
    // A backward hop is written <-[...]- and a forward hop -[...]->. The closing token is chosen
    // from this flag further down.
    h.backward = p.at(TokKind::BackArrow);
    p.bump();
    TV_TRY(p.expect_lbracket());
    if (p.at(TokKind::Ident)) {
      SQL_ASSIGN(std::string ev, p.expect_ident());
      TV_TRY(check_pattern_var(ev));
      h.edge_var = std::move(ev);
    }
    if (p.at(TokKind::Colon)) {
      p.bump();
      SQL_ASSIGN(std::string type, p.expect_ident());
      // The edge type is kept only as its match_name_hash value.
      h.type_hash = match_name_hash(type);
    }
    // Without *, the depth fields keep their HopSpec defaults.
    if (p.at(TokKind::Star)) {
      p.bump();
      if (!p.at(TokKind::Num) && !p.at(TokKind::Param)) {
        if (p.at(TokKind::Eof)) return SqlError::unexpected_end("hop depth after *");
        return SqlError::expected_token(
            "hop depth after * (*n or *min..max; a hop without * takes one edge)",
            tok_debug(p.peek()));
      }
      TV_TRY(parse_depth_range(p, h.min_depth, h.max_depth, &h.min_slot, &h.max_slot));
    }
    if (!p.at(TokKind::RBracket)) {
      if (p.at(TokKind::Eof)) return SqlError::unexpected_end(kHopAccepts);
      return SqlError::expected_token(kHopAccepts, tok_debug(p.peek()));
    }
    p.bump();
    const TokKind close = h.backward ? TokKind::Dash : TokKind::Arrow;
    if (!p.at(close)) {
      const char* arrow = h.backward ? "-" : "->";
      return SqlError::expected_token(arrow, tok_debug(p.peek()) + " (expected `" + arrow +
                                                 "` to close " +
                                                 (h.backward ? "backward" : "forward") +
                                                 " hop)");
    }
    p.bump();
    SQL_ASSIGN(MatchNode dest, parse_match_node(p));
    h.dest_collection = std::move(dest.label);
    // An unnamed destination is named by anon_hop_var from this hop's 0-based index, because the
    // hop is pushed only after this.
    h.dest_var = dest.var ? std::move(*dest.var) : anon_hop_var(chain.hops.size());
    for (size_t i = 0; i < dest.props.size(); ++i) {
      // Properties in the destination's map become equality conditions on dest_var, collected in
      // hop order.
      chain.wheres.push_back(prop_cond(h.dest_var, dest, i));
    }
    chain.hops.push_back(std::move(h));
  }
  return chain;
}

// The clauses are read in this order: SELECT [DISTINCT], returns, FROM MATCH, pattern, optional
// WHERE, any WITH stages, optional GROUP BY, optional ORDER BY, optional LIMIT.
SqlResult<MatchAggStmt> parse_select_from_match(Parser& p) {
  MatchAggStmt st;
  TV_TRY(p.expect_kw(Kw::Select, "SELECT"));
  if (p.at_kw(Kw::Distinct)) {
    p.bump();
    st.distinct = true;
  }
  SQL_ASSIGN(st.returns, parse_agg_return_list(p));
  TV_TRY(p.expect_kw(Kw::From, "FROM"));
  TV_TRY(p.expect_kw(Kw::Match, "MATCH"));

  SQL_ASSIGN(MatchNode start, parse_match_node(p));
  st.start = match_start_of(start);
  st.start_var = start.var;
  // Map conditions are keyed by variable, and prop_cond dereferences start_var below, so a map
  // without a variable is refused first.
  if (!start.props.empty() && !start.var) {
    return SqlError::invalid_value(
        "a property map on the start node needs a variable: write (v {key: value}) or "
        "(v:Label {key: value})");
  }
  // The start map is fed to the rule before WHERE, so {_key: 'k'} on the start wins over a._key =
  // 'k2' in WHERE.
  KeyRule rule{&st.start_var, &start.label, &st.start, &st.start_key_param};
  PatternBindings bindings;
  if (st.start_var) TV_TRY(bindings.bind(*st.start_var));

  SQL_ASSIGN(HopChain chain, parse_hop_chain(p));
  TV_TRY(bind_chain(bindings, chain.hops));
  st.hops = std::move(chain.hops);
  // dest_wheres begins with the hop property conditions, then the start map's untaken conditions,
  // then WHERE's.
  st.dest_wheres = std::move(chain.wheres);
  // The start node's map: each property is the condition v.key = value.
  for (size_t i = 0; i < start.props.size(); ++i) {
    Cond w = prop_cond(*st.start_var, start, i);
    if (!rule.take(w)) st.dest_wheres.push_back(std::move(w));
  }

  if (p.at_kw(Kw::Where)) {
    p.bump();
    // BM25/ST_DWITHIN terms go to func_filters and are checked against the bindings. Other terms
    // are v.f op value, where the value goes through parse_value, so there is none of the column
    // form that a stage WHERE allows.
    for (size_t terms = 1;; ++terms) {
      TV_TRY(check_condition_count(terms));
      if (peek_is_match_filter_fn(p)) {
        SQL_ASSIGN(Cond f, parse_match_func_filter(p));
        TV_TRY(check_filter_var(f, bindings));
        st.func_filters.push_back(std::move(f));
      } else {
        SQL_ASSIGN(std::string var, p.expect_ident());
        TV_TRY(p.expect_dot());
        SQL_ASSIGN(std::string field, p.expect_ident());
        SQL_ASSIGN(CmpOp op, p.parse_cmp_op());
        const std::optional<uint32_t> param = p.value_param();
        SQL_ASSIGN(Json v, p.parse_value());
        Cond w =
            with_slot(Cond::pattern(std::move(var), std::move(field), op, std::move(v)), param);
        if (!rule.take(w)) st.dest_wheres.push_back(std::move(w));
      }
      if (!p.at_kw(Kw::And)) break;
      p.bump();
    }
  }

  // with_stages is engaged only once a stage has been parsed, so has_value below tells
  // check_score_order whether any exist.
  while (p.at_kw(Kw::With)) {
    p.bump();
    SQL_ASSIGN(WithStage stage, parse_with_stage(p));
    if (!st.with_stages) st.with_stages.emplace();
    st.with_stages->push_back(std::move(stage));
  }

  if (p.at_kw(Kw::Group)) {
    p.bump();
    TV_TRY(p.expect_kw(Kw::By, "BY"));
    st.group_by.emplace();
    while (true) {
      SQL_ASSIGN(std::string v, p.expect_ident());
      TV_TRY(p.expect_dot());
      SQL_ASSIGN(std::string f, p.expect_ident());
      st.group_by->emplace_back(std::move(v), std::move(f));
      if (!p.at(TokKind::Comma)) break;
      p.bump();
    }
    // The grouping is checked against returns as soon as GROUP BY is read.
    TV_TRY(check_grouping(st));
  }

  SQL_ASSIGN(MatchOrder order, parse_match_order(p));
  {
    BoundNames names = bound_names(st);
    TV_TRY(check_score_order(order, MatchBindings{names.nodes, names.edges,
                                                  st.with_stages.has_value()}));
  }
  st.order_key = std::move(order.order_key);
  st.order_by_var_field = order.order_by_var_field;
  st.score_order = std::move(order.score_order);
  st.score_var = std::move(order.score_var);

  // expect_count fills limit_slot when the count comes from a parameter.
  if (p.at_kw(Kw::Limit)) {
    p.bump();
    SQL_ASSIGN(st.limit, p.expect_count(st.limit_slot));
  }
  return st;
}

// ---------------------------------------------------------------------------
// Debug forms.

namespace {

// Always 0x plus 16 zero-padded hex digits, 18 characters, which fit buf with its terminator.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Joins the debug_string of each element with ", " inside brackets; an empty vector prints [].
template <typename T>
std::string list(const std::vector<T>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(xs[i]);
  }
  return out + "]";
}

// Prints each pair as item AS "alias", with the alias quoted by debug_quote.
template <typename T>
std::string aliased_list(const std::vector<std::pair<T, std::string>>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(xs[i].first) + " AS " + debug_quote(xs[i].second);
  }
  return out + "]";
}

}  // namespace

std::string debug_string(const MatchStart& s) {
  switch (s.kind) {
    // Ids print as hex; "?" covers a kind outside the switch.
    case MatchStart::Kind::One: return "One(" + hex(s.id) + ")";
    case MatchStart::Kind::Collection: return "Collection(" + hex(s.id) + ")";
    case MatchStart::Kind::All: return "All";
    case MatchStart::Kind::Keyed: return "Keyed(" + hex(s.id) + ", " + debug_quote(s.key) + ")";
  }
  return "?";
}

std::string debug_string(const MatchNode& n) {
  std::string out = "(";
  if (n.var) out += *n.var;
  if (n.label) out += ":" + *n.label;
  if (!n.props.empty()) {
    out += " {";
    for (size_t i = 0; i < n.props.size(); ++i) {
      if (i) out += ", ";
      out += n.props[i].first + ": " + n.props[i].second.dump();
    }
    out += "}";
  }
  return out + ")";
}

// The depth is printed as min..max even for a hop without *, and the type appears only as its
// hash.
std::string debug_string(const HopSpec& h) {
  std::string out = h.backward ? "<-[" : "-[";
  if (h.edge_var) out += *h.edge_var;
  if (h.type_hash != 0) out += ":" + hex(h.type_hash);
  out += "*" + std::to_string(h.min_depth) + ".." + std::to_string(h.max_depth);
  out += h.backward ? "]-(" : "]->(";
  out += h.dest_var;
  if (h.dest_collection) out += ":" + *h.dest_collection;
  return out + ")";
}

std::string debug_string(const Cond& w) { return cond_debug(w); }

std::string debug_string(const WithStage& s) {
  std::string out = "WITH [";
  // Outputs go through with_output_debug rather than aliased_list, so they print in the WITH form.
  for (size_t i = 0; i < s.outputs.size(); ++i) {
    if (i) out += ", ";
    out += with_output_debug(s.outputs[i]);
  }
  out += "] MATCH " + debug_string(s.start);
  if (s.start_var) out += " as " + *s.start_var;
  if (!s.hops.empty()) out += " hops " + list(s.hops);
  if (!s.dest_wheres.empty()) out += " where " + list(s.dest_wheres);
  return out;
}

std::string debug_string(const MatchAggStmt& st) {
  std::string out = st.distinct ? "SELECT DISTINCT " : "SELECT ";
  out += aliased_list(st.returns);
  out += " MATCH " + debug_string(st.start);
  if (st.start_var) out += " as " + *st.start_var;
  if (!st.hops.empty()) out += " hops " + list(st.hops);
  if (!st.dest_wheres.empty()) out += " where " + list(st.dest_wheres);
  if (!st.func_filters.empty()) out += " filters " + list(st.func_filters);
  if (st.with_stages) out += " stages " + list(*st.with_stages);
  if (st.group_by) {
    out += " group [";
    for (size_t i = 0; i < st.group_by->size(); ++i) {
      if (i) out += ", ";
      out += (*st.group_by)[i].first + "." + (*st.group_by)[i].second;
    }
    out += "]";
  }
  if (st.order_key) {
    // The pair's bool true prints ASC and false prints DESC; the same holds for score_order.
    out += " order " + st.order_key->first + (st.order_key->second ? " ASC" : " DESC");
  }
  if (st.score_order) {
    out += " score " + score_debug(st.score_order->first) +
           (st.score_order->second ? " ASC" : " DESC");
    if (st.score_var) out += " of " + *st.score_var;
  }
  // LIMIT appears only when it was given; its parameter slot is not shown.
  if (st.limit) out += " limit " + std::to_string(*st.limit);
  return out;
}

}  // namespace tolvane::sql
