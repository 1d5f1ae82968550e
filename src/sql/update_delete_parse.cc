// UPDATE and DELETE of rows.
#include "sql/update_delete_parse.h"

#include "util/seahash.h"

namespace tolvane::inline sql {

namespace {

// An absent WHERE gives an empty Cond, so the statement compiles to its seed step alone. When
// WHERE is present, the keyword is consumed before parse_where reads the conditions.
SqlResult<Cond> parse_optional_where(Parser& p) {
  if (!p.at_kw(Kw::Where)) return Cond();
  p.bump();
  return parse_where(p);
}

}  // namespace

SqlResult<UpdateStmt> parse_update(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Update, "UPDATE"));
  UpdateStmt stmt;
  SQL_ASSIGN(stmt.table, p.expect_table_name());
  TV_TRY(p.expect_kw(Kw::Set, "SET"));
  while (true) {
    SQL_ASSIGN(std::string column, p.expect_ident());
    if (!p.at(TokKind::Eq)) {
      // At the end of input the error reports the missing "=" as an unexpected end instead of
      // quoting a token.
      if (p.at(TokKind::Eof)) return SqlError::unexpected_end("=");
      return SqlError::expected_token("=", tok_debug(p.peek()));
    }
    p.bump();
    // The parameter check runs before parse_stored_value consumes the value. The slot takes
    // assignments.size() before the push below as its index, so if the second assignment's value
    // is a parameter, its slot gets index 1.
    if (const std::optional<uint32_t> param = p.value_param()) {
      stmt.slots.push_back({uint32_t(stmt.assignments.size()), *param});
    }
    SQL_ASSIGN(Json value, p.parse_stored_value());
    stmt.assignments.emplace_back(std::move(column), std::move(value));
    if (!p.at(TokKind::Comma)) break;
    p.bump();
  }
  SQL_ASSIGN(stmt.conditions, parse_optional_where(p));
  return stmt;
}

SqlResult<DeleteStmt> parse_delete_node(Parser& p) {
  TV_TRY(p.expect_kw(Kw::From, "FROM"));
  DeleteStmt stmt;
  SQL_ASSIGN(stmt.source, p.parse_source());
  SQL_ASSIGN(stmt.conditions, parse_optional_where(p));
  return stmt;
}

SqlResult<CompiledMutation> compile_update(UpdateStmt stmt, std::vector<SlotPlace>* places) {
  CompiledMutation::Update out;
  // The seed step is the collection picked by the table name's seahash. The WHERE steps are
  // appended after it.
  out.steps.push_back(Step::collection(seahash(stmt.table)));
  TV_TRY(append_where_steps(std::move(stmt.conditions), out.steps, places));
  // Places for SET values are recorded after those that append_where_steps added for the
  // conditions.
  if (places) {
    for (const ParamSlot& s : stmt.slots) {
      places->push_back({SlotPlace::At::Set, s.param, s.value, {}});
    }
  }
  out.assignments = std::move(stmt.assignments);
  return CompiledMutation{std::move(out)};
}

SqlResult<CompiledMutation> compile_delete(DeleteStmt stmt, std::vector<SlotPlace>* places) {
  CompiledMutation::Delete out;
  // An absent source is DELETE FROM ALL, which seeds with Step::all instead of a collection.
  out.steps.push_back(stmt.source ? Step::collection(seahash(*stmt.source)) : Step::all());
  TV_TRY(append_where_steps(std::move(stmt.conditions), out.steps, places));
  return CompiledMutation{std::move(out)};
}

}  // namespace tolvane::sql
