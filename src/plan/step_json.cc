// Writer and strict reader of the step language's JSON form.
#include "plan/step_json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "plan/field_names.h"
#include "util/json_scan.h"

namespace tolvane::inline plan {

// ============================================================== writing

namespace {

void put_f64(std::string& out, double d) { json_double_to(out, d); }

// Writes null for NaN and the infinities, which JSON numbers cannot express; every finite value
// goes through json_float_to.
void put_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  json_float_to(out, f);
}

// A range threshold: the integer a step keeps when no double holds it (JSON
// numbers may be integers of any size), else the double.
void put_threshold(std::string& out, double d, const Json* exact) {
  // Only an exact Json that holds a 64-bit integer is used; a null or any other kind falls back to
  // d. For 18446744073709551615, whose nearest double is 18446744073709551616, the integer text is
  // written, so reading it back gives the same bound.
  if (exact && (exact->is_u64() || exact->is_i64())) {
    exact->dump_to(out);
    return;
  }
  put_f64(out, d);
}

void put_str(std::string& out, std::string_view s) { json_escape_to(out, s); }
void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Each element goes through put_f32, so a NaN element becomes null inside the array.
void put_vec(std::string& out, const std::vector<float>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    put_f32(out, v[i]);
  }
  out.push_back(']');
}

// Each point becomes a two-item array, first then second, the order polygon_item reads back.
void put_polygon(std::string& out, const std::vector<LatLon>& poly) {
  out.push_back('[');
  for (size_t i = 0; i < poly.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    put_f64(out, poly[i].first);
    out.push_back(',');
    put_f64(out, poly[i].second);
    out.push_back(']');
  }
  out.push_back(']');
}

void put_values(std::string& out, const std::vector<Json>& vs) {
  out.push_back('[');
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out.push_back(',');
    vs[i].dump_to(out);
  }
  out.push_back(']');
}

void put_strs(std::string& out, const std::vector<std::string>& vs) {
  out.push_back('[');
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out.push_back(',');
    put_str(out, vs[i]);
  }
  out.push_back(']');
}

// Opens {"Name": ; the caller writes the payload and closes with '}'.
void open_variant(std::string& out, const char* name) {
  out.push_back('{');
  put_str(out, name);
  out.push_back(':');
}

// first suppresses the leading comma, so callers pass true only for the first member of an object.
void put_field_name(std::string& out, const char* name, bool first) {
  if (!first) out.push_back(',');
  put_str(out, name);
  out.push_back(':');
}

}  // namespace

// Writes the externally tagged form {"Kind": payload}: a bare number or string for Lit and Field,
// an object of named members for the leaf kinds, a two-item array for the binary operators and a
// single nested expression for Neg, recursing through args.
void score_expr_to_json(const ScoreExpr& e, std::string& out) {
  open_variant(out, score_kind_name(e.kind));
  switch (e.kind) {
    case ScoreKind::Lit: put_f64(out, e.num); break;
    case ScoreKind::Field: put_str(out, e.field); break;
    case ScoreKind::Bm25:
    case ScoreKind::Bm25Norm:
      out.push_back('{');
      put_field_name(out, "field", true);
      put_str(out, e.field);
      put_field_name(out, "query", false);
      put_str(out, e.query);
      // k is written only for Bm25Norm, where num holds it; plain Bm25 leaves num out, matching
      // the two-field struct the reader expects.
      if (e.kind == ScoreKind::Bm25Norm) {
        put_field_name(out, "k", false);
        put_f64(out, e.num);
      }
      out.push_back('}');
      break;
    case ScoreKind::SearchScore:
      out.push_back('{');
      put_field_name(out, "query", true);
      put_str(out, e.query);
      out.push_back('}');
      break;
    case ScoreKind::VectorCosine:
    case ScoreKind::VectorL2:
    case ScoreKind::VectorDot:
    case ScoreKind::VectorL1:
      out.push_back('{');
      put_field_name(out, "field", true);
      put_str(out, e.field);
      put_field_name(out, "query", false);
      put_vec(out, e.vec);
      out.push_back('}');
      break;
    case ScoreKind::StDistance:
      out.push_back('{');
      put_field_name(out, "field", true);
      put_str(out, e.field);
      put_field_name(out, "lat", false);
      put_f64(out, e.lat);
      put_field_name(out, "lon", false);
      put_f64(out, e.lon);
      out.push_back('}');
      break;
    case ScoreKind::Add:
    case ScoreKind::Sub:
    case ScoreKind::Mul:
    case ScoreKind::Div:
      out.push_back('[');
      // A missing argument is written as Lit 0, so the array always has the two items the reader's
      // tuple(2) demands.
      if (e.args.size() > 0) score_expr_to_json(e.args[0], out); else score_expr_to_json(ScoreExpr::lit(0), out);
      out.push_back(',');
      if (e.args.size() > 1) score_expr_to_json(e.args[1], out); else score_expr_to_json(ScoreExpr::lit(0), out);
      out.push_back(']');
      break;
    case ScoreKind::Neg:
      // Neg's payload is the operand itself, not an array; with no operand Lit 0 is written.
      if (!e.args.empty()) score_expr_to_json(e.args[0], out); else score_expr_to_json(ScoreExpr::lit(0), out);
      break;
  }
  // Closes the object open_variant started, whatever the kind.
  out.push_back('}');
}

