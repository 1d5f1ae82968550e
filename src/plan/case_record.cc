// PlainCase JSON writer and strict reader.
#include "plan/case_record.h"

#include <optional>

#include "plan/step_json.h"
#include "util/json_scan.h"

namespace tolvane::inline plan {

namespace {

// Every reader error goes through here, so each message starts with "CASE: ", as in "CASE:
// malformed condition".
Error refuse(std::string_view what) { return Error::json("CASE: " + std::string(what)); }

// The elements of an array given as its exact text.
std::optional<std::vector<std::string_view>> array_elements(std::string_view t) {
  std::vector<std::string_view> out;
  // The closing bracket must be the last character of t, so "[ ]" gives zero elements while "[]x"
  // is refused.
  if (t.empty() || t[0] != '[') return std::nullopt;
  size_t p = json_skip_ws(t, 1);
  if (p < t.size() && t[p] == ']') return p + 1 == t.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    auto e = json_skip_value(t, p);
    if (!e) return std::nullopt;
    out.push_back(t.substr(p, *e - p));
    p = json_skip_ws(t, *e);
    // Text that ends before a ']' is refused rather than read as a shorter array.
    if (p >= t.size()) return std::nullopt;
    if (t[p] == ']') return p + 1 == t.size() ? std::optional(out) : std::nullopt;
    if (t[p] != ',') return std::nullopt;
    p = json_skip_ws(t, p + 1);
  }
}

// Calls f(decoded key, value text) for each member of an object given as its
// exact text; false when the text is no well-formed object, a key repeats, or
// f refuses a member.
template <typename F>
bool object_members(std::string_view t, std::vector<std::string>& seen, F&& f) {
  // The seen list comes from the caller and keeps every decoded key, so a repeated key fails the
  // whole object.
  if (t.empty() || t[0] != '{') return false;
  bool ok = true;
  bool well_formed = json_for_each_top_member(t, [&](std::string_view raw, const MemberSpan& s) {
    std::string key;
    // Keys are compared after unescaping, so two spellings of the same key count as a repeat.
    if (!json_unescape_key(raw, key)) return ok = false;
    for (const auto& k : seen) {
      if (k == key) return ok = false;
    }
    seen.push_back(key);
    // f gets the value's exact text, sliced by the member's span, and reads it itself.
    if (!f(key, t.substr(s.value_begin, s.value_end - s.value_begin))) return ok = false;
    return true;
  });
  // ok records a refusal by a key or by f, whatever the member walk then reports, so both results
  // must hold.
  return well_formed && ok;
}

// Accepts any JSON value and passes on the parser's own message under the CASE prefix.
Result<Json> value_of(std::string_view t) {
  auto v = Json::parse(t);
  if (!v.ok()) return refuse(v.error().text);
  return std::move(v).value();
}

// The text must parse as a JSON string; the result is its decoded content.
Result<std::string> string_of(std::string_view t, std::string_view what) {
  auto v = Json::parse(t);
  if (!v.ok() || !v->is_string()) return refuse(std::string(what) + " must be a string");
  return std::move(v->str());
}

Result<CmpOp> op_of(std::string_view t) {
  auto v = Json::parse(t);
  // cmp_op_from_value decides which parsed values name an operator; a value that does not parse is
  // refused here.
  if (v.ok()) {
    // {"Name":null} with a repeated key would have collapsed into one member.
    std::vector<std::string> seen;
    // An object is scanned again in its raw text, because the parsed value would have kept only
    // one of two repeated keys, so {"X":null,"X":null} is refused.
    bool single = !v->is_object() ||
                  object_members(t, seen, [](const std::string&, std::string_view) {
                    return true;
                  });
    if (single) {
      if (auto op = cmp_op_from_value(*v)) return *op;
    }
  }
  return refuse("unknown comparison operator");
}

Result<CaseCond> cond_of(std::string_view t) {
  std::optional<std::string_view> var, field, op, val;
  // A leading '[' selects the positional form [var, field, op, val]; any other text must be an
  // object.
  if (!t.empty() && t[0] == '[') {
    auto el = array_elements(t);
    if (!el || el->size() != 4) return refuse("a condition array has four elements");
    var = (*el)[0], field = (*el)[1], op = (*el)[2], val = (*el)[3];
  } else {
    std::vector<std::string> seen;
    bool ok = object_members(t, seen, [&](const std::string& k, std::string_view v) {
      if (k == "var") var = v;
      else if (k == "field") field = v;
      else if (k == "op") op = v;
      else if (k == "val") val = v;
      else return Json::parse(v).ok();
      return true;
    });
    if (!ok) return refuse("malformed condition");
    if (!var || !field || !op || !val) return refuse("a condition needs var, field, op and val");
  }
  // The four parts are checked in the order var, field, op, val, and the first failure is
  // returned; c is filled only after all have passed.
  CaseCond c;
  auto vs = string_of(*var, "var");
  if (!vs.ok()) return vs.error();
  auto fs = string_of(*field, "field");
  if (!fs.ok()) return fs.error();
  auto o = op_of(*op);
  if (!o.ok()) return o.error();
  auto v = value_of(*val);
  if (!v.ok()) return v.error();
  c.var = std::move(*vs);
  c.field = std::move(*fs);
  c.op = *o;
  c.val = std::move(*v);
  return c;
}

// Each element must be a two-element array [condition, THEN value]; an empty array gives a CASE
// with no branches.
Result<std::vector<std::pair<CaseCond, Json>>> branches_of(std::string_view t) {
  auto el = array_elements(t);
  if (!el) return refuse("branches must be an array");
  std::vector<std::pair<CaseCond, Json>> out;
  out.reserve(el->size());
  for (std::string_view b : *el) {
    auto pair = array_elements(b);
    if (!pair || pair->size() != 2) return refuse("a branch is an array of two elements");
    auto c = cond_of((*pair)[0]);
    if (!c.ok()) return c.error();
    auto r = value_of((*pair)[1]);
    if (!r.ok()) return r.error();
    out.emplace_back(std::move(*c), std::move(*r));
  }
  return out;
}

}  // namespace

