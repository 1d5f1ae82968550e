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
    if (std::erase_if(hint.search, [&](const auto& entry) { return lists(entry, field); }) == 0) {
      return false;
    }
    // The table keeps the index of a remaining declaration, or none; while
    // the log is replayed the declared rebuilds after it do that.
    if (!replaying_wal) rebuild_search_for_collection(table);
    return true;
  }
  if (std::erase(hint.*facts.hint_list, field) == 0) return false;
  switch (facts.on_drop) {
    case DropEffect::DropBtree: {
      // The b-tree serves both b-tree methods: it stays while the other
      // still declares the field.
      const auto& other = m == IndexMethod::Btree ? hint.hash : hint.range;
      if (!lists(other, field)) drop_btree_index(node_id_of(table), field);
      break;
    }
    case DropEffect::NarrowGist:
      schema_changed(
          SchemaChanged{SchemaChangeKind::DeclarationRemoved, table, field, {}, IndexMethod::Gist});
      break;
    case DropEffect::NarrowGin:
      if (indexes_.gin().find(field)) rebuild_gin_for_remaining(field);
      break;
    case DropEffect::NarrowHnsw:
      if (indexes_.hnsw().find(field)) rebuild_hnsw_for_remaining(field);
      break;
    case DropEffect::NarrowBm25:
      if (indexes_.bm25().find(field)) rebuild_bm25_for_remaining(field);
      break;
    case DropEffect::KeepGrid:
    case DropEffect::RebuildTable: break;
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

Status CoreDB::build_hnsw_index(std::string_view field, uint64_t m, uint64_t ef_construction) {
  auto it = vector_stores.find(asv(field));
  if (it == vector_stores.end() || it->second->size() == 0) {
    return Error::msg("no vectors stored for field '" + std::string(field) + "'");
  }
  it->second->remap();
  indexes_.hnsw().build(field, *it->second, {m, ef_construction});
  return {};
}

void CoreDB::rebuild_declared_hnsw_indexes() {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.vector) {
      if (!lists(fields, f)) fields.push_back(f);
    }
  }
  for (const std::string& f : fields) {
    const HnswParams p = indexes_.hnsw().params_or_default(f);
    (void)build_hnsw_index(f, p.first, p.second);
  }
}

void CoreDB::rebuild_hnsw_for_remaining(std::string_view field) {
  if (auto it = vector_stores.find(asv(field)); it != vector_stores.end()) it->second->remap();
  indexes_.hnsw().rebuild_for_remaining(*this, field);
}

void CoreDB::build_bm25_index(std::string_view field) {
  indexes_.bm25().build(*this, field);
  record_index_version("bm25", field, 1);
}

void CoreDB::rebuild_declared_bm25_indexes() {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.bm25) {
      if (!lists(fields, f)) fields.push_back(f);
    }
  }
  for (const std::string& f : fields) build_bm25_index(f);
}

void CoreDB::rebuild_bm25_for_remaining(std::string_view field) {
  indexes_.bm25().rebuild(*this, field);
}

void CoreDB::build_search_index(std::string_view table, std::span<const std::string> fields) {
  indexes_.search().build(*this, table, fields);
}

void CoreDB::touch_search_index(std::string_view collection) {
  if (collection.empty() || !SearchKind::declares(*this, collection)) return;
  indexes_.touch(*this, IndexMethod::Search, collection, upkeep_deferred());
}

void CoreDB::rebuild_search_for_collection(std::string_view collection) {
  indexes_.search().rebuild(*this, collection);
}

void CoreDB::rebuild_declared_search_indexes() { indexes_.search().rebuild_declared(*this); }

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
