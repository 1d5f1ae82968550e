// Cond constructors and kind names.
#include "plan/cond.h"

#include <array>

namespace tolvane::inline plan {

// kNames is indexed by the enumerator's number, so its 21 entries must stay in CondKind order, one
// per kind.
const char* cond_kind_name(CondKind k) {
  static constexpr std::array<const char*, 21> kNames = {
      "Compare",    "Between",    "In",           "Like",       "IsNull",
      "ArrayContains", "StDWithin", "StContainsPoint", "StWithin", "StContains",
      "StIntersects", "StDistance", "StLength",   "StArea",     "Bm25Filter",
      "VectorNear", "SearchFilter", "Not",        "And",        "Or",
      "Quantified",
  };
  return kNames[static_cast<size_t>(k)];
}

// A computed item takes precedence; name is then only how it prints.
Item FieldRef::item() const { return computed ? *computed : Item::of_member(name); }

Cond Cond::of(CondKind k, std::string field) {
  Cond c;
  c.kind = k;
  c.field.name = std::move(field);
  return c;
}

// Puts the single value into values, where literal() reads it as values.front().
Cond Cond::compare(std::string field, CmpOp op, Json value) {
  Cond c = of(CondKind::Compare, std::move(field));
  c.op = op;
  c.values.push_back(std::move(value));
  return c;
}

// Built on compare, so the literal sits in values; only the mode and the variable differ.
Cond Cond::pattern(std::string var, std::string field, CmpOp op, Json value) {
  Cond c = compare(std::move(field), op, std::move(value));
  c.mode = CmpMode::Pattern;
  c.field.var = std::move(var);
  return c;
}

// values stays empty and column is set, so on_column() is true and literal() must not be called.
Cond Cond::pattern_column(std::string var, std::string field, CmpOp op, std::string column) {
  Cond c = of(CondKind::Compare, std::move(field));
  c.mode = CmpMode::Pattern;
  c.op = op;
  c.field.var = std::move(var);
  c.column = std::move(column);
  return c;
}

// The query goes in text and the threshold in x, beside op.
Cond Cond::bm25_score(std::string var, std::string field, std::string query, CmpOp op,
                      double threshold) {
  Cond c = of(CondKind::Bm25Filter, std::move(field));
  c.mode = CmpMode::Score;
  c.op = op;
  c.field.var = std::move(var);
  c.text = std::move(query);
  c.x = threshold;
  return c;
}

// The field name stays empty; the point is lat and lon, and the distance in km is x.
Cond Cond::near_node(std::string var, double lat, double lon, double km) {
  Cond c = of(CondKind::StDWithin);
  c.mode = CmpMode::Pattern;
  c.field.var = std::move(var);
  c.lat = lat;
  c.lon = lon;
  c.x = km;
  return c;
}

Cond Cond::quantified(uint64_t quantifier, std::string path_var, std::string field, CmpOp op,
                      Json value) {
  // Begins as a Compare to hold op and the one value, then becomes Quantified; k carries the
  // quantifier code.
  Cond c = compare(std::move(field), op, std::move(value));
  c.kind = CondKind::Quantified;
  c.mode = CmpMode::Case;
  c.field.var = std::move(path_var);
  c.k = quantifier;
  return c;
}

Cond Cond::not_(Cond inner) {
  Cond c = of(CondKind::Not);
  c.kids.push_back(std::move(inner));
  return c;
}

Cond Cond::all_of(std::vector<Cond> conds) {
  Cond c = of(CondKind::And);
  c.kids = std::move(conds);
  return c;
}

Cond Cond::any_of(std::vector<Cond> groups) {
  Cond c = of(CondKind::Or);
  c.kids = std::move(groups);
  return c;
}

}  // namespace tolvane::plan
