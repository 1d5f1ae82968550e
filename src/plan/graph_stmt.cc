// The constructors and names of the graph statement records.
#include "plan/graph_stmt.h"

#include "util/seahash.h"

namespace tolvane::inline plan {

// Match names are hashed with seahash, so equal names always give equal hashes.
uint64_t match_name_hash(std::string_view name) { return seahash(name); }

MathExpr MathExpr::field_ref(std::string var, std::string field) {
  MathExpr e;
  e.kind = MathKind::Field;
  e.var = std::move(var);
  e.field = std::move(field);
  return e;
}

MathExpr MathExpr::number(double x) {
  MathExpr e;
  e.kind = MathKind::Num;
  e.num = x;
  return e;
}

// args always holds exactly two operands, left at index 0 and right at index 1; kind is stored as
// given without checking that it is a binary one.
MathExpr MathExpr::binary(MathKind kind, MathExpr left, MathExpr right) {
  MathExpr e;
  e.kind = kind;
  e.args.reserve(2);
  e.args.push_back(std::move(left));
  e.args.push_back(std::move(right));
  return e;
}

}  // namespace tolvane::plan
