// Names and named constructors of the step language.
#include "plan/step.h"


namespace tolvane::inline plan {

namespace {

// Indexed directly by int(StepKind), so the names must stay in the enum's declared order; the
// array holds kStepKindCount (47) entries, one per enumerator.
constexpr const char* kStepNames[kStepKindCount] = {
    "One",          "Many",          "Collection",   "All",           "Forward",
    "Backward",     "Hops",          "HopsTyped",    "Leaves",        "Roots",
    "WhereEq",      "WhereNeq",      "WhereGt",      "WhereLt",       "WhereGte",
    "WhereLte",     "WhereBetween",  "WhereIn",      "ArrayContains", "Like",
    "StDWithin",    "StContainsPoint", "StWithin",   "StContains",    "StIntersects",
    "StDistance",   "StLength",      "StArea",       "VectorNear",    "SearchFilter",
    "Bm25Filter",   "ScoreProject",  "WhereIsNull",  "WhereNot",      "WhereOr",
    "Intersect",    "Union",         "Subtract",     "GroupBy",       "Having",
    "Distinct",     "Sort",          "SortByVector", "SortByExpr",    "Skip",
    "Take",         "Select",
};

// Indexed by int(ScoreKind) in declared order: 15 names, matching kScoreKindCount.
constexpr const char* kScoreNames[kScoreKindCount] = {
    "Lit",       "Field",    "Bm25",      "Bm25Norm",   "SearchScore",
    "VectorCosine", "VectorL2", "VectorDot", "VectorL1", "StDistance",
    "Add",       "Sub",      "Mul",       "Div",        "Neg",
};

// Each named constructor starts here, so every payload member a variant does not use keeps its
// default, and two steps built alike compare equal under the defaulted operator==.
Step make(StepKind k) {
  Step s;
  s.kind = k;
  return s;
}

// A field test or WhereIsNull reads the top-level member its field names.
void read_member(Step& s) {
  // By declared order, the range WhereEq..Like covers WhereEq, WhereNeq, WhereGt..WhereLte,
  // WhereBetween, WhereIn, ArrayContains and Like. StDistance, StLength, StArea and Bm25Filter
  // also set a field, but they fall outside it and keep no item. The field must be set before this
  // call.
  if ((s.kind >= StepKind::WhereEq && s.kind <= StepKind::Like) ||
      s.kind == StepKind::WhereIsNull) {
    // assign(1, ...) replaces whatever items the step held with exactly one, the member named by
    // the field.
    s.items.assign(1, Item::of_member(s.field));
  }
}

// Shared by the single-threshold range tests and by StDistance, StLength, StArea and Bm25Filter,
// all of which keep their number in x.
Step field_num(StepKind k, std::string f, double x) {
  Step s = make(k);
  s.field = std::move(f);
  s.x = x;
  read_member(s);
  return s;
}

// A range step from a JSON number: its nearest double, and the number itself
// when the double does not hold it.
Step field_exact(StepKind k, std::string f, const Json& x) {
  // x.number() supplies the nearest double for x. value is filled only when that double differs
  // from x; otherwise it stays null.
  Step s = field_num(k, std::move(f), x.number());
  s.value = exact_beyond_double(x);
  return s;
}

// Shared by Intersect, Union, Subtract and Having, which keep their operand lists in steps.
Step nested(StepKind k, StepList steps) {
  Step s = make(k);
  s.steps = std::move(steps);
  return s;
}

}  // namespace

const char* cmp_op_name(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "Eq";
    case CmpOp::Neq: return "Neq";
    case CmpOp::Lt: return "Lt";
    case CmpOp::Gt: return "Gt";
    case CmpOp::Lte: return "Lte";
    case CmpOp::Gte: return "Gte";
    case CmpOp::ILike: return "ILike";
  }
  // Reached only for a value outside the declared enumerators, since every case above returns.
  return "?";
}

const char* cmp_op_sql(CmpOp op) {
  switch (op) {
    // The SQL spelling of each operator; Neq prints as "!=".
    case CmpOp::Eq: return "=";
    case CmpOp::Neq: return "!=";
    case CmpOp::Lt: return "<";
    case CmpOp::Gt: return ">";
    case CmpOp::Lte: return "<=";
    case CmpOp::Gte: return ">=";
    case CmpOp::ILike: return "ILIKE";
  }
  return "?";
}

