// The read-query entry: form detection, the nesting limit and the plain
// SELECT grammar (clauses in their fixed order, nothing left unread).
#include "sql/select_parse.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "sql/projection.h"
#include "sql/bind_select.h"
#include "sql/score_parse.h"
#include "sql/select_compile.h"
#include "sql/synthetic.h"

namespace tolvane::inline sql {

namespace {

// The deepest nesting of ( and [ over the whole token list.
int max_nesting(const std::vector<Tok>& toks) {
  int depth = 0, best = 0;
  for (const Tok& t : toks) {
    if (t.is(TokKind::LParen) || t.is(TokKind::LBracket)) {
      ++depth;
      if (depth > best) best = depth;
    } else if ((t.is(TokKind::RParen) || t.is(TokKind::RBracket)) && depth > 0) {
      --depth;
    }
  }
  return best;
}

// A comma outside (), [] and {} after the first FROM, before WHERE, ORDER,
// LIMIT, GROUP, WITH or UNION: several FROM sources. (Commas in hop brackets,
// in a WITH output list or in the SELECT list of a later UNION arm do not
// count.)
bool is_multi_source(const std::vector<Tok>& toks) {
  size_t i = 0;
  while (i < toks.size() && !toks[i].is_kw(Kw::From)) ++i;
  if (i == toks.size()) return false;
  int depth = 0;
  for (++i; i < toks.size(); ++i) {
    const Tok& t = toks[i];
    if (t.is(TokKind::LParen) || t.is(TokKind::LBracket) || t.is(TokKind::LBrace)) {
      ++depth;
    } else if (t.is(TokKind::RParen) || t.is(TokKind::RBracket) || t.is(TokKind::RBrace)) {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      if (t.is(TokKind::Comma)) return true;
      if (t.is_kw(Kw::Where) || t.is_kw(Kw::Order) || t.is_kw(Kw::Limit) || t.is_kw(Kw::Group) ||
          t.is_kw(Kw::With) || t.is_kw(Kw::Union)) {
        return false;
      }
    }
  }
  return false;
}

bool is_shortest_word(const Tok& t) {
  return t.is(TokKind::Ident) && ascii_upper(t.text) == "SHORTEST" && t.text.size() == 8;
}

// 0: no FROM MATCH; 1: FROM MATCH; 2: FROM MATCH SHORTEST.
int match_form(const std::vector<Tok>& toks) {
  int form = 0;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i].is_kw(Kw::From) && toks[i + 1].is_kw(Kw::Match)) {
      form = 1;
      if (i + 2 < toks.size() && is_shortest_word(toks[i + 2])) return 2;
    }
  }
  return form;
}

// The query must end where a statement ended.
SqlStatus expect_end(const Parser& p) {
  if (p.at(TokKind::Eof)) return {};
  return SqlError::expected_token("end of query", tok_debug(p.peek()));
}

std::optional<VecMetric> vector_op(const Tok& t) {
  switch (t.kind) {
    case TokKind::VecCosineOp: return VecMetric::Cosine;
    case TokKind::VecL2Op: return VecMetric::L2;
    case TokKind::VecDotOp: return VecMetric::Dot;
    case TokKind::VecL1Op: return VecMetric::L1;
    default: return std::nullopt;
  }
}

