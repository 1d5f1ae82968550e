/*
 * Keeps one BTreeIndex for each collection hash and top-level field in the indexes_ registry,
 * mapping each member's field key to its node ids. create fills an index by scanning a
 * collection's members through StoredDocs. on_event then keeps every index current: upserts,
 * removals and record rewrites erase a node's old key and insert its new one, and schema events
 * drop, move or rebuild whole indexes. Collections are keyed by node_id_of of their name, so a
 * table's declarations and its members meet under one hash. Index names join that hash and a field
 * as text, and parse_name splits them again for rebuild.
 */
#include "core/btree_kind.h"

#include <algorithm>
#include <charconv>

#include "core/catalog.h"
#include "core/stored_docs.h"
#include "core/node_data.h"
#include "util/json_scan.h"
#include "util/overload.h"

namespace tolvane::inline core {

// A missing text, a missing member or a member that fails to parse all give the Null key, so such
// documents are still indexed under Null. Only field_key_from_json can return none, and that
// leaves the document out of every index of the field.
std::optional<FieldKey> BTreeKind::member_key(std::optional<std::string_view> text,
                                              std::string_view field) {
  if (!text) return FieldKey::null();
  auto v = json_top_member_text(*text, field);
  if (!v) return FieldKey::null();
  auto parsed = Json::parse(*v);
  if (!parsed.ok()) return FieldKey::null();
  return field_key_from_json(*parsed);
}

// For example, hash 42 and field "age" give "42:age".
std::string BTreeKind::index_name(uint64_t collection_hash, std::string_view field) {
  std::string out = std::to_string(collection_hash);
  out.push_back(':');
  out.append(field);
  return out;
}

// Splits at the first colon, so a field that itself holds colons survives: "7:a:b" gives (7,
// "a:b"). The returned view points into `name`.
std::optional<std::pair<uint64_t, std::string_view>> BTreeKind::parse_name(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  uint64_t h = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + colon, h);
  // The prefix must be all decimal digits that fit in 64 bits. ":a", "x:a", "12x:a" and an
  // overflowing number all give none.
  if (ec != std::errc() || p != name.data() + colon) return std::nullopt;
  return std::make_pair(h, name.substr(colon + 1));
}

bool BTreeKind::needs_old_text(std::string_view collection) const {
  // The registry is tested first so that no hash of the collection name is taken while no index
  // exists at all.
  return !indexes_.empty() && !collection.empty() && indexes_.contains(node_id_of(collection));
}

const BTreeIndex* BTreeKind::find(uint64_t collection_hash, std::string_view field) const {
  auto c = indexes_.find(collection_hash);
  if (c == indexes_.end()) return nullptr;
  // asv lets the std::string-keyed map be probed with a view, without building a string.
  auto f = c->second.find(asv(field));
  return f == c->second.end() ? nullptr : &f->second;
}

void BTreeKind::create(const StoredDocs& docs, uint64_t collection_hash, std::string_view field) {
  // operator[] registers the index if it is missing, and the reset empties an existing one, so a
  // rebuild never keeps stale entries.
  BTreeIndex& idx = indexes_[collection_hash][std::string(field)];
  idx = BTreeIndex();
  const IdList* members = docs.collection_members(collection_hash);
  // A collection without members still leaves an empty index registered.
  if (!members) return;
  std::string scratch;
  for (uint64_t id : *members) {
    if (auto key = member_key(docs.stored_text(id, scratch), field)) idx.insert(*key, id);
  }
}

void BTreeKind::install(uint64_t collection_hash, std::string_view field, BTreeIndex index) {
  // Replaces any existing index outright; nothing is read from the documents.
  indexes_[collection_hash].insert_or_assign(std::string(field), std::move(index));
}

bool BTreeKind::drop(uint64_t collection_hash, std::string_view field) {
  auto c = indexes_.find(collection_hash);
  if (c == indexes_.end()) return false;
  bool dropped = c->second.erase(asv(field)) > 0;
  // Removing the collection's last index also removes its entry, so the empty-registry shortcuts
  // in needs_old_text and on_event hold whenever no index remains.
  if (c->second.empty()) indexes_.erase(c);
  return dropped;
}

void BTreeKind::rebuild(const StoredDocs& docs, std::string_view index) {
  auto name = parse_name(index);
  if (!name) return;
  // Only an index that already exists is rebuilt; an unknown or malformed name creates nothing.
  if (!find(name->first, name->second)) return;
  create(docs, name->first, name->second);
}

void BTreeKind::rebuild_declared(const StoredDocs& docs) {
  for (const auto& [table, schema] : docs.catalog().tables()) {
    build_declared(docs, table, schema.indexes.range);
    // Both lists feed the same b-tree, so a field listed in both is built twice; create resets the
    // index each time, so the second build replaces the first.
    build_declared(docs, table, schema.indexes.hash);
  }
}