std::string score_expr_to_json(const ScoreExpr& e) {
  std::string out;
  score_expr_to_json(e, out);
  return out;
}

// Writes the bare quoted name; cmp_op_from_json accepts this form as well as {"Name":null}.
std::string cmp_op_to_json(CmpOp op) { return json_quote(cmp_op_name(op)); }
std::string vec_metric_to_json(VecMetric m) { return json_quote(vec_metric_name(m)); }

// Unit kinds are written as a bare string such as "All"; every other kind becomes {"Kind":
// payload}, with each payload shaped the way step_payload reads it back, so the output parses
// through steps_from_json.
void step_to_json(const Step& s, std::string& out) {
  const char* name = step_kind_name(s.kind);
  switch (s.kind) {
    case StepKind::All:
    case StepKind::Leaves:
    case StepKind::Roots:
    case StepKind::Distinct:
      put_str(out, name);
      return;
    default: break;
  }
  open_variant(out, name);
  switch (s.kind) {
    case StepKind::One:
    case StepKind::Collection:
    case StepKind::Forward:
    case StepKind::Backward:
    case StepKind::Skip:
    case StepKind::Take:
      // These kinds all carry their single number in id.
      json_u64_to(out, s.id);
      break;
    case StepKind::Many:
      out.push_back('[');
      for (size_t i = 0; i < s.ids.size(); ++i) {
        if (i) out.push_back(',');
        json_u64_to(out, s.ids[i]);
      }
      out.push_back(']');
      break;
    case StepKind::Hops: json_u64_to(out, s.max_depth); break;
    case StepKind::HopsTyped:
      out.push_back('{');
      // The type hash is stored in id.
      put_field_name(out, "type_hash", true);
      json_u64_to(out, s.id);
      put_field_name(out, "min_depth", false);
      json_u64_to(out, s.min_depth);
      put_field_name(out, "max_depth", false);
      json_u64_to(out, s.max_depth);
      out.push_back('}');
      break;
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
      // [field, value], where value is dumped as whatever JSON value the step holds.
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      s.value.dump_to(out);
      out.push_back(']');
      break;
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      // The threshold's double x is written unless value holds an exact 64-bit integer.
      put_threshold(out, s.x, &s.value);
      out.push_back(']');
      break;
    case StepKind::StLength:
    case StepKind::StArea:
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      put_f64(out, s.x);
      out.push_back(']');
      break;
    case StepKind::WhereBetween: {
      // The exact integers are used only when values holds exactly two items, lo then hi;
      // otherwise both bounds are written from their doubles.
      const bool exact = s.values.size() == 2;
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      put_threshold(out, s.lo, exact ? &s.values[0] : nullptr);
      out.push_back(',');
      put_threshold(out, s.hi, exact ? &s.values[1] : nullptr);
      out.push_back(']');
      break;
    }
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      put_values(out, s.values);
      out.push_back(']');
      break;
    case StepKind::Like:
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      put_str(out, s.text);
      out.push_back(',');
      put_bool(out, s.flag);
      out.push_back(']');
      break;
    // No field here: the payload is [lat, lon, x].
    case StepKind::StDWithin:
      out.push_back('[');
      put_f64(out, s.lat);
      out.push_back(',');
      put_f64(out, s.lon);
      out.push_back(',');
      put_f64(out, s.x);
      out.push_back(']');
      break;
    case StepKind::StContainsPoint:
      out.push_back('[');
      put_f64(out, s.lat);
      out.push_back(',');
      put_f64(out, s.lon);
      out.push_back(']');
      break;
    case StepKind::StWithin:
    case StepKind::StContains:
    case StepKind::StIntersects:
      put_polygon(out, s.polygon);
      break;
    case StepKind::StDistance:
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      put_f64(out, s.lat);
      out.push_back(',');
      put_f64(out, s.lon);
      out.push_back(',');
      put_f64(out, s.x);
      out.push_back(']');
      break;
    case StepKind::VectorNear:
      out.push_back('{');
      put_field_name(out, "field", true);
      put_str(out, s.field);
      put_field_name(out, "query", false);
      put_vec(out, s.vec);
      put_field_name(out, "k", false);
      // k is stored in id.
      json_u64_to(out, s.id);
      out.push_back('}');
      break;
    case StepKind::SearchFilter: put_str(out, s.text); break;
    case StepKind::Bm25Filter:
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      put_str(out, s.text);
      out.push_back(',');
      put_f64(out, s.x);
      out.push_back(']');
      break;
    case StepKind::ScoreProject:
      out.push_back('[');
      for (size_t i = 0; i < s.projections.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        score_expr_to_json(s.projections[i].first, out);
        out.push_back(',');
        put_str(out, s.projections[i].second);
        out.push_back(']');
      }
      out.push_back(']');
      break;
    case StepKind::WhereIsNull:
      out.push_back('[');
      put_str(out, s.field);
      out.push_back(',');
      put_bool(out, s.flag);
      out.push_back(']');
      break;
    case StepKind::WhereNot:
      // WhereNot wraps one step; with none, "All" is written in its place, so the payload is still
      // a single step.
      if (!s.steps.empty()) step_to_json(s.steps.front(), out); else put_str(out, "All");
      break;
    case StepKind::WhereOr:
      out.push_back('[');
      // An array of step lists, one per alternative group.
      for (size_t i = 0; i < s.groups.size(); ++i) {
        if (i) out.push_back(',');
        steps_to_json(s.groups[i], out);
      }
      out.push_back(']');
      break;
    case StepKind::Intersect:
    case StepKind::Union:
    case StepKind::Subtract:
    case StepKind::Having:
      steps_to_json(s.steps, out);
      break;
    case StepKind::GroupBy:
    case StepKind::Select:
      put_strs(out, s.fields);
      break;
    case StepKind::Sort:
      out.push_back('[');
      // Each key is written as [field, bool].
      for (size_t i = 0; i < s.sort_keys.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        put_str(out, s.sort_keys[i].first);
        out.push_back(',');
        put_bool(out, s.sort_keys[i].second);
        out.push_back(']');
      }
      out.push_back(']');
      break;
    case StepKind::SortByVector:
      out.push_back('{');
      put_field_name(out, "field", true);
      put_str(out, s.field);
      put_field_name(out, "query", false);
      put_vec(out, s.vec);
      put_field_name(out, "metric", false);
      // The metric is written as its bare name.
      put_str(out, vec_metric_name(s.metric));
      out.push_back('}');
      break;
    case StepKind::SortByExpr:
      out.push_back('{');
      put_field_name(out, "expr", true);
      score_expr_to_json(s.expr, out);
      put_field_name(out, "ascending", false);
      put_bool(out, s.flag);
      out.push_back('}');
      break;
    default: break;  // unit variants handled above
  }
  out.push_back('}');
}