const char* vec_metric_name(VecMetric m) {
  switch (m) {
    case VecMetric::Cosine: return "Cosine";
    case VecMetric::L2: return "L2";
    case VecMetric::Dot: return "Dot";
    case VecMetric::L1: return "L1";
  }
  return "?";
}

// No range check: k must be a declared enumerator, or the index runs past the array.
const char* score_kind_name(ScoreKind k) { return kScoreNames[int(k)]; }
const char* step_kind_name(StepKind k) { return kStepNames[int(k)]; }

VecMetric score_vec_metric(ScoreKind k) {
  switch (k) {
    case ScoreKind::VectorL2: return VecMetric::L2;
    case ScoreKind::VectorDot: return VecMetric::Dot;
    case ScoreKind::VectorL1: return VecMetric::L1;
    // VectorCosine and every non-vector kind both land here, so Cosine alone cannot tell them
    // apart; is_vector_score makes that distinction.
    default: return VecMetric::Cosine;
  }
}

bool is_vector_score(ScoreKind k) {
  return k == ScoreKind::VectorCosine || k == ScoreKind::VectorL2 || k == ScoreKind::VectorDot ||
         k == ScoreKind::VectorL1;
}

// ---- ScoreExpr --------------------------------------------------------------

ScoreExpr ScoreExpr::lit(double x) {
  ScoreExpr e;
  e.kind = ScoreKind::Lit;
  e.num = x;
  return e;
}
ScoreExpr ScoreExpr::field_ref(std::string f) {
  ScoreExpr e;
  e.kind = ScoreKind::Field;
  e.field = std::move(f);
  return e;
}
ScoreExpr ScoreExpr::bm25(std::string f, std::string q) {
  ScoreExpr e;
  e.kind = ScoreKind::Bm25;
  e.field = std::move(f);
  e.query = std::move(q);
  return e;
}
// Built on bm25 for the field and query, then retagged; num carries k.
ScoreExpr ScoreExpr::bm25_norm(std::string f, std::string q, double k) {
  ScoreExpr e = bm25(std::move(f), std::move(q));
  e.kind = ScoreKind::Bm25Norm;
  e.num = k;
  return e;
}
ScoreExpr ScoreExpr::search_score(std::string q) {
  ScoreExpr e;
  e.kind = ScoreKind::SearchScore;
  e.query = std::move(q);
  return e;
}
// kind is stored as given and not checked against the four Vector kinds.
ScoreExpr ScoreExpr::vector(ScoreKind kind, std::string f, std::vector<float> q) {
  ScoreExpr e;
  e.kind = kind;
  e.field = std::move(f);
  e.vec = std::move(q);
  return e;
}
ScoreExpr ScoreExpr::st_distance(std::string f, double lat, double lon) {
  ScoreExpr e;
  e.kind = ScoreKind::StDistance;
  e.field = std::move(f);
  e.lat = lat;
  e.lon = lon;
  return e;
}
ScoreExpr ScoreExpr::binary(ScoreKind kind, ScoreExpr a, ScoreExpr b) {
  ScoreExpr e;
  e.kind = kind;
  // Order matters for Sub and Div: a becomes args[0], the left operand.
  e.args.push_back(std::move(a));
  e.args.push_back(std::move(b));
  return e;
}
ScoreExpr ScoreExpr::neg(ScoreExpr a) {
  ScoreExpr e;
  e.kind = ScoreKind::Neg;
  e.args.push_back(std::move(a));
  return e;
}

// ---- Step -------------------------------------------------------------------