void BTreeKind::build_declared(const StoredDocs& docs, std::string_view table,
                               std::span<const std::string> fields) {
  for (const std::string& f : fields) create(docs, node_id_of(table), f);
}

void BTreeKind::declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod m,
                                    std::string_view field) {
  const TableSchema* schema = docs.catalog().find(table);
  if (!schema) return;
  // Picks the other method's list: removing a Btree declaration checks `hash`, and removing any
  // other method checks `range`.
  const auto& other = m == IndexMethod::Btree ? schema->indexes.hash : schema->indexes.range;
  if (std::find(other.begin(), other.end(), field) == other.end()) {
    drop(node_id_of(table), field);
  }
}

void BTreeKind::on_event(const StoredDocs& docs, const IndexEvent& event, std::vector<std::string>&) {
  // Without an index no event has anything to do here (nor a hash to take).
  if (indexes_.empty()) return;
  // Erases the node's id under the key its old text gave, for every indexed field of the old
  // collection.
  auto leave = [&](std::string_view collection, std::optional<std::string_view> text,
                   uint64_t id) {
    if (collection.empty()) return;
    auto c = indexes_.find(node_id_of(collection));
    if (c == indexes_.end()) return;
    for (auto& [field, index] : c->second) {
      if (auto k = member_key(text, field)) index.erase(*k, id);
    }
  };
  auto join = [&](std::string_view collection, std::string_view text, uint64_t id) {
    if (collection.empty()) return;
    auto c = indexes_.find(node_id_of(collection));
    if (c == indexes_.end()) return;
    for (auto& [field, index] : c->second) {
      if (auto k = member_key(text, field)) index.insert(*k, id);
    }
  };
  std::visit(
      Overload{
          [&](const NodeUpserted& e) {
            // The old entry is left before the new one joins, so a node that changes collection or
            // value ends up only under its new key.
            leave(e.old_collection, e.old_text, e.id);
            join(e.new_collection, e.new_text, e.id);
          },
          [&](const NodeRemoved& e) { leave(e.old_collection, e.old_text, e.id); },
          [&](const RecordRewritten& e) {
            if (e.collection.empty()) return;
            auto c = indexes_.find(node_id_of(e.collection));
            if (c == indexes_.end()) return;
            for (auto& [field, index] : c->second) {
              // Both keys are read for every indexed field; only fields whose key or number form
              // changed are touched.
              auto before = member_key(e.old_text, field);
              auto after = member_key(e.new_text, field);
              // One key may stand for 3 and 3.0: the form counts as a change.
              if (before == after &&
                  (!before || is_whole_double(*before) == is_whole_double(*after))) {
                continue;
              }
              // Either side may be none: a key that appears is inserted, and one that disappears
              // is erased.
              if (before) index.erase(*before, e.id);
              if (after) index.insert(*after, e.id);
            }
          },
          [&](const SchemaChanged& e) {
            const uint64_t h = node_id_of(e.table);
            switch (e.kind) {
              case SchemaChangeKind::DeclarationRemoved:
                // An event without a method is treated as a b-tree one. Here the index is dropped
                // without consulting the other declaration list.
                if (!e.name.empty() &&
                    (!e.method || *e.method == IndexMethod::Btree || *e.method == IndexMethod::Hash)) {
                  drop(h, e.name);
                }
                break;
              case SchemaChangeKind::TableDropped: indexes_.erase(h); break;
              case SchemaChangeKind::TableRenamed: {
                auto c = indexes_.find(h);
                if (c == indexes_.end()) break;
                // The field map is moved out before the erase destroys it. Any indexes already
                // under the new name's hash are replaced.
                auto moved = std::move(c->second);
                indexes_.erase(c);
                indexes_[node_id_of(e.new_name)] = std::move(moved);
                break;
              }
              case SchemaChangeKind::ColumnRenamed:
                // The index is rebuilt from the documents, because the keys now come from the new
                // field name. It is rebuilt only if one existed under the old name.
                if (drop(h, e.name)) create(docs, h, e.new_name);
                break;
            }
          },
          [&](const VectorPut&) {}, [&](const VectorRemoved&) {}},
      event);
}

void BTreeKind::shrink_to_fit() {
  for (auto& [hash, fields] : indexes_) {
    for (auto& [field, index] : fields) {
      for (auto& [key, ids] : index.entries) ids.shrink_to_fit();
    }
    // rehash(0) asks each map for the smallest bucket count that still holds its entries.
    fields.rehash(0);
  }
  indexes_.rehash(0);
}

}  // namespace tolvane::core
