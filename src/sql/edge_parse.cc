// Edge patterns of INSERT and DELETE.
#include "sql/edge_parse.h"

#include <algorithm>
#include <utility>

#include "sql/cond.h"
#include "sql/match_parse.h"
#include "util/seahash.h"

namespace tolvane::inline sql {

namespace {

// A punctuation token of the edge pattern: UnexpectedEnd at the end of input,
// ExpectedToken otherwise.
SqlStatus expect_tok(Parser& p, TokKind k, const char* text) {
  if (p.at(k)) {
    p.bump();
    return {};
  }
  if (p.at(TokKind::Eof)) return SqlError::unexpected_end(text);
  return SqlError::expected_token(text, tok_debug(p.peek()));
}

// "(" slug ")": a string, or a string parameter, copied: with places, its
// slot is noted there as the `at` end of edge `edge`.
SqlResult<std::string> parse_slug(Parser& p, std::vector<SlotPlace>* places, SlotPlace::At at,
                                  size_t edge) {
  TV_TRY(p.expect_lparen());
  std::string slug;
  if (const std::optional<uint32_t> param = p.value_param()) {
    const uint64_t n = p.peek().param;
    p.bump();
    SQL_ASSIGN(const Json* v, p.param_value(n));
    if (!v->is_string()) return SqlError::param_type(n, "string");
    slug = v->str();
    if (places) places->push_back({at, *param, uint32_t(edge), {}});
  } else {
    SQL_ASSIGN(slug, p.expect_str());
  }
  TV_TRY(p.expect_rparen());
  return slug;
}

// "(" from ")" "-" "[" ":" type, leaving the parser after the type.
SqlStatus parse_edge_head(Parser& p, std::string& from, std::string& type,
                          std::vector<SlotPlace>* places, size_t edge) {
  SQL_ASSIGN(from, parse_slug(p, places, SlotPlace::At::From, edge));
  TV_TRY(expect_tok(p, TokKind::Dash, "-"));
  TV_TRY(expect_tok(p, TokKind::LBracket, "["));
  TV_TRY(expect_tok(p, TokKind::Colon, ":"));
  SQL_ASSIGN(type, p.expect_ident());
  return {};
}

// "]" "->" "(" to ")".
SqlResult<std::string> parse_edge_tail(Parser& p, std::vector<SlotPlace>* places, size_t edge) {
  TV_TRY(expect_tok(p, TokKind::RBracket, "]"));
  TV_TRY(expect_tok(p, TokKind::Arrow, "->"));
  return parse_slug(p, places, SlotPlace::At::To, edge);
}

// The members of a property map as written, with the parameter (and its
// token) that gave each value, when one did.
struct WrittenMap {
  JsonObject members;
  std::vector<std::optional<CheckedSlot>> slots;

  // The value at the parser's position, for key.
  SqlStatus add(Parser& p, std::string key) {
    std::optional<CheckedSlot> slot;
    if (const std::optional<uint32_t> param = p.value_param()) {
      slot = CheckedSlot{*param, uint32_t(p.pos())};
    }
    SQL_ASSIGN(Json value, p.parse_stored_value());
    members.emplace_back(std::move(key), std::move(value));
    slots.push_back(slot);
    return {};
  }

  // The map's text (none for an empty map; a later key replaces an earlier
  // one) into meta, and its holes where parameters gave the values kept.
  void finish(std::optional<std::string>& meta, PropertyHoles& out) {
    if (members.empty()) return;
    // The slot of each key's last value: the one the map keeps.
    std::vector<std::pair<std::string, CheckedSlot>> kept;
    for (size_t i = 0; i < members.size(); ++i) {
      std::erase_if(kept, [&](const auto& k) { return k.first == members[i].first; });
      if (slots[i]) kept.emplace_back(members[i].first, *slots[i]);
    }
    const Json map = Json::object(std::move(members));
    meta = map.dump();
    if (kept.empty()) return;
    std::string piece = "{";
    bool first = true;
    for (const auto& [key, value] : map.obj()) {
      if (!first) piece += ',';
      first = false;
      piece += Json(key).dump();
      piece += ':';
      auto hole = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; });
      if (hole == kept.end()) {
        piece += value.dump();
        continue;
      }
      out.pieces.push_back(std::move(piece));
      piece.clear();
      out.holes.push_back(hole->second);
      out.values.push_back(value.dump());
    }
    piece += '}';
    out.pieces.push_back(std::move(piece));
  }
};

