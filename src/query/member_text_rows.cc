/*
 * Turns a select list into a column plan (escaped key heads, literal texts, or places in a sorted,
 * de-duplicated list of member names), then writes each stored text record's row as one JSON
 * object by locating those members in place and copying each value in compact form. of() builds
 * the plan; write() reuses spans_, scratch_ and compact_ across rows.
 */
#include "query/member_text_rows.h"

#include <algorithm>

#include "query/result_set_rows.h"
#include "scalar/field_expr.h"
#include "sql/synthetic.h"
#include "storage/payload.h"

namespace tolvane::inline query {

std::optional<MemberTextRows> MemberTextRows::of(const std::vector<Item>& select) {
  struct Entry {
    std::string column;
    std::string member;
    bool is_literal = false;
    std::optional<std::string> literal;  // its text; none: no value
  };
  std::vector<Entry> entries;
  for (const Item& item : select) {
    const FieldExpr e = FieldExpr::of(item);
    // A constant evaluated against a null document that yields no value leaves literal empty, so
    // that column is left out of every row.
    Entry entry{item_column(item), {}, e.is_constant(), {}};
    if (entry.is_literal) {
      if (auto v = e.eval(Json(nullptr))) entry.literal = v->dump();
    } else {
      bool as_text = false;
      auto walk = e.walk(as_text);
      // Only a walk of exactly one step, not read as text, is a top-level member; anything else
      // makes the whole list unsuitable.
      if (!walk || walk->size() != 1 || as_text) return std::nullopt;
      entry.member = walk->front();
    }
    entries.push_back(std::move(entry));
  }
  // The columns in key order; a later item of a column takes its place, as
  // it does in an object.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.column < b.column; });
  MemberTextRows r;
  for (const Entry& entry : entries) {
    if (!entry.is_literal) r.names_.push_back(entry.member);
  }
  std::sort(r.names_.begin(), r.names_.end());
  r.names_.erase(std::unique(r.names_.begin(), r.names_.end()), r.names_.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Keeps only the last entry of each run of equal columns; for columns a, a, b it keeps the
    // second and third entries.
    if (i + 1 < entries.size() && entries[i + 1].column == entries[i].column) continue;
    Column c;
    json_escape_to(c.head, entries[i].column);
    c.head += ':';
    if (entries[i].is_literal) {
      c.literal = entries[i].literal;
    } else {
      // names_ is sorted and unique, so lower_bound lands on the member's exact place.
      c.member = int(std::lower_bound(r.names_.begin(), r.names_.end(), entries[i].member) -
                     r.names_.begin());
    }
    r.columns_.push_back(std::move(c));
  }
  return r;
}

bool MemberTextRows::write(std::string_view bytes, std::string& out) {
  if (bytes.empty() || record_form(bytes) != RecordForm::Text) return false;
  // Every span starts as none, so a member this record lacks gives no column.
  spans_.assign(names_.size(), std::nullopt);
  if (!json_locate_members(bytes, names_, spans_, scratch_)) return false;
  out.push_back('{');
  bool first = true;
  for (const Column& c : columns_) {
    const std::optional<MemberSpan>* span = c.member >= 0 ? &spans_[size_t(c.member)] : nullptr;
    // A missing member or a literal without value drops the column and its comma.
    if (span ? !*span : !c.literal) continue;  // no value: no column
    if (!first) out.push_back(',');
    first = false;
    out += c.head;
    if (!span) {
      out += *c.literal;
      continue;
    }
    const MemberSpan& m = **span;
    if (!json_compact_to(bytes.substr(m.value_begin, m.value_end - m.value_begin), out, compact_)) {
      return false;
    }
  }
  out.push_back('}');
  return true;
}

}  // namespace tolvane::query
