// Row UPDATE and DELETE:
//
//   UPDATE table SET column = value {, column = value} [WHERE conditions]
//   DELETE FROM (collection | ALL) [WHERE conditions]
//
// Both compile to a step list: the seed step (Collection with the table's
// hash, or All for DELETE FROM ALL) followed by one step per condition.
// Assignment values are kept exactly as parse_value gives them.
//
// A parameter copied into a condition's value or a SET value is a slot
// (sql/bind.h): given places, the compile records where each stands.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/param_slot.h"
#include "sql/bind.h"
#include "sql/compiled_mutation.h"
#include "sql/cond.h"
#include "sql/parser.h"

namespace tolvane::inline sql {

struct UpdateStmt {
  std::string table;
  std::vector<std::pair<std::string, Json>> assignments;  // in SET order
  std::vector<ParamSlot> slots;  // the SET values that copy a parameter (value: their index)
  Cond conditions;               // an And: all must hold
};

struct DeleteStmt {
  Cond conditions;  // an And
  std::optional<std::string> source;  // absent for ALL
};

// Called with the current token UPDATE.
SqlResult<UpdateStmt> parse_update(Parser& p);
// Called with the current token FROM.
SqlResult<DeleteStmt> parse_delete_node(Parser& p);
// Fail only when a condition cannot become a step (append_where_steps: an
// order comparison with a value that is not a number).
SqlResult<CompiledMutation> compile_update(UpdateStmt stmt,
                                           std::vector<SlotPlace>* places = nullptr);
SqlResult<CompiledMutation> compile_delete(DeleteStmt stmt,
                                           std::vector<SlotPlace>* places = nullptr);

}  // namespace tolvane::sql
