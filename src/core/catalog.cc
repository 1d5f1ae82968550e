/*
 * Answers and edits the index declarations held in each table's IndexHint. Most methods go through
 * index_method_facts. A method whose facts carry no hint_list keeps its declarations as whole
 * field lists in `search`. Every other method names one field list of IndexHint through a pointer
 * to member. Tables are looked up by exact name, with asv letting a view probe the map.
 */
#include "core/catalog.h"

#include <algorithm>

#include "core/index_methods.h"

namespace tolvane::inline core {

namespace {

// Linear search by exact string equality.
bool lists(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Order and length both count: {a,b} and {b,a} are different lists.
bool same_fields(const std::vector<std::string>& a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether the table's declarations of method m satisfy `search_entry` (for
// the search method, whose declarations are field lists) or `plain_list`
// (for the others, one list of fields per method).
template <typename SearchEntry, typename PlainList>
bool declared_by(const Catalog& catalog, std::string_view table, IndexMethod m,
                 SearchEntry search_entry, PlainList plain_list) {
  const TableSchema* schema = catalog.find(table);
  if (!schema) return false;
  const IndexHint& hint = schema->indexes;
  const IndexMethodFacts& facts = index_method_facts(m);
  // The search method is declared when any one of its field lists satisfies the test.
  if (!facts.hint_list) return std::any_of(hint.search.begin(), hint.search.end(), search_entry);
  // hint.*facts.hint_list selects the method's own list, such as `range` or `hash`.
  return plain_list(hint.*facts.hint_list);
}

}  // namespace

const TableSchema* Catalog::find(std::string_view table) const {
  auto it = tables_.find(asv(table));
  return it == tables_.end() ? nullptr : &it->second;
}

TableSchema* Catalog::find(std::string_view table) {
  auto it = tables_.find(asv(table));
  return it == tables_.end() ? nullptr : &it->second;
}

// Searches every table, not one.
bool Catalog::declares(DeclarationList list, std::string_view field) const {
  for (const auto& [name, schema] : tables_) {
    if (lists(schema.indexes.*list, field)) return true;
  }
  return false;
}

bool Catalog::declares_any(DeclarationList list) const {
  for (const auto& [name, schema] : tables_) {
    if (!(schema.indexes.*list).empty()) return true;
  }
  return false;
}

bool Catalog::declares_search(std::string_view table) const {
  // Asked on every write to a collection: no hash while no table exists.
  if (tables_.empty()) return false;
  const TableSchema* schema = find(table);
  return schema && !schema->indexes.search.empty();
}

// Duplicates are skipped by a linear scan of the result, so a field listed by several tables
// appears once, at its first sighting.
std::vector<std::string> Catalog::declared_fields(DeclarationList list) const {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : tables_) {
    for (const std::string& f : schema.indexes.*list) {
      if (!lists(fields, f)) fields.push_back(f);
    }
  }
  return fields;
}

bool Catalog::index_declared(std::string_view table, IndexMethod m,
                             std::span<const std::string> fields) const {
  return declared_by(
      *this, table, m, [&](const auto& entry) { return same_fields(entry, fields); },
      [&](const std::vector<std::string>& list) {
        // Every field must be listed, in any order. An empty `fields` counts as declared by any
        // table that has a schema.
        return std::all_of(fields.begin(), fields.end(),
                           [&](const std::string& f) { return lists(list, f); });
      });
}

bool Catalog::index_field_declared(std::string_view table, IndexMethod m,
                                   std::string_view field) const {
  return declared_by(
      *this, table, m, [&](const auto& entry) { return lists(entry, field); },
      [&](const std::vector<std::string>& list) { return lists(list, field); });
}

void Catalog::add_index(std::string_view table, IndexMethod m,
                        std::span<const std::string> fields) {
  auto it = tables_.find(asv(table));
  if (it == tables_.end()) {
    TableSchema bare;
    bare.collection = std::string(table);
    // The bare schema's collection is the table name itself.
    it = tables_.emplace(std::string(table), std::move(bare)).first;
  }
  IndexHint& hint = it->second.indexes;
  const IndexMethodFacts& facts = index_method_facts(m);
  if (!facts.hint_list) {
    const bool known = std::any_of(hint.search.begin(), hint.search.end(),
                                   [&](const auto& entry) { return same_fields(entry, fields); });
    // An identical list is recorded once, but the same fields in another order count as a new
    // entry.
    if (!known) hint.search.emplace_back(fields.begin(), fields.end());
    return;
  }
  std::vector<std::string>& list = hint.*facts.hint_list;
  for (const std::string& f : fields) {
    // Fields already listed are not added again, so [a] plus [a,b] gives [a,b].
    if (!lists(list, f)) list.push_back(f);
  }
}

bool Catalog::remove_index(std::string_view table, IndexMethod m, std::string_view field) {
  TableSchema* schema = find(table);
  if (!schema) return false;
  IndexHint& hint = schema->indexes;
  const IndexMethodFacts& facts = index_method_facts(m);
  if (!facts.hint_list) {
    // Every search list naming the field goes: removing "b" from [[a,b],[c],[b]] leaves [[c]].
    return std::erase_if(hint.search, [&](const auto& entry) { return lists(entry, field); }) > 0;
  }
  // std::erase removes every copy of the field from the method's list.
  return std::erase(hint.*facts.hint_list, field) > 0;
}

void Catalog::record_version(std::string_view kind, std::string_view field, uint32_t version) {
  DeclarationList list = nullptr;
  if (kind == "gin") {
    list = &IndexHint::fulltext;
  } else if (kind == "bm25") {
    list = &IndexHint::bm25;
  } else if (kind == "btree") {
    list = &IndexHint::range;
  } else {
    return;
  }
  // For kind "btree" and field "age", the key is "btree:age".
  std::string name(kind);
  name.push_back(':');
  name.append(field);
  for (auto& [table, schema] : tables_) {
    // Each table whose list names the field gets the version, overwriting any version recorded
    // before.
    if (lists(schema.indexes.*list, field)) schema.indexes.build_versions[name] = version;
  }
}

}  // namespace tolvane::core