SqlStatus parse_projection(Parser& p, SelectStmt& st) {
  auto file_item = [&](FieldOrBm25 item) {
    st.items.push_back(std::move(item.item));
    switch (item.kind) {
      case FieldOrBm25::Kind::Field: break;
      case FieldOrBm25::Kind::Score:
        st.scores.emplace_back(std::move(item.expr), std::move(item.alias));
        break;
      case FieldOrBm25::Kind::Bm25: {
        std::string alias = bm25_alias(item.text);
        st.scores.emplace_back(ScoreExpr::bm25(std::move(item.text), std::move(item.query)),
                               std::move(alias));
        break;
      }
    }
  };
  if (p.at(TokKind::Star)) {
    p.bump();
    st.star = true;
    while (p.at(TokKind::Comma)) {
      p.bump();
      SQL_ASSIGN(FieldOrBm25 item, parse_field_or_bm25(p));
      if (item.kind == FieldOrBm25::Kind::Field) {
        return SqlError::invalid_value(
            "cannot mix * with plain fields; use score functions with AS alias after *");
      }
      file_item(std::move(item));
    }
    return {};
  }
  while (true) {
    SQL_ASSIGN(FieldOrBm25 item, parse_field_or_bm25(p));
    file_item(std::move(item));
    if (!p.at(TokKind::Comma)) return {};
    p.bump();
  }
}

// One row object holds one value per column name: two items that would share
// a column are refused rather than merged when either is an aggregate or
// either names its column with AS and they are different items. (The same
// plain item written twice, or two unnamed JSON paths ending in one key, keep
// the one column.) Comparing each item with the first of its column finds
// every such pair.
SqlStatus check_output_columns(const SelectStmt& st) {
  absl::flat_hash_map<std::string, const Item*> first;  // column -> first item giving it
  first.reserve(st.items.size());
  for (const Item& b : st.items) {
    if (b.kind == Item::Kind::Score) continue;
    std::string ci = item_column(b);
    auto [it, fresh] = first.try_emplace(ci, &b);
    if (fresh) continue;
    const Item& a = *it->second;
    const bool clash = a.kind == Item::Kind::Aggregate || b.kind == Item::Kind::Aggregate ||
                       ((a.alias || b.alias) && !same_computation(a, b));
    if (!clash) continue;
    return SqlError::invalid_value(
        "two items of the SELECT list would both give the column \"" + ci +
        "\"; name them apart with AS (for example COUNT(a) AS count_a, COUNT(b) AS count_b)");
  }
  return {};
}

// A GROUP BY name that is the alias of a select item groups by that item (a
// computed item by its value per document, an aliased plain field by that
// member); any other name groups by the top-level member of that name. An
// aggregate cannot be grouped by. A plain field of the select list must be
// one that a GROUP BY name groups by; computed items pass (a computed item
// that no GROUP BY name stands for takes its value from the group's first
// document).
SqlStatus check_grouped_fields(const SelectStmt& st) {
  if (st.group_by.empty()) return {};
  absl::flat_hash_set<std::string> members;  // the plain members grouped by
  for (const std::string& g : st.group_by) {
    const Item item = group_item_of(st.items, g);
    if (item.kind == Item::Kind::Aggregate) {
      return SqlError::invalid_value("GROUP BY " + g +
                                     " names an aggregate of the SELECT list; group by a field "
                                     "or by the alias of a computed item");
    }
    if (item.kind == Item::Kind::Field) members.insert(item.keys.front());
  }
  for (const Item& item : st.items) {
    if (item.kind != Item::Kind::Field) continue;
    if (!members.contains(item.keys.front())) return SqlError::not_in_group_by(item.keys.front());
  }
  return {};
}

// The first ORDER BY key, read as a score expression from start to the
// parser's position, when that expression is one field: the member or JSON
// path written there (inside any parentheses), else none (a qualified
// member t.f reads the member f).
std::optional<FieldRef> field_key_at(Parser& p, size_t start) {
  const size_t end = p.pos();
  p.set_pos(start);
  size_t parens = 0;
  while (p.at(TokKind::LParen)) {
    p.bump();
    ++parens;
  }
  std::optional<FieldRef> key;
  if (p.at(TokKind::Ident)) {
    std::string name = p.peek().text;
    p.bump();
    if (SqlResult<FieldRef> r = parse_json_path_tail(p, std::move(name)); r.ok()) key = *r;
  }
  for (; key && parens > 0; --parens) {
    if (!p.at(TokKind::RParen)) key.reset();
    p.bump();
  }
  if (p.pos() != end) key.reset();
  p.set_pos(end);
  return key;
}

