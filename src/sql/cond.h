// The condition grammar of WHERE and HAVING clauses (also the WHERE of
// UPDATE and DELETE), building plan::Cond trees.
//
// Precedence: OR binds loosest, then AND, then NOT (NOT applies to one
// condition). The whole expression is an And; an expression with OR comes
// back as an And holding one Or of AND-groups, and a parenthesised AND list
// becomes an Or with that single group, so it stays one condition. Every
// comparison follows the Where rule. A condition on an aggregate, a date
// part, DATE_TRUNC or a JSON path reads that computed item (FieldRef), named
// by the item's text (sql/synthetic.h) in messages and EXPLAIN. Every
// grammar function stops at the first token that does not belong to the
// condition and leaves it current.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plan/cond.h"
#include "plan/step.h"
#include "sql/bind.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// The comparison a token spells (=, != or <>, >, <, >=, <=); none for any
// other token. A Compare condition holds one of these, never ILike.
std::optional<CmpOp> compare_op_of(TokKind t);

// A one-line text of a condition tree, for tests and diagnostics: an And as
// the list of its conditions, e.g.
// [Or[[Compare("a" Eq 1.0)], [Compare("b" Eq 2.0), Compare("c" Eq 3.0)]]].
// A graph condition reads as written: a Compare in another mode than Where
// v.f = 1.0 (v.f = @column when its value is a column of the row), a BM25
// or ST_DWITHIN filter of a pattern BM25(v.f, 'q') > 0.5 and
// ST_DWITHIN(v, lat 1.5, lon 2.5, 3.0 km), a path predicate
// ALL(NODES(p).f = 1.0).
std::string cond_debug(const Cond& c);

// Appends the steps of a Where-mode tree to out (plan::lower_conds), after
// the checks a tree built by other means than the parser may miss: an order
// comparison with a value that is not a number, a Compare with ILIKE, a Not
// without exactly one condition. The first refusal in written order is the
// error, and then out is left as it was. With places, the places of the
// tree's parameter slots (sql/bind.h) are appended to it, out being the
// list at prefix (empty: the statement's own list).
SqlStatus append_where_steps(Cond conds, StepList& out, std::vector<SlotPlace>* places = nullptr,
                             const std::vector<uint32_t>& prefix = {});

// BM25(field, 'query'), read after the name: the call before its comparison.
struct Bm25Call {
  std::string field;
  std::string query;
  std::optional<uint32_t> query_param;  // the parameter the query copies
};

// Largest IN list and VECTOR_NEAR k.
inline constexpr uint64_t kMaxInList = 1000000;
inline constexpr uint64_t kMaxVectorNearK = 1000000;
// "VECTOR_NEAR k too large (> 1000000)" when k is above kMaxVectorNearK.
SqlStatus check_vector_near_k(uint64_t k);

// The WHERE expression at the current position (an And).
SqlResult<Cond> parse_conditions(Parser& p);
// The WHERE of a plain SELECT, UPDATE or DELETE: parse_conditions, refusing
// (InvalidValue) an aggregate anywhere in it, which has a value per group
// and none on the one row WHERE tests. HAVING, read by parse_conditions,
// takes aggregates.
SqlResult<Cond> parse_where(Parser& p);
// The conditions of one AND-group (an And).
SqlResult<Cond> parse_and_group(Parser& p);
// One condition.
SqlResult<Cond> parse_condition(Parser& p);
// The operator and operand after an already read field name.
SqlResult<Cond> parse_field_compare(Parser& p, FieldRef field);
// The member name, or the JSON path from it when -> or ->> follow (printed
// as its "__JP_OBJ__" / "__JP_TEXT__" text; its keys may hold anything).
SqlResult<FieldRef> parse_json_path_tail(Parser& p, std::string name);
// The spatial function forms after their name (name as written).
SqlResult<Cond> parse_spatial_function(Parser& p, std::string_view name);
// (field, vector, k) after VECTOR_NEAR.
SqlResult<Cond> parse_vector_near_function(Parser& p);
// (field, 'query') after BM25.
SqlResult<Bm25Call> parse_bm25_function(Parser& p);

// The error for an order comparison (<, <=, >, >=) whose value is not a
// number, naming the field and the value.
SqlError non_numeric_order_error(std::string_view field, CmpOp op, const Json& value);

}  // namespace tolvane::sql