// { key: value [,] ... } after the "{", into meta (none for an empty list)
// and its holes.
SqlStatus parse_properties(Parser& p, std::optional<std::string>& meta, PropertyHoles& holes) {
  WrittenMap map;
  while (true) {
    if (p.at(TokKind::RBrace)) break;
    if (p.at(TokKind::Eof)) return SqlError::unexpected_end("}");
    SQL_ASSIGN(std::string key, p.expect_ident());
    TV_TRY(expect_tok(p, TokKind::Colon, ":"));
    TV_TRY(map.add(p, std::move(key)));
    if (p.at(TokKind::Comma)) p.bump();
  }
  p.bump();  // "}"
  map.finish(meta, holes);
  return {};
}

constexpr const char* kTargetExpected =
    "named target like (classroom/C) or (:label {_key: val})";

// The property list of MATCH ... INSERT after the "{", as parse_properties
// reads one, but the key is read by expect_ident (so the end of input asks
// for an identifier) and a colon by expect_colon.
SqlStatus parse_match_insert_properties(Parser& p, std::optional<std::string>& meta,
                                        PropertyHoles& holes) {
  WrittenMap map;
  while (!p.at(TokKind::RBrace)) {
    SQL_ASSIGN(std::string key, p.expect_ident());
    TV_TRY(p.expect_colon());
    TV_TRY(map.add(p, std::move(key)));
    if (p.at(TokKind::Comma)) p.bump();
  }
  p.bump();  // "}"
  map.finish(meta, holes);
  return {};
}

// A node pattern as written, for messages: (p), (p:people), (:people {...}), ().
std::string pattern_text(const MatchNode& n) {
  std::string s = "(";
  if (n.var) s += *n.var;
  if (n.label) s += ":" + *n.label;
  if (!n.props.empty()) s += n.var || n.label ? " {...}" : "{...}";
  return s + ")";
}

// The pattern after INSERT names the edge source: it must be the MATCH
// variable itself (its label, when written, the source's), with no map.
SqlStatus check_edge_source(const MatchNode& source, const MatchNode& written) {
  bool same = written.var == source.var && written.props.empty() &&
              (!written.label || written.label == source.label);
  if (same) return {};
  return SqlError::expected_token("(" + *source.var + ") after INSERT, the MATCH variable",
                                  pattern_text(written));
}

// The edge target: its slug, and the label and key that name it.
SqlStatus set_target(const MatchNode& t, CompiledMutation::MatchInsertEdges& out) {
  if (t.var && t.var->find('/') != std::string::npos) {
    out.target = *t.var;
    return {};
  }
  if (t.label) {
    const Json* key = nullptr;
    for (size_t i = 0; i < t.props.size(); ++i) {
      if (t.props[i].first != "_key") continue;
      key = &t.props[i].second;
      out.target_key_param = t.prop_params[i];
    }
    if (key && key->is_string()) {
      out.target = *t.label + "/" + key->str();
      out.target_key.emplace(*t.label, key->str());
      return {};
    }
    return SqlError::expected_token(kTargetExpected,
                                    "label '" + *t.label + "' without a string _key");
  }
  if (t.var) {
    return SqlError::expected_token(kTargetExpected,
                                    "variable '" + *t.var + "' without label or slug");
  }
  return SqlError::expected_token("named target like (classroom/C)", "unnamed node");
}

}  // namespace

