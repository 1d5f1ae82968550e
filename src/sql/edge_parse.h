// Edge INSERT and DELETE:
//
//   INSERT ('from')-[:type {key: value, ...}]->('to') {, ...}
//   DELETE ('from')-[:type]->('to') {, ...}
//
// Slugs are string literals or string parameters; a bare word is refused.
// The edge type is a name. The property list (INSERT only) takes optional
// commas and a trailing one, a later key replacing an earlier one; it becomes
// the edge's metadata as compact JSON with sorted keys, none when empty.
//
// MATCH ... INSERT links every node that a label and conditions select to one
// target:
//
//   MATCH (p[:label] [{key: value, ...}]) [WHERE p.f op value {AND ...}]
//     INSERT (p)-[[:]type [{key: value, ...}]][->](target)
//
// The source's property map adds equality conditions; every condition must
// name the MATCH variable, and the pattern after INSERT must be that variable.
// The target is a slug written as a name ((classroom/C), or ($1) holding one)
// or a label with a string _key ((c:classroom {_key: 'C'})).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plan/cond.h"
#include "sql/bind.h"
#include "sql/compiled_mutation.h"
#include "sql/parser.h"

namespace tolvane::inline sql {

// Both are called with the current token "(" of the first edge.
// With places, the slots of the edges' ends (a string parameter as a slug)
// are noted there (sql/bind.h).
SqlResult<std::vector<EdgeInsert>> parse_insert_edge(Parser& p,
                                                     std::vector<SlotPlace>* places = nullptr);
SqlResult<std::vector<EdgeDelete>> parse_delete_edge(Parser& p,
                                                     std::vector<SlotPlace>* places = nullptr);

// Called with MATCH current; returns CompiledMutation::MatchInsertEdges.
// With places, the places of the conditions' parameter slots in its steps
// (sql/bind.h).
SqlResult<CompiledMutation> parse_match_insert(Parser& p,
                                               std::vector<SlotPlace>* places = nullptr);
// Conditions joined by AND (no OR, NOT or parentheses), each on var,
// appended to the And all.
SqlStatus parse_match_conditions(Parser& p, std::string_view var, Cond& all);
// One condition var.field op value (var is checked against the MATCH variable
// and not kept; op is one of = != > < >= <=): a Compare of the Where rule,
// whose value an order comparison checks only when the statement is lowered;
// a parameter as the value is its slot.
SqlResult<Cond> parse_match_cond(Parser& p, std::string_view var);

}  // namespace tolvane::sql
