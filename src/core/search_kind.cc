#include "core/search_kind.h"

#include <algorithm>
#include <utility>

#include "core/catalog.h"
#include "core/stored_docs.h"
#include "util/json_scan.h"
#include "util/overload.h"

namespace tolvane::inline core {

namespace {

// Appends the string a stored JSON text holds under a top-level member to
// `arena` (nothing when the member is missing or not a string). Read with the
// member scanner; only a string with escapes is decoded through the parser.
void append_string_member(std::string_view text, std::string_view field, std::string& arena) {
  auto v = json_top_member_text(text, field);
  if (!v || v->size() < 2 || v->front() != '"') return;
  std::string_view inner = v->substr(1, v->size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    arena.append(inner);
    return;
  }
  auto parsed = Json::parse(*v);
  if (parsed.ok() && parsed->is_string()) arena.append(parsed->str());
}

// The texts a stored document gives the fields: its string members, empty
// otherwise.
std::vector<std::string> field_texts(std::string_view text, std::span<const std::string> fields) {
  std::vector<std::string> out(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) append_string_member(text, fields[f], out[f]);
  return out;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

// Recorded nodes at least this fraction of the table's members (1 /
// kBuildShare): one build costs less than bringing each in line.
constexpr size_t kBuildShare = 4;

// Whether two stored texts hold the same member text under every field.
bool same_members(std::string_view a, std::string_view b, std::span<const std::string> fields) {
  for (const std::string& f : fields) {
    if (json_top_member_text(a, f) != json_top_member_text(b, f)) return false;
  }
  return true;
}

}  // namespace

bool SearchKind::declares(const StoredDocs& docs, std::string_view table) {
  return docs.catalog().declares_search(table);
}

Status SearchKind::check_declaration(const StoredDocs&, std::string_view,
                                     std::span<const std::string> fields) const {
  return check_search_fields(fields);
}

bool SearchKind::needs_old_text(std::string_view collection) const {
  return !indexes_.empty() && indexes_.contains(asv(collection));
}

void SearchKind::prefetch_removal(uint64_t id) const {
  // More would only evict the lines asked for first.
  constexpr size_t kMostIndexes = 4;
  size_t n = 0;
  for (const auto& [table, idx] : indexes_) {
    if (n++ == kMostIndexes) break;
    idx.prefetch_removal(id);
  }
}

bool SearchKind::remove(std::string_view table) {
  pending_.erase(asv(table));
  return indexes_.erase(asv(table)) > 0;
}

void SearchKind::install(std::string_view table, SearchIndex index) {
  pending_.erase(asv(table));
  indexes_.insert_or_assign(std::string(table), std::move(index));
}

const SearchIndex* SearchKind::find(std::string_view table) const {
  auto it = indexes_.find(asv(table));
  return it == indexes_.end() ? nullptr : &it->second;
}

std::vector<std::string> SearchKind::tables() const {
  std::vector<std::string> out;
  out.reserve(indexes_.size());
  for (const auto& [t, _] : indexes_) out.push_back(t);
  std::sort(out.begin(), out.end());
  return out;
}

void SearchKind::build(const StoredDocs& docs, std::string_view table,
                       std::span<const std::string> fields) {
  pending_.erase(asv(table));
  std::vector<std::string> names(fields.begin(), fields.end());
  const IdList* members = docs.collection_members(node_id_of(table));
  if (!members) {
    indexes_.insert_or_assign(std::string(table), SearchIndex::build(std::move(names), {}));
    return;
  }
  // Only the fields an index covers are read.
  const size_t nf = std::min(fields.size(), kMaxFields);
  // Every text goes into one arena; the documents view it once it is full.
  std::string arena;
  std::vector<size_t> ends;  // per document and field, the end of its text in arena
  std::vector<uint64_t> ids;
  ends.reserve(members->size() * nf);
  ids.reserve(members->size());
  std::string scratch;
  for (uint64_t id : *members) {
    if (!docs.node_data(id)) continue;
    auto text = docs.stored_text(id, scratch);
    if (!text) continue;
    for (size_t f = 0; f < nf; ++f) {
      append_string_member(*text, fields[f], arena);
      ends.push_back(arena.size());
    }
    ids.push_back(id);
  }
  std::vector<SearchIndex::Doc> built(ids.size());
  size_t at = 0, begin = 0;
  const std::string_view all(arena);
  for (size_t d = 0; d < ids.size(); ++d) {
    built[d].id = ids[d];
    built[d].texts.reserve(nf);
    for (size_t f = 0; f < nf; ++f, ++at) {
      built[d].texts.push_back(all.substr(begin, ends[at] - begin));
      begin = ends[at];
    }
  }
  indexes_.insert_or_assign(std::string(table), SearchIndex::build(std::move(names), built));
}

void SearchKind::rebuild(const StoredDocs& docs, std::string_view table) {
  pending_.erase(asv(table));
  const TableSchema* schema = docs.catalog().find(table);
  if (!schema || schema->indexes.search.empty()) {
    remove(table);
    return;
  }
  // Each declaration's build would replace the one before: only the last
  // one's index stays, so only it is built.
  build(docs, table, schema->indexes.search.back());
}

void SearchKind::rebuild_declared(const StoredDocs& docs) {
  for (const auto& [table, schema] : docs.catalog().tables()) {
    if (!schema.indexes.search.empty()) build(docs, table, schema.indexes.search.back());
  }
}

void SearchKind::change(const StoredDocs& docs, std::string_view table, uint64_t id,
                        std::optional<std::string_view> text, std::vector<std::string>& touched) {
  if (table.empty()) return;
  // Most writes land where no table has an index: no name to hash then.
  auto it = indexes_.empty() ? indexes_.end() : indexes_.find(asv(table));
  if (it == indexes_.end()) {
    if (declares(docs, table)) touched.emplace_back(table);
    return;
  }
  SearchIndex& idx = it->second;
  if (!text) {
    idx.remove(id);
    return;
  }
  if (docs.index_upkeep_deferred()) {
    pending_[std::string(table)].insert(id);
    return;
  }
  idx.remove(id);
  idx.add(id, views_of(field_texts(*text, idx.fields())));
}

void SearchKind::flush_pending(const StoredDocs& docs) {
  if (pending_.empty()) return;
  auto pending = std::move(pending_);
  pending_.clear();
  std::string scratch;
  for (const auto& [table, ids] : pending) {
    auto it = indexes_.find(table);
    if (it == indexes_.end()) continue;
    const IdList* members = docs.collection_members(node_id_of(table));
    if (kBuildShare * ids.size() >= (members ? members->size() : 0)) {
      rebuild(docs, table);
      continue;
    }
    SearchIndex& idx = it->second;
    const uint64_t table_hash = node_id_of(table);
    for (uint64_t id : ids) {
      idx.remove(id);
      const NodeData* nd = docs.node_data(id);
      if (!nd || nd->collection_hash != table_hash) continue;
      if (auto text = docs.stored_text(id, scratch)) {
        idx.add(id, views_of(field_texts(*text, idx.fields())));
      }
    }
  }
}

std::vector<std::string> SearchKind::pending_indexes() const {
  std::vector<std::string> out;
  for (const auto& [table, _] : pending_) out.push_back(table);
  return out;
}

void SearchKind::prepare_save(const StoredDocs& docs) {
  for (auto& [table, idx] : indexes_) {
    std::vector<uint32_t> order;
    if (const IdList* members = docs.collection_members(node_id_of(table))) {
      order.reserve(members->size());
      for (uint64_t id : *members) {
        if (auto d = idx.index_of(id)) order.push_back(*d);
      }
    }
    bool numbered = !idx.changed() && order.size() == idx.doc_ids().size();
    for (uint32_t i = 0; numbered && i < order.size(); ++i) numbered = order[i] == i;
    if (!numbered) idx.renumber(order);
  }
}

void SearchKind::on_event(const StoredDocs& docs, const IndexEvent& event,
                          std::vector<std::string>& touched) {
  // Replay leaves the indexes alone: the declared ones are built after it.
  if (docs.replaying_log()) return;
  // A write that keeps every indexed member of the node as it was changes
  // nothing the index reads (the order of documents is not observable).
  auto unchanged = [&](std::string_view table, std::string_view old_text,
                       std::string_view new_text) {
    const SearchIndex* idx = find(table);
    return idx && same_members(old_text, new_text, idx->fields());
  };
  // Whether the table's index reads the column.
  auto indexes_column = [&](std::string_view table, std::string_view column) {
    const SearchIndex* idx = find(table);
    return idx && std::find(idx->fields().begin(), idx->fields().end(), column) !=
                      idx->fields().end();
  };
  auto touch = [&](std::string_view table) {
    if (indexes_.contains(asv(table)) || declares(docs, table)) touched.emplace_back(table);
  };
  std::visit(
      Overload{
          [&](const NodeUpserted& e) {
            if (e.old_collection == e.new_collection) {
              if (e.old_text && unchanged(e.new_collection, *e.old_text, e.new_text)) return;
            } else {
              change(docs, e.old_collection, e.id, std::nullopt, touched);
            }
            change(docs, e.new_collection, e.id, e.new_text, touched);
          },
          [&](const NodeRemoved& e) { change(docs, e.old_collection, e.id, std::nullopt, touched); },
          [&](const RecordRewritten& e) {
            if (unchanged(e.collection, e.old_text, e.new_text)) return;
            change(docs, e.collection, e.id, e.new_text, touched);
          },
          [&](const SchemaChanged& e) {
            switch (e.kind) {
              case SchemaChangeKind::DeclarationRemoved:
                if (e.method ? *e.method == IndexMethod::Search : indexes_column(e.table, e.name)) {
                  touch(e.table);
                }
                break;
              // The table's index goes with its old name at once.
              case SchemaChangeKind::TableDropped: remove(e.table); break;
              case SchemaChangeKind::TableRenamed:
                remove(e.table);
                touch(e.new_name);
                break;
              case SchemaChangeKind::ColumnRenamed: touch(e.table); break;
            }
          },
          [&](const VectorPut&) {}, [&](const VectorRemoved&) {}},
      event);
}

const SearchQuery& PreparedSearchQueries::get(const SearchIndex& index, std::string_view query) {
  auto q = by_query_.find(asv(query));
  if (q == by_query_.end()) q = by_query_.try_emplace(std::string(query)).first;
  auto it = q->second.find(&index);
  if (it == q->second.end()) it = q->second.emplace(&index, index.prepare(query)).first;
  return it->second;
}

}  // namespace tolvane::core