SqlStatus parse_order_by(Parser& p, SelectStmt& st) {
  p.bump();  // ORDER
  if (auto s = p.expect_kw(Kw::By, "BY"); !s) return s;
  if (p.at(TokKind::Ident)) {
    if (auto metric = vector_op(p.peek_at(1))) {
      OrderKey k;
      k.kind = OrderKey::Kind::Vector;
      SQL_ASSIGN(k.field, p.expect_ident());
      p.bump();  // the operator
      SQL_ASSIGN(k.query, p.parse_f32_array_or_param(&k.query_slot));
      k.metric = *metric;
      if (p.at_kw(Kw::Asc) || p.at_kw(Kw::Desc)) {
        return SqlError::invalid_value(
            "ORDER BY with a vector distance operator always lists the nearest first; "
            "ASC or DESC cannot follow it");
      }
      st.order = std::move(k);
      return {};
    }
  }
  ScoreExpr e;
  std::optional<FieldRef> first;
  if ((p.at(TokKind::Kw) && !p.peek_at(1).is(TokKind::LParen)) ||
      (p.at(TokKind::Str) && p.peek().double_quoted)) {
    // A keyword names a column here (ORDER BY count DESC), as in a
    // projection; so does a name in double quotes, as after a comma.
    SQL_ASSIGN(std::string name, p.expect_ident());
    SQL_ASSIGN(first, parse_json_path_tail(p, std::move(name)));
    e = ScoreExpr::field_ref(first->name);
  } else {
    const size_t start = p.pos();
    SQL_ASSIGN(e, parse_score_expr(p));
    if (e.kind == ScoreKind::Field) first = field_key_at(p, start);
  }
  std::optional<bool> dir;
  if (p.at_kw(Kw::Desc)) {
    p.bump();
    dir = false;
  } else if (p.at_kw(Kw::Asc)) {
    p.bump();
    dir = true;
  }
  OrderKey k;
  if (e.kind != ScoreKind::Field) {
    k.kind = OrderKey::Kind::Expr;
    k.ascending = dir.value_or(false);
    k.expr = std::move(e);
    st.order = std::move(k);
    return {};
  }
  k.kind = OrderKey::Kind::Fields;
  k.items.push_back(first ? first->item() : Item::of_member(e.field));
  k.names.push_back(k.items.back().kind == Item::Kind::Field);
  k.fields.emplace_back(std::move(e.field), dir.value_or(true));
  while (p.at(TokKind::Comma)) {
    p.bump();
    SQL_ASSIGN(std::string name, p.expect_ident());
    SQL_ASSIGN(FieldRef key, parse_json_path_tail(p, std::move(name)));
    bool asc = p.parse_sort_dir();
    k.items.push_back(key.item());
    k.names.push_back(k.items.back().kind == Item::Kind::Field);
    k.fields.emplace_back(std::move(key.name), asc);
  }
  st.order = std::move(k);
  return {};
}

}  // namespace

