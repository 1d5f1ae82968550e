// The shortest-path select and the multi-source FROM select.
#include "sql/graph_forms.h"

#include <cstdio>

#include "sql/bind.h"
#include "sql/match_clauses.h"
#include "sql/match_parse.h"
#include "sql/token.h"

namespace tolvane::inline sql {

namespace {

// Used both when the input ends inside a shortest path's brackets and when some other token stands
// where "]" should be, so the two errors name the same expected form.
constexpr const char* kShortestBrackets =
    "`]` (a shortest path's brackets hold an optional path variable, an optional :TYPE and an "
    "optional * with a depth *n or *min..max)";

// The length test comes first, so ascii_upper runs only on words of exactly eight letters;
// SHORTEST is matched in any case, and parse_multi_from uses this to look one token past MATCH.
bool is_shortest_word(const Tok& t) {
  return t.is(TokKind::Ident) && t.text.size() == 8 && ascii_upper(t.text) == "SHORTEST";
}

// (a[:L])-[[p][:TYPE][*[min[..max]]]]->(b[:L]), read after the word SHORTEST.
struct ShortestPattern {
  std::string start_var, end_var;
  std::optional<std::string> start_label, end_label, edge_var;
  // The edge type's hash and the depth bounds, with the parameter slots that gave the bounds.
  ShortestWalk walk;
};

// "(" var [":" label ")": the variable is required and passes check_pattern_var, and the label is
// read as a table name rather than a plain identifier.
SqlStatus parse_endpoint(Parser& p, std::string& var, std::optional<std::string>& label) {
  TV_TRY(p.expect_lparen());
  SQL_ASSIGN(var, p.expect_ident());
  TV_TRY(check_pattern_var(var));
  if (p.at(TokKind::Colon)) {
    p.bump();
    SQL_ASSIGN(label, p.expect_table_name());
  }
  return p.expect_rparen();
}

// The optional parts of the brackets are tried in a fixed order (a name, then ":" TYPE, then "*"
// depth), so [p:T*2] is read but [:T p] stops at p with the brackets error. All three names go
// through one local PatternBindings, the path variable with true; it is dropped on return, so it
// serves only its checks.
SqlResult<ShortestPattern> parse_shortest_pattern(Parser& p) {
  ShortestPattern sp;
  TV_TRY(parse_endpoint(p, sp.start_var, sp.start_label));
  if (!p.at(TokKind::Dash)) return SqlError::expected_token("-", tok_debug(p.peek()));
  p.bump();
  TV_TRY(p.expect_lbracket());
  if (p.at(TokKind::Ident)) {
    SQL_ASSIGN(std::string ev, p.expect_ident());
    TV_TRY(check_pattern_var(ev));
    sp.edge_var = std::move(ev);
  }
  if (p.at(TokKind::Colon)) {
    p.bump();
    SQL_ASSIGN(std::string type, p.expect_ident());
    // Only the hash of the type name is kept; walk_text treats a zero hash as no type written.
    sp.walk.type_hash = match_name_hash(type);
  }
  if (p.at(TokKind::Star)) {
    p.bump();
    // A bare * is followed by neither a number nor a parameter, so the walk keeps the bounds it
    // already had.
    if (p.at(TokKind::Num) || p.at(TokKind::Param)) {
      uint32_t lo = 0, hi = 0;
      // parse_depth_range reads *n or *min..max and notes a parameter given as a bound in the
      // walk's slot fields.
      TV_TRY(parse_depth_range(p, lo, hi, &sp.walk.min_slot, &sp.walk.max_slot));
      sp.walk.min_len = lo;
      sp.walk.max_len = hi;
    }
  }
  // After the optional parts only "]" may follow, so [p:T x] fails here with the brackets message.
  if (!p.at(TokKind::RBracket)) {
    if (p.at(TokKind::Eof)) return SqlError::unexpected_end(kShortestBrackets);
    return SqlError::expected_token(kShortestBrackets, tok_debug(p.peek()));
  }
  p.bump();
  if (!p.at(TokKind::Arrow)) return SqlError::expected_token("->", tok_debug(p.peek()));
  p.bump();
  TV_TRY(parse_endpoint(p, sp.end_var, sp.end_label));
  PatternBindings b;
  TV_TRY(b.bind(sp.start_var));
  TV_TRY(b.bind(sp.end_var));
  if (sp.edge_var) TV_TRY(b.bind(*sp.edge_var, true));
  return sp;
}

// Reads `var . field = value` as a pattern condition; the token after the
// field must be =.
SqlResult<Cond> parse_equality(Parser& p) {
  SQL_ASSIGN(std::string var, p.expect_ident());
  TV_TRY(p.expect_dot());
  SQL_ASSIGN(std::string field, p.expect_ident());
  if (!p.at(TokKind::Eq)) {
    if (p.at(TokKind::Eof)) return SqlError::unexpected_end("=");
    return SqlError::expected_token("=", tok_debug(p.peek()));
  }
  p.bump();
  // value_param looks at the current token, so it must run before parse_value moves past the
  // parameter; otherwise the condition would lose its slot.
  const std::optional<uint32_t> param = p.value_param();
  SQL_ASSIGN(Json value, p.parse_value());
  return with_slot(Cond::pattern(std::move(var), std::move(field), CmpOp::Eq, std::move(value)),
                   param);
}

// The quantifier is coded 0 to 3 in the order ANY, ALL, NONE, SINGLE; the default of 3 stands for
// SINGLE, the one keyword at_quantifier admits that the switch does not name. The keyword itself
// is consumed without a further check.
SqlResult<Cond> parse_path_predicate(Parser& p) {
  uint64_t quantifier = 3;  // SINGLE
  switch (p.peek().kw) {
    case Kw::Any: quantifier = 0; break;
    case Kw::All: quantifier = 1; break;
    case Kw::None_: quantifier = 2; break;
    default: break;
  }
  p.bump();
  TV_TRY(p.expect_lparen());
  SQL_ASSIGN(std::string elem, p.expect_ident());
  TV_TRY(p.expect_kw(Kw::In, "IN"));
  SQL_ASSIGN(std::string fn, p.expect_ident());
  // NODES is matched in any case; any other function name is refused, naming the word written.
  if (ascii_upper(fn) != "NODES") return SqlError::expected_token("nodes(path_var)", fn);
  TV_TRY(p.expect_lparen());
  SQL_ASSIGN(std::string path_var, p.expect_ident());
  TV_TRY(p.expect_rparen());
  TV_TRY(p.expect_kw(Kw::Where, "WHERE"));
  SQL_ASSIGN(std::string elem2, p.expect_ident());
  TV_TRY(p.expect_dot());
  SQL_ASSIGN(std::string field, p.expect_ident());
  // Unlike parse_equality, a predicate takes any comparison operator that parse_cmp_op reads.
  SQL_ASSIGN(CmpOp op, p.parse_cmp_op());
  const std::optional<uint32_t> param = p.value_param();
  SQL_ASSIGN(Json value, p.parse_value());
  TV_TRY(p.expect_rparen());
  return with_slot(Cond::quantified(quantifier, std::move(path_var), std::move(field), op,
                                    std::move(value)),
                   param);
}

// The four keywords that open a path predicate; parse_shortest_where asks this before choosing
// between a predicate and an equality.
bool at_quantifier(const Parser& p) {
  return p.at_kw(Kw::Any) || p.at_kw(Kw::All) || p.at_kw(Kw::None_) || p.at_kw(Kw::Single);
}

// The WHERE of a shortest path (after the keyword): the two endpoint _key
// equalities and, in the select form, path predicates.
SqlStatus parse_shortest_where(Parser& p, const ShortestPattern& sp, ShortestSelectStmt& st,
                               bool predicates) {
  // terms counts from 1 and is checked before each term is read, so the condition limit covers
  // equalities and predicates together.
  bool have_start = false, have_end = false;
  for (size_t terms = 1;; ++terms) {
    TV_TRY(check_condition_count(terms));
    if (predicates && at_quantifier(p)) {
      SQL_ASSIGN(Cond pp, parse_path_predicate(p));
      st.predicates.push_back(std::move(pp));
    } else {
      SQL_ASSIGN(Cond e, parse_equality(p));
      // The start variable is tested first, so an equality is sorted to the start endpoint
      // whenever its variable is the start's name.
      const bool is_start = e.var() == sp.start_var;
      if (e.member() != "_key" || (!is_start && e.var() != sp.end_var)) {
        return SqlError::invalid_value(
            std::string(predicates
                            ? "a shortest-path WHERE takes only the _key equalities of its two "
                              "endpoints and ANY/ALL/NONE/SINGLE(x IN NODES(p) WHERE ...) "
                              "predicates"
                            : "a MATCH SHORTEST source's WHERE takes only the _key equalities "
                              "of its two endpoints") +
            "; got a condition on " + e.var() + "." + e.member());
      }
      if (!e.literal().is_string()) {
        return SqlError::invalid_value("the _key of shortest-path endpoint '" + e.var() +
                                       "' must be a string, got " + e.literal().dump());
      }
      // The slot of the _key value, taken from the condition's first slot when a parameter gave
      // it.
      std::optional<uint32_t> param;
      if (!e.slots.empty()) param = e.slots.front().param;
      KeyedEndpoint named{is_start ? sp.start_label : sp.end_label, e.literal().str(), param};
      bool& have = is_start ? have_start : have_end;
      KeyedEndpoint& dst = is_start ? st.start : st.end;
      // For example, a._key = $1 AND a._key = 'k1' with $1 bound to 'k1' passes, and the start
      // keeps no key_param, since both values were needed for the comparison.
      if (have) {
        // Two values of one endpoint, compared: the statement depends on
        // them, so neither is a slot.
        for (const std::optional<uint32_t>& n : {dst.key_param, param}) {
          if (n) (void)p.param(*n + 1);
        }
        named.key_param.reset();
      }
      // Label and key are both compared; with one label per endpoint, a second, different key for
      // one variable is an error that names both texts.
      if (have && (dst.label != named.label || dst.key != named.key)) {
        return SqlError::invalid_value("shortest-path endpoint '" + e.var() +
                                       "' has two different _key values: " +
                                       debug_quote(dst.text()) + " and " +
                                       debug_quote(named.text()));
      }
      dst = std::move(named);
      have = true;
    }
    if (!p.at_kw(Kw::And)) break;
    p.bump();
  }
  // A missing endpoint is reported as an unexpected end even when more input follows, naming the
  // condition that was never seen.
  if (!have_start) {
    return SqlError::unexpected_end(predicates ? "start node _key condition" : "start _key");
  }
  if (!have_end) {
    return SqlError::unexpected_end(predicates ? "end node _key condition" : "end _key");
  }
  return {};
}

// An ORDER BY key as written, for the two parsers below.
struct SimpleOrder {
  std::string key;  // "v" or "v.f"
  bool ascending = true;
  bool var_field = false;  // written as v.f, not as one name
};

// ORDER BY v[.f] [ASC|DESC], after ORDER.
SqlResult<SimpleOrder> parse_simple_order(Parser& p) {
  // BY is required after ORDER; ORDER BY p.name DESC gives key "p.name" with var_field set, while
  // ORDER BY name keeps var_field false.
  TV_TRY(p.expect_kw(Kw::By, "BY"));
  SimpleOrder o;
  SQL_ASSIGN(o.key, p.expect_ident());
  if (p.at(TokKind::Dot)) {
    p.bump();
    SQL_ASSIGN(std::string f, p.expect_ident());
    o.key += "." + f;
    o.var_field = true;
  }
  o.ascending = p.parse_sort_dir();
  return o;
}

// Called with MATCH current. The start node's default comes from match_start_of and is replaced by
// a keyed start when WHERE names one; names are bound in written order, so each hop's edge
// variable goes in before its destination.
SqlResult<FromSource> parse_match_source(Parser& p) {
  p.bump();  // MATCH
  FromSource src;
  src.kind = FromSource::Kind::Match;
  MatchAggStmt& m = src.match;
  SQL_ASSIGN(MatchNode node, parse_match_node(p));
  if (!node.props.empty()) {
    return SqlError::invalid_value(
        "a MATCH source's start node takes no property map; select it with WHERE v._key = "
        "'key'");
  }
  SQL_ASSIGN(HopChain chain, parse_hop_chain(p));
  if (chain.hops.empty()) {
    return SqlError::invalid_value(
        "a MATCH source needs at least one hop, as in MATCH (a:L)-[:TYPE]->(b); a lone node "
        "pattern gives no rows");
  }
  PatternBindings b;
  // An unnamed start node binds nothing, and any WHERE on it then fails below, because no
  // condition can name its variable.
  if (node.var) TV_TRY(b.bind(*node.var));
  for (const HopSpec& h : chain.hops) {
    if (h.edge_var) TV_TRY(b.bind(*h.edge_var, true));
    TV_TRY(b.bind(h.dest_var));
  }
  m.start = match_start_of(node);
  m.start_var = node.var;
  m.hops = std::move(chain.hops);
  m.dest_wheres = std::move(chain.wheres);
  if (p.at_kw(Kw::Where)) {
    p.bump();
    bool keyed = false;
    while (true) {
      SQL_ASSIGN(Cond e, parse_equality(p));
      // keyed lets only one equality through, so a second _key condition fails even when it
      // repeats the first.
      if (keyed || !node.var || e.var() != *node.var || e.member() != "_key" ||
          !e.literal().is_string()) {
        return SqlError::invalid_value(
            "a MATCH source's WHERE takes only one string _key equality on its start variable "
            "(v._key = 'key'); got " +
            e.var() + "." + e.member() + " = " + e.literal().dump());
      }
      keyed = true;
      m.start = MatchStart::by_key(node.label, e.literal().str());
      if (!p.at_kw(Kw::And)) break;
      p.bump();
    }
  }
  return src;
}

}  // namespace

SqlResult<ShortestSelectStmt> parse_shortest_select(Parser& p) {
  ShortestSelectStmt st;
  TV_TRY(p.expect_kw(Kw::Select, "SELECT"));
  SQL_ASSIGN(st.returns, parse_agg_return_list(p));
  TV_TRY(p.expect_kw(Kw::From, "FROM"));
  TV_TRY(p.expect_kw(Kw::Match, "MATCH"));
  SQL_ASSIGN(std::string word, p.expect_ident());
  (void)word;
  SQL_ASSIGN(ShortestPattern sp, parse_shortest_pattern(p));
  // The pattern's parts are copied across one by one; ShortestPattern itself is not kept in the
  // statement.
  st.start_var = sp.start_var;
  st.end_var = sp.end_var;
  st.edge_var = sp.edge_var;
  st.walk = sp.walk;
  TV_TRY(p.expect_kw(Kw::Where, "WHERE"));
  // predicates is true here, so path predicates may follow the two _key equalities; in the
  // FROM-list form the same reader refuses them.
  TV_TRY(parse_shortest_where(p, sp, st, true));
  if (p.at_kw(Kw::Order)) {
    p.bump();
    SQL_ASSIGN(SimpleOrder order, parse_simple_order(p));
    st.order_key = std::move(order.key);
    st.order_asc = order.ascending;
    st.order_by_var_field = order.var_field;
  }
  if (p.at_kw(Kw::Limit)) {
    p.bump();
    // expect_count is given limit_slot, so a parameter as the limit is noted as a slot;
    // parse_multi_from's LIMIT takes no slot.
    SQL_ASSIGN(st.limit, p.expect_count(st.limit_slot));
  }
  return st;
}

SqlResult<MultiFromStmt> parse_multi_from(Parser& p) {
  MultiFromStmt st;
  TV_TRY(p.expect_kw(Kw::Select, "SELECT"));
  SQL_ASSIGN(st.returns, parse_agg_return_list(p));
  TV_TRY(p.expect_kw(Kw::From, "FROM"));
  while (true) {
    // The empty-name test runs before any other, at the start of every source.
    if (at_empty_name(p)) return empty_table_name();
    // A collection is hashed by the name as written and aliased to that name unless AS follows:
    // people gives alias "people", people AS p gives "p".
    if (p.at(TokKind::Ident)) {
      FromSource src;
      src.kind = FromSource::Kind::Collection;
      std::string name = p.peek().text;
      p.bump();
      src.collection_hash = match_name_hash(name);
      if (p.at_kw(Kw::As)) {
        p.bump();
        SQL_ASSIGN(src.alias, p.expect_ident());
      } else {
        src.alias = std::move(name);
      }
      st.sources.push_back(std::move(src));
    } else if (p.at_kw(Kw::Match) && is_shortest_word(p.peek_at(1))) {
      p.bump();
      p.bump();
      FromSource src;
      src.kind = FromSource::Kind::Shortest;
      SQL_ASSIGN(ShortestPattern sp, parse_shortest_pattern(p));
      src.shortest.start_var = sp.start_var;
      src.shortest.end_var = sp.end_var;
      src.shortest.edge_var = sp.edge_var;
      src.shortest.walk = sp.walk;
      TV_TRY(p.expect_kw(Kw::Where, "WHERE"));
      // predicates is false, so this WHERE takes only the endpoint _key equalities and ends at the
      // first token that is not AND.
      TV_TRY(parse_shortest_where(p, sp, src.shortest, false));
      st.sources.push_back(std::move(src));
    } else if (p.at_kw(Kw::Match)) {
      SQL_ASSIGN(FromSource src, parse_match_source(p));
      st.sources.push_back(std::move(src));
    } else {
      if (p.at(TokKind::Eof)) return SqlError::unexpected_end("MATCH or collection name");
      return SqlError::expected_token("MATCH or collection name", tok_debug(p.peek()));
    }
    if (!p.at(TokKind::Comma)) break;
    p.bump();
  }
  if (p.at_kw(Kw::Where)) {
    p.bump();
    while (true) {
      SQL_ASSIGN(std::string var, p.expect_ident());
      // The dot is optional here, so v.f and v f both read a variable and a field.
      if (p.at(TokKind::Dot)) p.bump();
      SQL_ASSIGN(std::string field, p.expect_ident());
      SQL_ASSIGN(CmpOp op, p.parse_cmp_op());
      const std::optional<uint32_t> param = p.value_param();
      SQL_ASSIGN(Json v, p.parse_value());
      st.wheres.push_back(
          with_slot(Cond::pattern(std::move(var), std::move(field), op, std::move(v)), param));
      // The count is checked after each condition is added, so the limit covers the whole WHERE.
      TV_TRY(check_condition_count(st.wheres.size()));
      if (!p.at_kw(Kw::And)) break;
      p.bump();
    }
  }
  if (p.at_kw(Kw::Order)) {
    p.bump();
    SQL_ASSIGN(SimpleOrder order, parse_simple_order(p));
    st.order.emplace(std::move(order.key), order.ascending);
    st.order_by_var_field = order.var_field;
  }
  if (p.at_kw(Kw::Limit)) {
    p.bump();
    SQL_ASSIGN(st.limit, p.expect_usize());
  }
  return st;
}

// ---------------------------------------------------------------------------
// Debug forms.

namespace {

// Each item as its expression's debug form, AS, and the quoted alias, all inside brackets.
std::string returns_text(const std::vector<MatchReturnItem>& rs) {
  std::string out = "[";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(rs[i].first) + " AS " + debug_quote(rs[i].second);
  }
  return out + "]";
}

// The walk as written in brackets after the path variable: ":0x<type>" and
// "*min..max" (max empty when unbounded), each only when set.
std::string walk_text(const ShortestWalk& w) {
  std::string out;
  if (w.type_hash != 0) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(w.type_hash));
    out += std::string(":") + buf;
  }
  // A depth is shown when min is nonzero or max is set, so *0 with no max prints the same as no
  // depth at all.
  if (w.min_len != 0 || w.max_len) {
    out += '*';
    out += std::to_string(w.min_len);
    out += "..";
    if (w.max_len) out += std::to_string(*w.max_len);
  }
  return out;
}

}  // namespace

