/*
 * Gathers rows to print and prints each one's stored text from its form and values rather than
 * from a built document, then checks that text against the compiler's. Rows come in through either
 * add: a planned single-row INSERT brings its own slug, while a whole form has its slugs built
 * here into one buffer, slugs_. Every later call (slug, facts, keys_implied, print) is by row
 * index in order of adding. prints_compiled adds a form's rows to a fresh printer and compares
 * each with the compiled row of the same index: slug, facts, written keys, then the printed bytes.
 */
#include "sql/printed_rows.h"

#include "core/document_facts.h"
#include "core/reserved_members.h"
#include "sql/insert_form.h"
#include "sql/row_print.h"

namespace tolvane::inline sql {

void PrintedRows::add(const PlannedInsert& row, std::string_view slug) {
  // A planned insert is always row 0 of its form, and its slug stays in the caller's memory, so
  // slugs_ is left untouched.
  rows_.push_back(Row{row.form_, row.params_.data(), 0, slug.data(), 0, slug.size()});
}

void PrintedRows::add(const InsertForm& form, std::span<const Json> params) {
  rows_.reserve(rows_.size() + form.rows.size());
  for (size_t r = 0; r < form.rows.size(); ++r) {
    // The slug as plain_row makes it: "{table}/{key}".
    const InsertForm::Source& k = form.rows[r][*form.plan->key];
    const std::string& key = InsertForm::value_of(k, params).str();
    // An offset is kept rather than a pointer, since appending later slugs may move the buffer and
    // would leave earlier views dangling.
    const size_t at = slugs_.size();
    slugs_.append(form.table).push_back('/');
    slugs_ += key;
    rows_.push_back(Row{&form, params.data(), r, nullptr, at, slugs_.size() - at});
  }
}

std::string_view PrintedRows::slug(size_t i) const {
  const Row& r = rows_[i];
  // A null pointer means the slug was built by the form overload and sits in slugs_.
  if (r.slug_data) return std::string_view(r.slug_data, r.slug_size);
  return std::string_view(slugs_).substr(r.slug_at, r.slug_size);
}

DocumentFacts PrintedRows::facts(size_t i) const {
  // Facts come from the form's print record, not from a document; a printed row is always a
  // non-empty object.
  const RowPrint& p = *rows_[i].form->print;
  DocumentFacts f;
  f.object = true;
  f.empty = false;
  f.has_created = p.has_created;
  f.has_updated = p.has_updated;
  f.has_id = p.has_id;
  f.has_key = p.has_key;
  f.collection = std::string_view(rows_[i].form->table);
  return f;
}

bool PrintedRows::keys_implied(size_t i) const { return rows_[i].form->print->keys_implied; }

void PrintedRows::print(size_t i, const ReservedMembers& m, std::string& out) const {
  const Row& r = rows_[i];
  print_row(*r.form, r.row, r.params, slug(i), m, out);
}

bool prints_compiled(const InsertForm& form, const std::vector<Json>& values,
                     const CompiledMutation& compiled) {
  std::vector<const CompiledRow*> rows;
  if (compiled.is<CompiledMutation::InsertRow>()) {
    rows.push_back(&compiled.as<CompiledMutation::InsertRow>().row);
  } else {
    for (const CompiledRow& r : compiled.as<CompiledMutation::InsertRows>().rows) rows.push_back(&r);
  }
  if (rows.size() != form.rows.size()) return false;
  PrintedRows printed;
  printed.add(form, values);
  std::string mine, theirs;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (printed.slug(i) != rows[i]->slug) return false;
    // Both sides get these same reserved members, so any difference found below comes from the
    // rows themselves.
    ReservedMembers m =
        reserved_members(rows[i]->slug, rows[i]->doc, -1234567,
                         []() -> std::optional<std::string_view> { return std::nullopt; });
    if (m.created) m.created = 7654321;
    const DocumentFacts f = printed.facts(i);
    const DocumentFacts g = document_facts(rows[i]->doc);
    if (f.has_created != g.has_created || f.has_updated != g.has_updated ||
        f.has_id != g.has_id || f.has_key != g.has_key || f.collection != g.collection ||
        !g.object || g.empty) {
      return false;
    }
    // Where the printer writes the key members itself, the document must hold the slug's key part
    // as its key and the whole slug as its id.
    if (printed.keys_implied(i)) {
      const StoredKeys keys = stored_keys_written(rows[i]->slug, false, false, rows[i]->doc);
      if (keys.key != slug_key_part(rows[i]->slug) || keys.id != rows[i]->slug) return false;
    }
    mine.clear();
    theirs.clear();
    printed.print(i, m, mine);
    dump_with_reserved(rows[i]->doc, m, theirs);
    // A single differing byte in any row rejects the whole form.
    if (mine != theirs) return false;
  }
  return true;
}

}  // namespace tolvane::sql