Step Step::one(uint64_t id) {
  Step s = make(StepKind::One);
  s.id = id;
  return s;
}
Step Step::many(std::vector<uint64_t> ids) {
  Step s = make(StepKind::Many);
  s.ids = std::move(ids);
  return s;
}
Step Step::collection(uint64_t hash) {
  Step s = make(StepKind::Collection);
  // The collection hash shares the id member with node and edge-type ids.
  s.id = hash;
  return s;
}
Step Step::all() { return make(StepKind::All); }
Step Step::forward(uint64_t type) {
  Step s = make(StepKind::Forward);
  s.id = type;
  return s;
}
Step Step::backward(uint64_t type) {
  Step s = make(StepKind::Backward);
  s.id = type;
  return s;
}
Step Step::hops(uint32_t n) {
  Step s = make(StepKind::Hops);
  // min_depth stays 0; only HopsTyped sets a lower bound.
  s.max_depth = n;
  return s;
}
Step Step::hops_typed(uint64_t type, uint32_t min_depth, uint32_t max_depth) {
  Step s = make(StepKind::HopsTyped);
  s.id = type;
  s.min_depth = min_depth;
  s.max_depth = max_depth;
  return s;
}
Step Step::leaves() { return make(StepKind::Leaves); }
Step Step::roots() { return make(StepKind::Roots); }
Step Step::where_eq(std::string f, Json v) {
  Step s = make(StepKind::WhereEq);
  s.field = std::move(f);
  s.value = std::move(v);
  // The item is added after the field is set, since read_member takes its name from s.field.
  read_member(s);
  return s;
}
Step Step::where_neq(std::string f, Json v) {
  Step s = where_eq(std::move(f), std::move(v));
  // Retagging after read_member keeps the item, because WhereNeq lies in the same WhereEq..Like
  // range.
  s.kind = StepKind::WhereNeq;
  return s;
}
Step Step::where_gt(std::string f, double x) { return field_num(StepKind::WhereGt, std::move(f), x); }
Step Step::where_lt(std::string f, double x) { return field_num(StepKind::WhereLt, std::move(f), x); }
Step Step::where_gte(std::string f, double x) {
  return field_num(StepKind::WhereGte, std::move(f), x);
}
Step Step::where_lte(std::string f, double x) {
  return field_num(StepKind::WhereLte, std::move(f), x);
}
Step Step::where_between(std::string f, double lo, double hi) {
  Step s = make(StepKind::WhereBetween);
  s.field = std::move(f);
  // The double form keeps values empty, so range_lo and range_hi fall back to lo and hi.
  s.lo = lo;
  s.hi = hi;
  read_member(s);
  return s;
}
Step Step::where_gt(std::string f, const Json& x) {
  return field_exact(StepKind::WhereGt, std::move(f), x);
}
Step Step::where_lt(std::string f, const Json& x) {
  return field_exact(StepKind::WhereLt, std::move(f), x);
}
Step Step::where_gte(std::string f, const Json& x) {
  return field_exact(StepKind::WhereGte, std::move(f), x);
}
Step Step::where_lte(std::string f, const Json& x) {
  return field_exact(StepKind::WhereLte, std::move(f), x);
}
Step Step::where_between(std::string f, const Json& lo, const Json& hi) {
  // The double overload fills lo, hi and the item; values is added only when a bound is beyond its
  // double. For example, lo = 1 and hi = 2^53+1 gives values [1.0, 2^53+1].
  Step s = where_between(std::move(f), lo.number(), hi.number());
  s.values = exact_bounds(lo, hi);
  return s;
}

namespace {

// A static empty string, so field_member and sort_key_member can return a reference that outlives
// the call.
const std::string kNoMember;

bool reads_member(const Item& item, const std::string& name) {
  // True only for a Field item whose first key equals the name, meaning the item reads that
  // top-level member rather than something computed.
  return item.kind == Item::Kind::Field && item.keys.front() == name;
}

}  // namespace

const std::string& field_member(const Step& s) {
  // The field is returned when there is no item (StDistance, VectorNear and the like), for Sort,
  // or when the first item reads the member the field names. Otherwise "" is returned, for example
  // for a test on a computed item whose field is only its printed text.
  if (s.items.empty() || s.kind == StepKind::Sort || reads_member(s.items.front(), s.field)) {
    return s.field;
  }
  return kNoMember;
}

const std::string& sort_key_member(const Step& s, size_t i) {
  const std::string& name = s.sort_keys[i].first;
  // || binds tighter than ?:, and short-circuiting means items[i] is read only when i is in range.
  // A key beyond the items, as when no items were supplied, counts as reading its named member.
  return i >= s.items.size() || reads_member(s.items[i], name) ? name : kNoMember;
}

