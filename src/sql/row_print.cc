#include "sql/row_print.h"

#include <charconv>

#include "core/reserved_members.h"
#include "sql/insert_form.h"

namespace tolvane::inline sql {

// The print of a plan's rows: the merge of the document's members with the
// reserved ones that dump_with_reserved makes, the constant text between
// the values gathered into pieces. A plan whose `_collection` is not the
// table, or that makes no slug, prints none.
std::optional<RowPrint> row_print(const InsertForm& form) {
  using Print = RowPrint;
  using Plan = InsertForm::RowPlan;
  const Plan& plan = *form.plan;
  if (!plan.key) return std::nullopt;
  Print p;
  bool collection = false;
  for (const Plan::Member& m : plan.members) {
    if (m.name == "_collection") collection = m.from == Plan::From::Table;
    if (m.name == "_created_unix") p.has_created = true;
    if (m.name == "_updated_unix") p.has_updated = true;
    if (m.name == "_id") p.has_id = true;
    if (m.name == "_key") p.has_key = true;
  }
  if (!collection) return std::nullopt;
  bool key_is_slugs = false, id_is_slug = false;
  for (const Plan::Member& m : plan.members) {
    if (m.name == "_key") key_is_slugs = m.from == Plan::From::Value && m.value == *plan.key;
    if (m.name == "_id") id_is_slug = m.from == Plan::From::Slug;
  }
  p.keys_implied = key_is_slugs && id_is_slug && form.table.find('/') == std::string::npos;
  // The reserved members the write sets, in key order; each replaces a
  // member of that name.
  struct Field {
    std::string_view name;
    Print::Op op;
  };
  Field fields[4];
  size_t n = 0;
  if (!p.has_created) fields[n++] = {"_created_unix", Print::Op::Created};
  if (!p.has_id) fields[n++] = {"_id", Print::Op::Id};
  if (!p.has_key) fields[n++] = {"_key", Print::Op::Key};
  fields[n++] = {"_updated_unix", Print::Op::Updated};

  size_t piece = 0;  // where the text not yet in a step starts
  auto step = [&](Print::Op op, size_t value = 0) {
    if (p.text.size() > piece) {
      p.steps.push_back({Print::Op::Text, uint32_t(piece), uint32_t(p.text.size() - piece), 0});
    }
    piece = p.text.size();
    p.steps.push_back({op, 0, 0, value});
  };
  bool first = true;
  auto open_member = [&](std::string_view name) {
    if (!first) p.text.push_back(',');
    first = false;
    json_escape_to(p.text, name);
    p.text.push_back(':');
  };
  auto put_field = [&](const Field& f) {
    open_member(f.name);
    step(f.op);
  };
  p.text.push_back('{');
  size_t next = 0;
  for (const Plan::Member& m : plan.members) {
    const std::string_view key = m.name;
    if (put_reserved_before(fields, n, next, key, put_field)) continue;
    open_member(key);
    switch (m.from) {
      case Plan::From::Table: json_escape_to(p.text, form.table); break;
      case Plan::From::Slug: step(Print::Op::Slug); break;
      case Plan::From::Value: step(Print::Op::Value, m.value); break;
    }
  }
  while (next < n) put_field(fields[next++]);
  p.text.push_back('}');
  if (p.text.size() > piece) {
    p.steps.push_back({Print::Op::Text, uint32_t(piece), uint32_t(p.text.size() - piece), 0});
  }
  return p;
}

namespace {

void append_integer(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void print_row(const InsertForm& form, size_t row, const Json* params, std::string_view slug,
               const ReservedMembers& m, std::string& out) {
  using Source = InsertForm::Source;
  const RowPrint& print = *form.print;
  const std::vector<Source>& sources = form.rows[row];
  for (const RowPrint::Step& s : print.steps) {
    switch (s.op) {
      case RowPrint::Op::Text: out.append(print.text, s.at, s.size); break;
      case RowPrint::Op::Value: {
        const Source& src = sources[s.value];
        (src.is_param ? params[src.param] : src.literal).dump_to(out);
        break;
      }
      case RowPrint::Op::Slug: json_escape_to(out, slug); break;
      // The write adds these members to every row of the form.
      case RowPrint::Op::Created: append_integer(out, *m.created); break;
      case RowPrint::Op::Id: json_escape_to(out, *m.id); break;
      case RowPrint::Op::Key: json_escape_to(out, *m.key); break;
      case RowPrint::Op::Updated: append_integer(out, m.updated); break;
    }
  }
}

}  // namespace tolvane::sql