SqlResult<CompiledMutation> parse_match_insert(Parser& p, std::vector<SlotPlace>* places) {
  TV_TRY(p.expect_kw(Kw::Match, "MATCH"));
  SQL_ASSIGN(MatchNode source, parse_match_node(p));
  if (!source.var) {
    return SqlError::expected_token(
        "named node like (p:people) in MATCH source",
        source.label ? "Some(" + debug_quote(*source.label) + ")" : std::string("None"));
  }
  // The source's map selects like equality conditions, before the WHERE ones.
  Cond conds = Cond::all_of({});
  conds.kids.reserve(source.props.size());
  for (size_t i = 0; i < source.props.size(); ++i) {
    auto& [key, value] = source.props[i];
    conds.kids.push_back(
        with_slot(Cond::compare(std::move(key), CmpOp::Eq, std::move(value)), source.prop_params[i]));
  }
  if (p.at_kw(Kw::Where)) {
    p.bump();
    TV_TRY(parse_match_conditions(p, *source.var, conds));
  }
  TV_TRY(p.expect_kw(Kw::Insert, "INSERT"));
  SQL_ASSIGN(MatchNode edge_source, parse_match_node(p));
  TV_TRY(check_edge_source(source, edge_source));
  if (!p.at(TokKind::Dash)) return SqlError::expected_token("-", tok_debug(p.peek()));
  p.bump();
  TV_TRY(p.expect_lbracket());
  if (p.at(TokKind::Colon)) p.bump();
  CompiledMutation::MatchInsertEdges out;
  SQL_ASSIGN(out.edge_type, p.expect_ident());
  if (p.at(TokKind::LBrace)) {
    p.bump();
    TV_TRY(parse_match_insert_properties(p, out.meta, out.meta_holes));
  }
  TV_TRY(p.expect_rbracket());
  if (p.at(TokKind::Arrow)) p.bump();
  SQL_ASSIGN(MatchNode target, parse_match_node(p));
  TV_TRY(set_target(target, out));

  out.steps.reserve(conds.kids.size() + 1);
  if (source.label) out.steps.push_back(Step::collection(seahash(*source.label)));
  TV_TRY(append_where_steps(std::move(conds), out.steps, places));
  return CompiledMutation{std::move(out)};
}

SqlStatus parse_match_conditions(Parser& p, std::string_view var, Cond& all) {
  const size_t before = all.kids.size();
  while (true) {
    SQL_ASSIGN(Cond c, parse_match_cond(p, var));
    all.kids.push_back(std::move(c));
    TV_TRY(check_condition_count(all.kids.size() - before));
    if (!p.at_kw(Kw::And)) return {};
    p.bump();
  }
}

SqlResult<Cond> parse_match_cond(Parser& p, std::string_view var) {
  SQL_ASSIGN(std::string name, p.expect_ident());
  TV_TRY(expect_tok(p, TokKind::Dot, "."));
  SQL_ASSIGN(std::string field, p.expect_ident());
  if (name != var) {
    return SqlError::expected_token("condition on the MATCH variable '" + std::string(var) + "'",
                                    name + "." + field);
  }
  std::optional<CmpOp> op = compare_op_of(p.peek().kind);
  if (!op) {
    if (p.at(TokKind::Eof)) return SqlError::unexpected_end("comparison operator");
    return SqlError::expected_token("comparison operator", tok_debug(p.peek()));
  }
  p.bump();
  const std::optional<uint32_t> param = p.value_param();
  SQL_ASSIGN(Json value, p.parse_value());
  return with_slot(Cond::compare(std::move(field), *op, std::move(value)), param);
}

SqlResult<std::vector<EdgeInsert>> parse_insert_edge(Parser& p, std::vector<SlotPlace>* places) {
  std::vector<EdgeInsert> edges;
  while (true) {
    EdgeInsert e;
    TV_TRY(parse_edge_head(p, e.from, e.edge_type, places, edges.size()));
    if (p.at(TokKind::LBrace)) {
      p.bump();
      TV_TRY(parse_properties(p, e.meta, e.meta_holes));
    }
    SQL_ASSIGN(e.to, parse_edge_tail(p, places, edges.size()));
    edges.push_back(std::move(e));
    if (!p.at(TokKind::Comma)) return edges;
    p.bump();
  }
}

SqlResult<std::vector<EdgeDelete>> parse_delete_edge(Parser& p, std::vector<SlotPlace>* places) {
  std::vector<EdgeDelete> edges;
  while (true) {
    EdgeDelete e;
    TV_TRY(parse_edge_head(p, e.from, e.edge_type, places, edges.size()));
    SQL_ASSIGN(e.to, parse_edge_tail(p, places, edges.size()));
    edges.push_back(std::move(e));
    if (!p.at(TokKind::Comma)) return edges;
    p.bump();
  }
}

}  // namespace tolvane::sql