// A JSON array of steps, possibly empty.
void steps_to_json(const StepList& steps, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) out.push_back(',');
    step_to_json(steps[i], out);
  }
  out.push_back(']');
}

std::string steps_to_json(const StepList& steps) {
  std::string out;
  steps_to_json(steps, out);
  return out;
}

// ============================================================== names

std::optional<StepKind> step_kind_from_name(std::string_view name) {
  // Tries each index from 0 up to kStepKindCount - 1 in turn, so kinds must be numbered
  // contiguously from 0; a name matching none yields nullopt.
  for (int i = 0; i < kStepKindCount; ++i) {
    if (name == step_kind_name(StepKind(i))) return StepKind(i);
  }
  return std::nullopt;
}

std::optional<ScoreKind> score_kind_from_name(std::string_view name) {
  for (int i = 0; i < kScoreKindCount; ++i) {
    if (name == score_kind_name(ScoreKind(i))) return ScoreKind(i);
  }
  return std::nullopt;
}

std::optional<CmpOp> cmp_op_from_name(std::string_view name) {
  // Scans up to and including ILike, so every operator is found only if ILike is the highest CmpOp
  // value.
  for (int i = 0; i <= int(CmpOp::ILike); ++i) {
    if (name == cmp_op_name(CmpOp(i))) return CmpOp(i);
  }
  return std::nullopt;
}

std::optional<VecMetric> vec_metric_from_name(std::string_view name) {
  // Scans up to and including L1, so L1 must be the highest VecMetric value.
  for (int i = 0; i <= int(VecMetric::L1); ++i) {
    if (name == vec_metric_name(VecMetric(i))) return VecMetric(i);
  }
  return std::nullopt;
}

// Works on an already parsed Json: accepts the bare name or a one-member object whose value is
// null, the same two forms unit_enum reads from text; {"Name":1} or an object with two members
// yields nullopt.
std::optional<CmpOp> cmp_op_from_value(const Json& v) {
  if (v.is_string()) return cmp_op_from_name(v.str());
  if (v.is_object() && v.obj().size() == 1 && v.obj()[0].second.is_null())
    return cmp_op_from_name(v.obj()[0].first);
  return std::nullopt;
}

// ============================================================== reading

