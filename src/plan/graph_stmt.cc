// The constructors and names of the graph statement records.
#include "plan/graph_stmt.h"

#include "util/seahash.h"

namespace tolvane::inline plan {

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

MathExpr MathExpr::binary(MathKind kind, MathExpr left, MathExpr right) {
  MathExpr e;
  e.kind = kind;
  e.args.reserve(2);
  e.args.push_back(std::move(left));
  e.args.push_back(std::move(right));
  return e;
}

WithExpr WithExpr::field_ref(std::string var, std::string field) {
  WithExpr e;
  e.kind = WithExprKind::Field;
  e.var = std::move(var);
  e.field = std::move(field);
  return e;
}

WithExpr WithExpr::column(std::string name) {
  WithExpr e;
  e.kind = WithExprKind::Name;
  e.name = std::move(name);
  return e;
}

WithExpr WithExpr::number(double x) {
  WithExpr e;
  e.kind = WithExprKind::Num;
  e.num = x;
  return e;
}

WithExpr WithExpr::binary(WithExprKind kind, WithExpr left, WithExpr right) {
  WithExpr e;
  e.kind = kind;
  e.args.reserve(2);
  e.args.push_back(std::move(left));
  e.args.push_back(std::move(right));
  return e;
}

}  // namespace tolvane::plan