ExactNumber range_x(const Step& s) {
  // value is a number only when field_exact kept a threshold that its double does not hold;
  // otherwise, including for the double overloads where value stays null, x is exact.
  return s.value.is_number() ? ExactNumber::of(s.value) : ExactNumber::of_double(s.x);
}
ExactNumber range_lo(const Step& s) {
  // The size check requires both bounds together, the form exact_bounds writes; anything else
  // falls back to the doubles lo and hi.
  return s.values.size() == 2 && s.values[0].is_number() ? ExactNumber::of(s.values[0])
                                                         : ExactNumber::of_double(s.lo);
}
ExactNumber range_hi(const Step& s) {
  return s.values.size() == 2 && s.values[1].is_number() ? ExactNumber::of(s.values[1])
                                                         : ExactNumber::of_double(s.hi);
}

Json exact_beyond_double(const Json& n) {
  // A number already stored as a double is held by itself. Otherwise it is compared with its
  // nearest double: 2^53+1 rounds to 2^53, compares unequal and is kept; 42 compares equal and
  // yields null.
  if (n.is_double()) return Json();
  return compare_number_to_double(n, n.number()) == 0 ? Json() : n;
}

std::vector<Json> exact_bounds(const Json& lo, const Json& hi) {
  Json lo_exact = exact_beyond_double(lo), hi_exact = exact_beyond_double(hi);
  // An empty result matches the double-only form, leaving range_lo and range_hi on lo and hi.
  if (lo_exact.is_null() && hi_exact.is_null()) return {};
  // Both bounds, so that each is found at its place; a bound its double
  // holds is kept as that double.
  std::vector<Json> out;
  // Both slots are always written, because range_lo and range_hi read index 0 and index 1 and need
  // size 2; a held bound is stored as its double.
  out.push_back(lo_exact.is_null() ? Json(lo.number()) : std::move(lo_exact));
  out.push_back(hi_exact.is_null() ? Json(hi.number()) : std::move(hi_exact));
  return out;
}
Step Step::where_in(std::string f, std::vector<Json> vs) {
  Step s = make(StepKind::WhereIn);
  s.field = std::move(f);
  s.values = std::move(vs);
  read_member(s);
  return s;
}
Step Step::array_contains(std::string f, std::vector<Json> vs) {
  // Reuses where_in for the field, values and item; ArrayContains is still inside the
  // WhereEq..Like range.
  Step s = where_in(std::move(f), std::move(vs));
  s.kind = StepKind::ArrayContains;
  return s;
}
Step Step::like(std::string f, std::string pattern, bool case_insensitive) {
  Step s = make(StepKind::Like);
  s.field = std::move(f);
  s.text = std::move(pattern);
  // flag true means the pattern matches case-insensitively.
  s.flag = case_insensitive;
  read_member(s);
  return s;
}
Step Step::st_dwithin(double lat, double lon, double km) {
  Step s = make(StepKind::StDWithin);
  s.lat = lat;
  s.lon = lon;
  // The distance in km shares x with the range thresholds.
  s.x = km;
  return s;
}
Step Step::st_contains_point(double lat, double lon) {
  Step s = make(StepKind::StContainsPoint);
  s.lat = lat;
  s.lon = lon;
  return s;
}
Step Step::st_within(std::vector<LatLon> polygon) {
  Step s = make(StepKind::StWithin);
  s.polygon = std::move(polygon);
  return s;
}
Step Step::st_contains(std::vector<LatLon> polygon) {
  // Built through st_within and retagged; all three polygon steps keep only the polygon.
  Step s = st_within(std::move(polygon));
  s.kind = StepKind::StContains;
  return s;
}
Step Step::st_intersects(std::vector<LatLon> polygon) {
  Step s = st_within(std::move(polygon));
  s.kind = StepKind::StIntersects;
  return s;
}
Step Step::st_distance(std::string f, double lat, double lon, double km) {
  // The maximum km goes to x through field_num, but no item is added, since StDistance lies
  // outside the field-test range.
  Step s = field_num(StepKind::StDistance, std::move(f), km);
  s.lat = lat;
  s.lon = lon;
  return s;
}
Step Step::st_length(std::string f, double km) {
  return field_num(StepKind::StLength, std::move(f), km);
}
Step Step::st_area(std::string f, double km2) {
  return field_num(StepKind::StArea, std::move(f), km2);
}
Step Step::vector_near(std::string f, std::vector<float> query, uint64_t k) {
  Step s = make(StepKind::VectorNear);
  s.field = std::move(f);
  s.vec = std::move(query);
  // k, the number of neighbours, is kept in id.
  s.id = k;
  return s;
}
Step Step::search_filter(std::string query) {
  Step s = make(StepKind::SearchFilter);
  s.text = std::move(query);
  return s;
}
Step Step::bm25_filter(std::string f, std::string query, double min_score) {
  // The minimum score goes to x and the query to text; field_num adds no item for this kind.
  Step s = field_num(StepKind::Bm25Filter, std::move(f), min_score);
  s.text = std::move(query);
  return s;
}
Step Step::score_project(std::vector<std::pair<ScoreExpr, std::string>> items) {
  Step s = make(StepKind::ScoreProject);
  s.projections = std::move(items);
  return s;
}
Step Step::where_is_null(std::string f, bool negated) {
  Step s = make(StepKind::WhereIsNull);
  s.field = std::move(f);
  s.flag = negated;
  read_member(s);
  return s;
}
Step Step::where_not(Step inner) {
  Step s = make(StepKind::WhereNot);
  // WhereNot keeps exactly one step, which inner() reads with steps.front().
  s.steps.push_back(std::move(inner));
  return s;
}
Step Step::where_or(std::vector<StepList> groups) {
  Step s = make(StepKind::WhereOr);
  s.groups = std::move(groups);
  return s;
}
Step Step::intersect(StepList steps) { return nested(StepKind::Intersect, std::move(steps)); }
Step Step::union_(StepList steps) { return nested(StepKind::Union, std::move(steps)); }
Step Step::subtract(StepList steps) { return nested(StepKind::Subtract, std::move(steps)); }
Step Step::group_by(std::vector<std::string> names, std::vector<Item> items) {
  Step s = make(StepKind::GroupBy);
  // names[i] pairs with items[i] by position; the two sizes are not checked against each other.
  s.fields = std::move(names);
  s.items = std::move(items);
  return s;
}
Step Step::having(StepList steps, std::vector<Item> aggregates) {
  Step s = nested(StepKind::Having, std::move(steps));
  // The aggregates the conditions name are kept in items, beside the condition steps.
  s.items = std::move(aggregates);
  return s;
}
Step Step::distinct() { return make(StepKind::Distinct); }
Step Step::sort(std::vector<std::pair<std::string, bool>> keys) {
  std::vector<Item> items;
  items.reserve(keys.size());
  // Builds one member item per key, so item i belongs to key i and carries that key's name.
  for (const auto& key : keys) items.push_back(Item::of_member(key.first));
  return sort(std::move(keys), std::move(items));
}
Step Step::sort(std::vector<std::pair<std::string, bool>> keys, std::vector<Item> items) {
  Step s = make(StepKind::Sort);
  // sort_key_member pairs sort_keys[i] with items[i] by position.
  s.sort_keys = std::move(keys);
  s.items = std::move(items);
  return s;
}
Step Step::sort_by_vector(std::string f, std::vector<float> query, VecMetric metric) {
  Step s = make(StepKind::SortByVector);
  s.field = std::move(f);
  s.vec = std::move(query);
  s.metric = metric;
  return s;
}
Step Step::sort_by_expr(ScoreExpr e, bool ascending) {
  Step s = make(StepKind::SortByExpr);
  s.expr = std::move(e);
  // flag true means ascending.
  s.flag = ascending;
  return s;
}
Step Step::skip(uint64_t n) {
  Step s = make(StepKind::Skip);
  // The count shares id with Take's count and the node ids.
  s.id = n;
  return s;
}
Step Step::take(uint64_t n) {
  Step s = make(StepKind::Take);
  s.id = n;
  return s;
}
Step Step::select(std::vector<Item> items, std::vector<std::string> texts) {
  Step s = make(StepKind::Select);
  s.items = std::move(items);
  // The printed texts go to fields, position for position with items.
  s.fields = std::move(texts);
  return s;
}

}  // namespace tolvane::plan