namespace {

// Thrown inside Reader and caught only in run_reader; pos is the byte offset in the input where
// the error is reported.
struct ReadFail {
  std::string reason;
  size_t pos;
};

// The kinds that are written and read as a bare string, matching the first switch of step_to_json.
bool is_unit_step(StepKind k) {
  return k == StepKind::All || k == StepKind::Leaves || k == StepKind::Roots ||
         k == StepKind::Distinct;
}

// Recursive-descent reader over one text: p_ is the cursor, advanced only past accepted input, and
// open_ counts brackets open across all nesting. Every failure throws ReadFail, so a call either
// returns a complete value or abandons the whole read.
class Reader {
 public:
  // Keeps only a view; the text must outlive the Reader.
  explicit Reader(std::string_view t) : t_(t) {}

  // Checks that only white space follows.
  void finish() {
    ws();
    // Run after the top-level value, so input such as [] [] is rejected instead of being half
    // read.
    if (p_ < t_.size()) fail("trailing characters");
  }

  StepList step_list() {
    StepList out;
    // One step per array element; an empty array gives an empty list.
    array([&] { out.push_back(step()); });
    return out;
  }

  Step step() {
    ws();
    size_t at = p_;
    // The bare string form is allowed only for unit kinds; "One", for example, fails with needs a
    // payload, reported at the opening quote.
    if (at < t_.size() && t_[at] == '"') {
      std::string name = string_item();
      auto k = step_kind_from_name(name);
      if (!k) fail_at("unknown variant `" + name + "`", at);
      if (!is_unit_step(*k)) fail_at("variant `" + name + "` needs a payload", at);
      Step s;
      s.kind = *k;
      return s;
    }
    if (at >= t_.size() || t_[at] != '{') fail("expected a step");
    open('{');
    ws();
    size_t name_at = p_;
    // An empty object {} has no variant name; it is caught here so the message names that, not a
    // missing string.
    if (name_at < t_.size() && t_[name_at] == '}') fail("expected a variant name");
    std::string name = string_item();
    expect(':');
    auto k = step_kind_from_name(name);
    if (!k) fail_at("unknown variant `" + name + "`", name_at);
    // The payload reader consumes exactly the value after the colon; end_variant then rejects any
    // second member.
    Step s = step_payload(*k);
    end_variant();
    return s;
  }

  ScoreExpr score_expr() {
    ws();
    size_t at = p_;
    if (at < t_.size() && t_[at] == '"') {
      std::string name = string_item();
      if (!score_kind_from_name(name)) fail_at("unknown variant `" + name + "`", at);
      // Every score kind carries a payload, so the bare string form always fails; the check before
      // this only picks between the two messages.
      fail_at("variant `" + name + "` needs a payload", at);
    }
    if (at >= t_.size() || t_[at] != '{') fail("expected a score expression");
    open('{');
    ws();
    size_t name_at = p_;
    std::string name = string_item();
    expect(':');
    auto k = score_kind_from_name(name);
    if (!k) fail_at("unknown variant `" + name + "`", name_at);
    ScoreExpr e = score_payload(*k);
    end_variant();
    return e;
  }

  // A unit-only enum (CmpOp, VecMetric): its name as a string, or {"Name":null}.
  template <class T, class Lookup>
  T unit_enum(Lookup&& lookup) {
    // In both forms an unknown name is reported at the start of the name string.
    ws();
    size_t at = p_;
    if (at < t_.size() && t_[at] == '"') {
      std::string name = string_item();
      auto v = lookup(name);
      if (!v) fail_at("unknown variant `" + name + "`", at);
      return *v;
    }
    if (at >= t_.size() || t_[at] != '{') fail("expected a variant name");
    open('{');
    ws();
    size_t name_at = p_;
    std::string name = string_item();
    expect(':');
    auto v = lookup(name);
    if (!v) fail_at("unknown variant `" + name + "`", name_at);
    // The payload must be JSON null; {"Name":0} fails.
    unit_payload();
    end_variant();
    return *v;
  }

  CmpOp cmp_op() { return unit_enum<CmpOp>(cmp_op_from_name); }
  VecMetric vec_metric() { return unit_enum<VecMetric>(vec_metric_from_name); }

 private:
  std::string_view t_;
  // Byte offset of the next unread character.
  size_t p_ = 0;
  // Depth of brackets opened through open(), checked against kStepJsonMaxOpen; any_value also
  // charges nested values against what is left.
  size_t open_ = 0;

  // Reports at the cursor; fail_at reports at a saved position such as the start of a token.
  [[noreturn]] void fail(std::string reason) { throw ReadFail{std::move(reason), p_}; }
  [[noreturn]] void fail_at(std::string reason, size_t pos) {
    throw ReadFail{std::move(reason), pos};
  }

