// JSON form of the step language: a compact writer and a strict
// reader. This is a stored format: logical UPDATE entries of the write-ahead
// log carry a step list in it (`steps_json`), so variant names, payload shapes
// and reading rules must stay readable across versions.
//
// Writer: compact, one single-member object per variant ({"Variant": payload};
// unit variants as the string "Variant"), struct fields in declared order,
// ids as full unsigned integers, floats in shortest round-trip form (a whole
// number carries ".0"), non-finite floats as null (which the reader refuses).
//
// Reader: exactly one JSON array (the step list) with optional surrounding
// white space; at most 127 arrays and objects open at once; any failure fails
// the whole read (no partial list). A step's field names and sort keys are
// stored as names (plan/field_names.h reads them back into its items).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "plan/step.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline plan {

// Maximum number of arrays and objects open at one time while reading.
inline constexpr size_t kStepJsonMaxOpen = 127;

// ---- writing (never fails) ----
std::string steps_to_json(const StepList& steps);
void steps_to_json(const StepList& steps, std::string& out);
void step_to_json(const Step& step, std::string& out);
void score_expr_to_json(const ScoreExpr& e, std::string& out);
std::string score_expr_to_json(const ScoreExpr& e);
// CmpOp / VecMetric as their JSON strings ("Gte", "Cosine").
std::string cmp_op_to_json(CmpOp op);
std::string vec_metric_to_json(VecMetric m);

// ---- reading (strict; Error kind Json, text "<reason> at position N") ----
Result<StepList> steps_from_json(std::string_view text);
// A single step / score expression as the whole text.
Result<Step> step_from_json(std::string_view text);
Result<ScoreExpr> score_expr_from_json(std::string_view text);
Result<CmpOp> cmp_op_from_json(std::string_view text);
Result<VecMetric> vec_metric_from_json(std::string_view text);

// A CmpOp held inside an already-parsed JSON value (the "op" member of a CASE
// condition): the name as a string, or a one-member object whose value is null.
std::optional<CmpOp> cmp_op_from_value(const Json& v);
std::optional<CmpOp> cmp_op_from_name(std::string_view name);
std::optional<VecMetric> vec_metric_from_name(std::string_view name);
std::optional<StepKind> step_kind_from_name(std::string_view name);
std::optional<ScoreKind> score_kind_from_name(std::string_view name);

}  // namespace tolvane::plan