// Endpoints are shown as variable and quoted key text, the path variable (empty when none)
// followed by the walk inside the brackets.
std::string debug_string(const ShortestSelectStmt& s) {
  std::string out = "SHORTEST " + returns_text(s.returns) + " (" + s.start_var + " " +
                    debug_quote(s.start.text()) + ")-[" + s.edge_var.value_or("") +
                    walk_text(s.walk) + "]->(" + s.end_var + " " + debug_quote(s.end.text()) +
                    ")";
  if (!s.predicates.empty()) {
    out += " where [";
    for (size_t i = 0; i < s.predicates.size(); ++i) {
      if (i) out += ", ";
      out += debug_string(s.predicates[i]);
    }
    out += "]";
  }
  if (s.order_key) out += " order " + *s.order_key + (s.order_asc ? " ASC" : " DESC");
  if (s.limit) out += " limit " + std::to_string(*s.limit);
  return out;
}

// A collection prints its hash in hex with its alias; the two MATCH kinds print their own
// statement's debug form inside braces.
std::string debug_string(const FromSource& s) {
  switch (s.kind) {
    case FromSource::Kind::Collection: {
      char buf[24];
      std::snprintf(buf, sizeof buf, "0x%016llx",
                    static_cast<unsigned long long>(s.collection_hash));
      return std::string("Collection(") + buf + " AS " + s.alias + ")";
    }
    case FromSource::Kind::Shortest:
    case FromSource::Kind::Match: {
      std::string out = "{";
      out += s.kind == FromSource::Kind::Shortest ? debug_string(s.shortest) : debug_string(s.match);
      out += '}';
      return out;
    }
  }
  // Reached only for a kind outside the enum's listed values.
  return "?";
}

// Sources in order inside brackets, then the WHERE, ORDER and LIMIT parts only when present.
std::string debug_string(const MultiFromStmt& s) {
  std::string out = "MULTI " + returns_text(s.returns) + " FROM [";
  for (size_t i = 0; i < s.sources.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(s.sources[i]);
  }
  out += "]";
  if (!s.wheres.empty()) {
    out += " where [";
    for (size_t i = 0; i < s.wheres.size(); ++i) {
      if (i) out += ", ";
      out += debug_string(s.wheres[i]);
    }
    out += "]";
  }
  if (s.order) out += " order " + s.order->first + (s.order->second ? " ASC" : " DESC");
  if (s.limit) out += " limit " + std::to_string(*s.limit);
  return out;
}

}  // namespace tolvane::sql