  void ws() { p_ = json_skip_ws(t_, p_); }
  // Skips white space first, so p_ ends on the peeked character whether or not it matches.
  bool peek(char c) {
    ws();
    return p_ < t_.size() && t_[p_] == c;
  }
  void expect(char c) {
    if (!peek(c)) fail(std::string("expected `") + c + "`");
    ++p_;
  }
  void open(char c) {
    expect(c);
    // The error points at the bracket just consumed, at p_ - 1.
    if (++open_ > kStepJsonMaxOpen) fail_at("recursion limit exceeded", p_ - 1);
  }
  void close(char c) {
    expect(c);
    --open_;
  }
  // After a variant's payload: the object must end here.
  void end_variant() {
    // For example {"Take":1,"Skip":2} fails here, at the comma.
    if (peek(',')) fail("a variant object has exactly one member");
    close('}');
  }

  // A JSON array of any length; item() reads one element.
  template <class F>
  void array(F&& item) {
    // A trailing comma such as [1,] is not accepted: the comma leads to another item() call, which
    // fails on the ']'.
    open('[');
    if (peek(']')) {
      close(']');
      return;
    }
    for (;;) {
      item();
      if (peek(',')) {
        ++p_;
        continue;
      }
      close(']');
      return;
    }
  }

  // An array of exactly n items; item(i) reads item i.
  template <class F>
  void tuple(size_t n, F&& item) {
    // With n = 2, ["a"] fails with too few items where the second item's comma belongs, and
    // ["a",1,2] fails with too many items at the third item's comma. With n = 0 only [] passes.
    open('[');
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        if (peek(']')) fail("too few items: expected " + std::to_string(n));
        expect(',');
      } else if (n > 0 && peek(']')) {
        fail("too few items: expected " + std::to_string(n));
      }
      item(i);
    }
    if (peek(',')) fail("too many items: expected " + std::to_string(n));
    close(']');
  }

  // A struct: an object holding every named field once (any order, unknown
  // members skipped), or an array of exactly the field values in order.
  template <class F>
  void strukt(std::initializer_list<const char*> names, F&& field) {
    // The array form goes through tuple, so its values must come in the order of names.
    if (peek('[')) {
      tuple(names.size(), field);
      return;
    }
    if (!peek('{')) fail("expected a struct");
    open('{');
    // Bitmask of fields seen, bit i for names[i]; being a uint32_t it can track at most 32 names.
    uint32_t seen = 0;
    if (!peek('}')) {
      for (;;) {
        ws();
        size_t key_at = p_;
        std::string key = string_item();
        expect(':');
        int idx = -1, i = 0;
        for (const char* n : names) {
          if (key == n) idx = i;
          ++i;
        }
        if (idx < 0) {
          // Unknown members are parsed and discarded, so they must still be valid JSON and count
          // against the depth limit.
          any_value();
        } else {
          if (seen & (1u << idx)) fail_at("duplicate field `" + key + "`", key_at);
          seen |= 1u << idx;
          field(size_t(idx));
        }
        if (peek(',')) {
          ++p_;
          continue;
        }
        break;
      }
    }
    close('}');
    int i = 0;
    for (const char* n : names) {
      // Checked after the closing brace, so a missing field is reported at the position just past
      // the object.
      if (!(seen & (1u << i))) fail(std::string("missing field `") + n + "`");
      ++i;
    }
  }

  // ---- items

  Json any_value() {
    ws();
    // json_skip_value finds where the value ends; the slice is then parsed with room set to the
    // depth left under kStepJsonMaxOpen, so values nested inside a step share the reader's depth
    // budget.
    auto e = json_skip_value(t_, p_);
    if (!e) fail("expected a value");
    size_t room = kStepJsonMaxOpen - open_;
    auto r = Json::parse(t_.substr(p_, *e - p_), room);
    if (!r.ok()) fail("invalid value (" + r.error().text + ")");
    // The cursor moves only after a successful parse, so a failure is reported at the value's
    // start.
    p_ = *e;
    return std::move(r).value();
  }

  void unit_payload() {
    // at is taken after skipping white space, so the error points at the payload itself.
    size_t at = (ws(), p_);
    Json v = any_value();
    if (!v.is_null()) fail_at("a unit variant takes null", at);
  }

  std::string string_item() {
    ws();
    if (p_ >= t_.size() || t_[p_] != '"') fail("expected a string");
    auto e = json_skip_value(t_, p_);
    if (!e) fail("unterminated string");
    // Parsing the slice decodes escapes; the result must be a string, not merely a value that
    // begins with a quote.
    auto r = Json::parse(t_.substr(p_, *e - p_));
    if (!r.ok() || !r->is_string()) fail("invalid string");
    p_ = *e;
    return std::move(r->str());
  }

  bool bool_item() {
    ws();
    // Matches the literal prefix only; whatever follows is left for the caller's next check.
    if (t_.substr(p_, 4) == "true") {
      p_ += 4;
      return true;
    }
    if (t_.substr(p_, 5) == "false") {
      p_ += 5;
      return false;
    }
    fail("expected a boolean");
  }

  // Bounds of a number token in t_, whether it had neither fraction nor exponent (integer), and
  // whether it began with '-'.
  struct NumTok {
    size_t b, e;
    bool integer, neg;
  };

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Scans the JSON number grammar without converting: a leading 0 ends the integer part, so "012"
  // yields the token "0" and the next read fails on "12". A fraction or exponent needs at least
  // one digit, so "1." and "1e" fail.
  NumTok number_token() {
    ws();
    size_t b = p_, n = t_.size();
    bool neg = false, integer = true;
    if (p_ < n && t_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ < n && t_[p_] == '0') {
      ++p_;
    } else if (p_ < n && digit(t_[p_])) {
      while (p_ < n && digit(t_[p_])) ++p_;
    } else {
      // Reported at b, which includes any leading '-', so "-x" fails at the minus sign.
      fail_at("expected a number", b);
    }
    if (p_ < n && t_[p_] == '.') {
      integer = false;
      ++p_;
      if (!(p_ < n && digit(t_[p_]))) fail("invalid number");
      while (p_ < n && digit(t_[p_])) ++p_;
    }
    if (p_ < n && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integer = false;
      ++p_;
      if (p_ < n && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!(p_ < n && digit(t_[p_]))) fail("invalid number");
      while (p_ < n && digit(t_[p_])) ++p_;
    }
    return {b, p_, integer, neg};
  }

  uint64_t uint_item(uint64_t max) {
    NumTok k = number_token();
    // Negative tokens fail even for -0, and 1e2 or 1.0 fail because a fraction or exponent marks
    // the token non-integer.
    if (!k.integer || k.neg) fail_at("expected an unsigned integer", k.b);
    uint64_t v = 0;
    auto r = std::from_chars(t_.data() + k.b, t_.data() + k.e, v);
    // from_chars reports anything above 18446744073709551615 as out of range; max narrows this
    // further, to 4294967295 for depths.
    if (r.ec != std::errc() || v > max) fail_at("integer out of range", k.b);
    return v;
  }

  // Returns the nearest double; an overflow fails, while an underflow too small even for long
  // double becomes a zero with the token's sign.
  double token_to_double(const NumTok& k) {
    const char* b = t_.data() + k.b;
    const char* e = t_.data() + k.e;
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && std::isfinite(d)) return d;
    // Out of range for double: the token is retried as a long double, where it may fit; a
    // magnitude above the largest double still fails, a smaller one is narrowed.
    if (r.ec == std::errc::result_out_of_range) {
      long double ld = 0;
      auto r2 = std::from_chars(b, e, ld);
      if (r2.ec == std::errc()) {
        if (std::fabs(ld) > (long double)std::numeric_limits<double>::max())
          fail_at("number out of range", k.b);
        return double(ld);
      }
      // Beyond long double too: an underflow when the exponent is negative.
      std::string_view tok = t_.substr(k.b, k.e - k.b);
      auto epos = tok.find_first_of("eE");
      // For example "-1e-99999" is out of range for long double too and has a negative exponent,
      // so it reads as -0.0; "1e99999" reaches the error below.
      if (epos != std::string_view::npos && epos + 1 < tok.size() && tok[epos + 1] == '-')
        return k.neg ? -0.0 : 0.0;
    }
    fail_at("number out of range", k.b);
  }

  double f64_item() { return token_to_double(number_token()); }

  // A range threshold: its nearest double into d, and the integer itself
  // when the text is a whole number in the 64-bit range that no double
  // holds (null otherwise).
  Json threshold_item(double& d) {
    // d is always set, even when the returned Json is null.
    NumTok k = number_token();
    d = token_to_double(k);
    // A fraction or exponent never gives an exact integer: 1e3 returns null with d = 1000.
    if (!k.integer) return Json();
    const char* b = t_.data() + k.b;
    const char* e = t_.data() + k.e;
    Json n;
    if (k.neg) {
      int64_t v = 0;
      auto r = std::from_chars(b, e, v);
      // A whole number outside the int64_t or uint64_t range returns null and leaves only d; r.ptr
      // != e rejects a partial parse.
      if (r.ec != std::errc() || r.ptr != e) return Json();
      n = Json(v);
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec != std::errc() || r.ptr != e) return Json();
      n = Json(v);
    }
    return exact_beyond_double(n);
  }

  // The double conversion runs first, so text out of double range fails just as it does for
  // doubles; the float parse then gives the float directly, and only when it fails is the double
  // narrowed.
  float f32_item() {
    NumTok k = number_token();
    double d = token_to_double(k);
    float f = 0;
    auto r = std::from_chars(t_.data() + k.b, t_.data() + k.e, f);
    if (r.ec == std::errc()) return f;
    return float(d);
  }

  std::vector<float> vec_item() {
    std::vector<float> v;
    array([&] { v.push_back(f32_item()); });
    return v;
  }

  std::vector<Json> values_item() {
    std::vector<Json> v;
    array([&] { v.push_back(any_value()); });
    return v;
  }

  std::vector<std::string> strings_item() {
    std::vector<std::string> v;
    array([&] { v.push_back(string_item()); });
    return v;
  }

  std::vector<LatLon> polygon_item() {
    std::vector<LatLon> poly;
    array([&] {
      LatLon ll;
      // Each point is exactly [first, second]; a point with one or three numbers fails in tuple.
      tuple(2, [&](size_t i) { (i == 0 ? ll.first : ll.second) = f64_item(); });
      poly.push_back(ll);
    });
    return poly;
  }

  // ---- payloads

  Step step_payload(StepKind k) {
    // Unit kinds still read a payload here because the object form {"All":null} reaches this path.
    Step s;
    s.kind = k;
    constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t u32max = std::numeric_limits<uint32_t>::max();
    switch (k) {
      case StepKind::All:
      case StepKind::Leaves:
      case StepKind::Roots:
      case StepKind::Distinct:
        unit_payload();
        break;
      case StepKind::One:
      case StepKind::Collection:
      case StepKind::Forward:
      case StepKind::Backward:
      case StepKind::Skip:
      case StepKind::Take:
        s.id = uint_item(u64max);
        break;
      case StepKind::Many:
        array([&] { s.ids.push_back(uint_item(u64max)); });
        break;
      // Depths are range-checked against 4294967295 before the cast, so the narrowing to uint32_t
      // never truncates.
      case StepKind::Hops: s.max_depth = uint32_t(uint_item(u32max)); break;
      case StepKind::HopsTyped:
        // Object or array form; in the object form the members may come in any order.
        strukt({"type_hash", "min_depth", "max_depth"}, [&](size_t i) {
          if (i == 0) s.id = uint_item(u64max);
          else if (i == 1) s.min_depth = uint32_t(uint_item(u32max));
          else s.max_depth = uint32_t(uint_item(u32max));
        });
        break;
      case StepKind::WhereEq:
      case StepKind::WhereNeq:
        tuple(2, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else s.value = any_value();
        });
        break;
      case StepKind::WhereGt:
      case StepKind::WhereLt:
      case StepKind::WhereGte:
      case StepKind::WhereLte:
        tuple(2, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else s.value = threshold_item(s.x);
        });
        break;
      case StepKind::StLength:
      case StepKind::StArea:
        tuple(2, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else s.x = f64_item();
        });
        break;
      case StepKind::WhereBetween: {
        // Each stays null when its bound is fractional or outside the 64-bit integer ranges.
        Json lo_exact, hi_exact;
        tuple(3, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else if (i == 1) lo_exact = threshold_item(s.lo);
          else hi_exact = threshold_item(s.hi);
        });
        // A null bound is replaced by its double as a Json, so exact_bounds always gets a number
        // for each side.
        s.values = exact_bounds(lo_exact.is_null() ? Json(s.lo) : lo_exact,
                                hi_exact.is_null() ? Json(s.hi) : hi_exact);
        break;
      }
      case StepKind::WhereIn:
      case StepKind::ArrayContains:
        tuple(2, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else s.values = values_item();
        });
        break;
      case StepKind::Like:
        tuple(3, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else if (i == 1) s.text = string_item();
          else s.flag = bool_item();
        });
        break;
      case StepKind::StDWithin:
        tuple(3, [&](size_t i) {
          if (i == 0) s.lat = f64_item();
          else if (i == 1) s.lon = f64_item();
          else s.x = f64_item();
        });
        break;
      case StepKind::StContainsPoint:
        tuple(2, [&](size_t i) { (i == 0 ? s.lat : s.lon) = f64_item(); });
        break;
      case StepKind::StWithin:
      case StepKind::StContains:
      case StepKind::StIntersects:
        s.polygon = polygon_item();
        break;
      case StepKind::StDistance:
        tuple(4, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else if (i == 1) s.lat = f64_item();
          else if (i == 2) s.lon = f64_item();
          else s.x = f64_item();
        });
        break;
      case StepKind::VectorNear:
        strukt({"field", "query", "k"}, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else if (i == 1) s.vec = vec_item();
          else s.id = uint_item(u64max);
        });
        break;
      case StepKind::SearchFilter: s.text = string_item(); break;
      case StepKind::Bm25Filter:
        tuple(3, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else if (i == 1) s.text = string_item();
          else s.x = f64_item();
        });
        break;
      case StepKind::ScoreProject:
        array([&] {
          std::pair<ScoreExpr, std::string> item;
          tuple(2, [&](size_t i) {
            if (i == 0) item.first = score_expr();
            else item.second = string_item();
          });
          s.projections.push_back(std::move(item));
        });
        break;
      case StepKind::WhereIsNull:
        tuple(2, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else s.flag = bool_item();
        });
        break;
      // Exactly one nested step, read recursively; the nesting depth is bounded through open().
      case StepKind::WhereNot: s.steps.push_back(step()); break;
      case StepKind::WhereOr:
        // Each group is its own array of steps, so [[]] is one empty group.
        array([&] { s.groups.push_back(step_list()); });
        break;
      case StepKind::Intersect:
      case StepKind::Union:
      case StepKind::Subtract:
      case StepKind::Having:
        s.steps = step_list();
        break;
      case StepKind::GroupBy:
      case StepKind::Select:
        s.fields = strings_item();
        break;
      case StepKind::Sort:
        array([&] {
          std::pair<std::string, bool> key;
          tuple(2, [&](size_t i) {
            if (i == 0) key.first = string_item();
            else key.second = bool_item();
          });
          s.sort_keys.push_back(std::move(key));
        });
        break;
      case StepKind::SortByVector:
        strukt({"field", "query", "metric"}, [&](size_t i) {
          if (i == 0) s.field = string_item();
          else if (i == 1) s.vec = vec_item();
          else s.metric = vec_metric();
        });
        break;
      case StepKind::SortByExpr:
        strukt({"expr", "ascending"}, [&](size_t i) {
          if (i == 0) s.expr = score_expr();
          else s.flag = bool_item();
        });
        break;
    }
    // Its field names and sort keys, as the items they stand for.
    read_field_names(s);
    return s;
  }

  // Mirrors score_expr_to_json: Lit and Field take a bare number or string, and the operator kinds
  // recurse into score_expr.
  ScoreExpr score_payload(ScoreKind k) {
    ScoreExpr e;
    e.kind = k;
    switch (k) {
      case ScoreKind::Lit: e.num = f64_item(); break;
      case ScoreKind::Field: e.field = string_item(); break;
      case ScoreKind::Bm25:
        strukt({"field", "query"}, [&](size_t i) {
          if (i == 0) e.field = string_item();
          else e.query = string_item();
        });
        break;
      case ScoreKind::Bm25Norm:
        strukt({"field", "query", "k"}, [&](size_t i) {
          if (i == 0) e.field = string_item();
          else if (i == 1) e.query = string_item();
          else e.num = f64_item();
        });
        break;
      case ScoreKind::SearchScore:
        strukt({"query"}, [&](size_t) { e.query = string_item(); });
        break;
      case ScoreKind::VectorCosine:
      case ScoreKind::VectorL2:
      case ScoreKind::VectorDot:
      case ScoreKind::VectorL1:
        strukt({"field", "query"}, [&](size_t i) {
          if (i == 0) e.field = string_item();
          else e.vec = vec_item();
        });
        break;
      case ScoreKind::StDistance:
        strukt({"field", "lat", "lon"}, [&](size_t i) {
          if (i == 0) e.field = string_item();
          else if (i == 1) e.lat = f64_item();
          else e.lon = f64_item();
        });
        break;
      case ScoreKind::Add:
      case ScoreKind::Sub:
      case ScoreKind::Mul:
      case ScoreKind::Div:
        // Sized first so tuple can assign args[0] and args[1] by index.
        e.args.resize(2);
        tuple(2, [&](size_t i) { e.args[i] = score_expr(); });
        break;
      // Neg takes one expression, with no array around it.
      case ScoreKind::Neg: e.args.push_back(score_expr()); break;
    }
    return e;
  }
};

