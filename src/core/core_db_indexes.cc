// Index declarations (apply_index, drop_index_raw), the builders, and the
// declared and narrowed rebuilds.
#include <algorithm>

#include "core/core_db.h"
#include "core/index_methods.h"

namespace tolvane::inline core {

namespace {

bool lists(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool same_fields(const std::vector<std::string>& a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Status CoreDB::check_index_declaration(std::string_view table, IndexMethod m,
                                       std::span<const std::string> fields) const {
  return indexes_.check_declaration(*this, m, table, fields);
}

namespace {

// Whether the table's declarations of method m satisfy `search_entry` (for
// the search method, whose declarations are field lists) or `plain_list`
// (for the others, one list of fields per method).
template <typename SearchEntry, typename PlainList>
bool declared_by(const absl::flat_hash_map<std::string, TableSchema>& schemas,
                 std::string_view table, IndexMethod m, SearchEntry search_entry,
                 PlainList plain_list) {
  auto it = schemas.find(asv(table));
  if (it == schemas.end()) return false;
  const IndexHint& hint = it->second.indexes;
  const IndexMethodFacts& facts = index_method_facts(m);
  if (!facts.hint_list) return std::any_of(hint.search.begin(), hint.search.end(), search_entry);
  return plain_list(hint.*facts.hint_list);
}

}  // namespace

bool CoreDB::index_declared(std::string_view table, IndexMethod m,
                            std::span<const std::string> fields) const {
  return declared_by(
      schemas, table, m, [&](const auto& entry) { return same_fields(entry, fields); },
      [&](const std::vector<std::string>& list) {
        return std::all_of(fields.begin(), fields.end(),
                           [&](const std::string& f) { return lists(list, f); });
      });
}

bool CoreDB::index_field_declared(std::string_view table, IndexMethod m,
                                  std::string_view field) const {
  return declared_by(
      schemas, table, m, [&](const auto& entry) { return lists(entry, field); },
      [&](const std::vector<std::string>& list) { return lists(list, field); });
}

void CoreDB::apply_index(std::string_view table, IndexMethod m,
                         std::span<const std::string> fields) {
  auto it = schemas.find(asv(table));
  if (it == schemas.end()) {
    TableSchema bare;
    bare.collection = std::string(table);
    it = schemas.emplace(std::string(table), std::move(bare)).first;
  }
  IndexHint& hint = it->second.indexes;
  const IndexMethodFacts& facts = index_method_facts(m);
  if (!facts.hint_list) {
    const bool known = std::any_of(hint.search.begin(), hint.search.end(),
                                   [&](const auto& entry) { return same_fields(entry, fields); });
    if (!known) hint.search.emplace_back(fields.begin(), fields.end());
  } else {
    std::vector<std::string>& list = hint.*facts.hint_list;
    for (const std::string& f : fields) {
      if (!lists(list, f)) list.push_back(f);
    }
  }
  if (!facts.build || (replaying_wal && !facts.builds_during_replay)) return;
  facts.build(*this, table, fields);
}

bool CoreDB::drop_index_raw(std::string_view table, IndexMethod m, std::string_view field) {
  auto it = schemas.find(asv(table));
  if (it == schemas.end()) return false;
  IndexHint& hint = it->second.indexes;
  const IndexMethodFacts& facts = index_method_facts(m);
  if (!facts.hint_list) {
    // The search indexes themselves arrive with the full-text kinds.
    return std::erase_if(hint.search, [&](const auto& entry) { return lists(entry, field); }) > 0;
  }
  if (std::erase(hint.*facts.hint_list, field) == 0) return false;
  switch (facts.on_drop) {
    case DropEffect::DropBtree: drop_btree_index(node_id_of(table), field); break;
    case DropEffect::NarrowGin:
      if (indexes_.gin().find(field)) rebuild_gin_for_remaining(field);
      break;
    case DropEffect::KeepBtree:
    case DropEffect::KeepGrid:
    case DropEffect::NotBuiltYet: break;
  }
  return true;
}

void CoreDB::build_field_index(std::string_view table, std::string_view field) {
  create_btree_index(table, field);
  record_index_version("btree", field, 1);
}

void CoreDB::build_gin_index(std::string_view field) {
  indexes_.gin().build(*this, field);
  record_index_version("gin", field, 2);
}

void CoreDB::rebuild_text_indexes() { indexes_.gist().rebuild_all(*this); }

void CoreDB::rebuild_spatial_grid() { indexes_.spatial().build(*this); }

void CoreDB::rebuild_declared_gin_indexes() {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.fulltext) {
      if (!lists(fields, f)) fields.push_back(f);
    }
  }
  for (const std::string& f : fields) build_gin_index(f);
}

void CoreDB::rebuild_gin_for_remaining(std::string_view field) {
  indexes_.gin().rebuild(*this, field);
}

void CoreDB::record_index_version(std::string_view kind, std::string_view field,
                                  uint32_t version) {
  std::vector<std::string> IndexHint::*list = nullptr;
  if (kind == "gin") {
    list = &IndexHint::fulltext;
  } else if (kind == "bm25") {
    list = &IndexHint::bm25;
  } else if (kind == "btree") {
    list = &IndexHint::range;
  } else {
    return;
  }
  std::string key(kind);
  key.push_back(':');
  key.append(field);
  for (auto& [name, schema] : schemas) {
    if (lists(schema.indexes.*list, field)) schema.indexes.build_versions[key] = version;
  }
}

}  // namespace tolvane::core