SqlResult<SelectStmt> parse_select_stmt(Parser& p) {
  SelectStmt st;
  if (auto s = p.expect_kw(Kw::Select, "SELECT"); !s) return s.error();
  if (p.at_kw(Kw::Distinct)) {
    p.bump();
    st.distinct = true;
  }
  if (auto s = parse_projection(p, st); !s) return s.error();
  if (auto s = check_output_columns(st); !s) return s.error();
  if (auto s = p.expect_kw(Kw::From, "FROM"); !s) return s.error();
  SQL_ASSIGN(st.collection, p.parse_source());
  if (p.at_kw(Kw::Where)) {
    p.bump();
    SQL_ASSIGN(st.conditions, parse_where(p));
  }
  if (p.at_kw(Kw::Group)) {
    p.bump();
    if (auto s = p.expect_kw(Kw::By, "BY"); !s) return s.error();
    while (true) {
      SQL_ASSIGN(std::string g, p.expect_ident());
      st.group_by.push_back(std::move(g));
      if (!p.at(TokKind::Comma)) break;
      p.bump();
    }
    if (auto s = check_grouped_fields(st); !s) return s.error();
  }
  if (p.at_kw(Kw::Having)) {
    // HAVING filters groups; without GROUP BY no stage would apply it, and
    // the rows would come back as if it were not there.
    if (st.group_by.empty()) {
      return SqlError::invalid_value("HAVING needs GROUP BY; filter rows with WHERE");
    }
    p.bump();
    SQL_ASSIGN(st.having, parse_conditions(p));
  }
  if (p.at_kw(Kw::Order)) {
    if (auto s = parse_order_by(p, st); !s) return s.error();
  }
  while (p.at_kw(Kw::Limit) || p.at_kw(Kw::Offset)) {
    bool is_limit = p.at_kw(Kw::Limit);
    p.bump();
    SQL_ASSIGN(uint64_t n, p.expect_count(is_limit ? st.limit_slot : st.offset_slot));
    (is_limit ? st.limit : st.offset) = n;
  }
  if (p.at_kw(Kw::Union)) {
    return SqlError::expected_token(
        "end of query",
        "UNION \xE2\x80\x94 plain `SELECT \xE2\x80\xA6 UNION SELECT \xE2\x80\xA6` is not supported; "
        "use `SELECT \xE2\x80\xA6 FROM MATCH \xE2\x80\xA6 UNION SELECT \xE2\x80\xA6 FROM MATCH "
        "\xE2\x80\xA6`, or run the two SELECTs separately and merge");
  }
  if (!p.at(TokKind::Eof)) return SqlError::expected_token("end of query", tok_debug(p.peek()));
  return st;
}

SqlResult<MatchOrAgg> parse_match_or_agg_inner(std::string_view sql, std::vector<Json> params,
                                               ParamUse* use) {
  SQL_ASSIGN(Parser p, Parser::from_sql(sql, std::move(params)));
  p.set_param_use(use);
  const std::vector<Tok>& toks = p.tokens();
  if (max_nesting(toks) > kMaxQueryNesting) {
    return SqlError::invalid_value(
        "query nesting too deep (> 256 levels of parentheses/brackets)");
  }
  if (toks.front().is_kw(Kw::Match)) {
    return SqlError::expected_token(
        "SELECT ... FROM MATCH (...)",
        "bare MATCH statement \xE2\x80\x94 write it as `SELECT ... FROM MATCH (...)`");
  }
  MatchOrAgg out;
  if (toks.front().is_kw(Kw::Select)) {
    if (is_multi_source(toks)) {
      out.kind = MatchOrAgg::Kind::MultiFrom;
      SQL_ASSIGN(out.multi, parse_multi_from(p));
      TV_TRY(expect_end(p));
      return out;
    }
    int mf = match_form(toks);
    if (mf == 2) {
      out.kind = MatchOrAgg::Kind::ShortestPath;
      SQL_ASSIGN(out.shortest, parse_shortest_select(p));
      TV_TRY(expect_end(p));
      return out;
    }
    if (mf == 1) {
      while (true) {
        SQL_ASSIGN(MatchAggStmt arm, parse_select_from_match(p));
        out.arms.push_back(std::move(arm));
        if (!p.at_kw(Kw::Union)) break;
        p.bump();
      }
      TV_TRY(expect_end(p));
      out.kind = out.arms.size() == 1 ? MatchOrAgg::Kind::MatchAgg
                                      : MatchOrAgg::Kind::MatchAggUnion;
      return out;
    }
  }
  SQL_ASSIGN(SelectStmt st, parse_select_stmt(p));
  SQL_ASSIGN(out.steps, compile(std::move(st), &out.places, p.param_use()));
  return out;
}

}  // namespace tolvane::sql