// Writes keys in record order with no white space, the operator as its quoted name and the other
// values through escaping or dump_to, which is the object form deserialize reads back.
void PlainCase::serialize(std::string& out) const {
  out += "{\"branches\":[";
  for (size_t i = 0; i < branches.size(); ++i) {
    const auto& [c, then] = branches[i];
    if (i > 0) out.push_back(',');
    out += "[{\"var\":";
    json_escape_to(out, c.var);
    out += ",\"field\":";
    json_escape_to(out, c.field);
    out += ",\"op\":\"";
    out += cmp_op_name(c.op);
    out += "\",\"val\":";
    c.val.dump_to(out);
    out += "},";
    then.dump_to(out);
    out.push_back(']');
  }
  out += "],\"else_val\":";
  else_val.dump_to(out);
  out.push_back('}');
}

std::string PlainCase::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

Result<PlainCase> PlainCase::deserialize(std::string_view text) {
  // The value may have white space around it, but nothing else: "{} {}" is refused because the
  // first value does not end the text.
  size_t b = json_skip_ws(text, 0);
  auto e = json_skip_value(text, b);
  if (!e || json_skip_ws(text, *e) != text.size()) return refuse("expected one JSON value");
  std::string_view t = text.substr(b, *e - b);
  std::optional<std::string_view> branches, else_val;
  // A leading '[' selects the positional form [branches, else_val].
  if (!t.empty() && t[0] == '[') {
    auto el = array_elements(t);
    if (!el || el->size() != 2) return refuse("a CASE array has two elements");
    branches = (*el)[0], else_val = (*el)[1];
  } else {
    std::vector<std::string> seen;
    bool ok = object_members(t, seen, [&](const std::string& k, std::string_view v) {
      if (k == "branches") branches = v;
      else if (k == "else_val") else_val = v;
      else return Json::parse(v).ok();
      return true;
    });
    if (!ok) return refuse("malformed CASE object");
    if (!branches || !else_val) return refuse("a CASE needs branches and else_val");
  }
  // Branches are read before else_val, so a fault in both is reported for the branches.
  PlainCase c;
  auto br = branches_of(*branches);
  if (!br.ok()) return br.error();
  auto ev = value_of(*else_val);
  if (!ev.ok()) return ev.error();
  c.branches = std::move(*br);
  c.else_val = std::move(*ev);
  return c;
}

}  // namespace tolvane::plan
