// CmpOp: the comparison operator of every condition that compares a value
// with another (WHERE and HAVING comparisons, MATCH conditions, CASE
// branches, path predicates), in a header of its own so that the records
// that hold one (plan/case_record.h) need not include the step language.
#pragma once
#include <cstdint>

namespace tolvane::inline plan {

// Stored forms hold the name (cmp_op_name), never the number; ILike stays
// last, as the lookups by name count up to it.
enum class CmpOp : uint8_t { Eq, Neq, Lt, Gt, Lte, Gte, ILike };

const char* cmp_op_name(CmpOp op);
// The operator as SQL writes it: "=", "!=", "<", ">", "<=", ">=", "ILIKE".
const char* cmp_op_sql(CmpOp op);

}  // namespace tolvane::plan