// Runs body, then requires that only white space remains; a ReadFail from either becomes an
// Error::json carrying the reason and byte position, such as "expected a step at position 0".
template <class T, class F>
Result<T> run_reader(std::string_view text, F&& body) {
  Reader r(text);
  try {
    T v = body(r);
    r.finish();
    return v;
  } catch (const ReadFail& f) {
    return Error::json(f.reason + " at position " + std::to_string(f.pos));
  }
}

}  // namespace

// Reads a whole text that must hold exactly one array of steps.
Result<StepList> steps_from_json(std::string_view text) {
  return run_reader<StepList>(text, [](Reader& r) { return r.step_list(); });
}

Result<Step> step_from_json(std::string_view text) {
  return run_reader<Step>(text, [](Reader& r) { return r.step(); });
}

Result<ScoreExpr> score_expr_from_json(std::string_view text) {
  return run_reader<ScoreExpr>(text, [](Reader& r) { return r.score_expr(); });
}

Result<CmpOp> cmp_op_from_json(std::string_view text) {
  return run_reader<CmpOp>(text, [](Reader& r) { return r.cmp_op(); });
}

Result<VecMetric> vec_metric_from_json(std::string_view text) {
  return run_reader<VecMetric>(text, [](Reader& r) { return r.vec_metric(); });
}

}  // namespace tolvane::plan
