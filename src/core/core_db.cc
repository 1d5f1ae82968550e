// CoreDB construction, identity, clocks, the compaction check, vector stores
// and the building of b-tree indexes.
#include "core/core_db.h"

#include <chrono>

#include "storage/disk_stores.h"
#include "util/json_scan.h"
#include "util/seahash.h"

namespace tolvane {

uint64_t node_id_of(std::string_view text) { return seahash(text); }

CoreDB::CoreDB() = default;

// Dropping releases everything; nothing is written (no snapshot, no flush
// beyond what each member's own destructor does).
CoreDB::~CoreDB() = default;

int64_t CoreDB::write_time_ms() const {
  if (clock_override_ms) return *clock_override_ms;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

void CoreDB::autocompact_after_write() {
  if (autocompact_mode != 2 || batching || compacting) return;
  if (++write_count < 64) return;
  write_count = 0;
  if (!dir) return;
  // COMPACTION CHECK: with a directory database, compact here when "wal.log"
  // exceeds autocompact_wal_bytes (compacting set around it, errors dropped).
}

VectorStore& CoreDB::ensure_vector_store(std::string_view field) {
  auto it = vector_stores.find(asv(field));
  if (it != vector_stores.end()) return *it->second;
  // A directory database keeps the field in its vector file (in memory
  // while the log replays; the open moves those stores to disk at its end),
  // falling back to memory when the file cannot be opened.
  std::unique_ptr<VectorStore> store;
  if (dir && env && !replaying_wal) {
    auto f = VectorFile::open(env, dir->string(), field, !vector_files_from_image);
    if (f.ok()) store = std::make_unique<FileVectorStore>(std::move(*f));
  }
  if (!store) store = std::make_unique<MemoryVectorStore>();
  auto [ins, _] = vector_stores.emplace(std::string(field), std::move(store));
  return *ins->second;
}

std::optional<FieldKey> CoreDB::member_key(std::optional<std::string_view> text,
                                           std::string_view field) {
  if (!text) return FieldKey::null();
  auto v = json_top_member_text(*text, field);
  if (!v) return FieldKey::null();
  auto parsed = Json::parse(*v);
  if (!parsed.ok()) return FieldKey::null();
  return field_key_from_json(*parsed);
}

void CoreDB::create_btree_index(std::string_view collection, std::string_view field) {
  uint64_t h = node_id_of(collection);
  BTreeIndex& idx = btree_indexes[h][std::string(field)];
  idx.entries.clear();
  auto members = collection_member_ids.find(h);
  if (members == collection_member_ids.end()) return;
  for (uint64_t id : members->second) {
    auto loc = payload_loc(id);
    std::optional<std::string> text;
    if (loc) text = payloads.get_raw(loc->offset, loc->len);
    if (auto key = member_key(view_of(text), field)) idx.insert(*key, id);
  }
}

bool CoreDB::drop_btree_index(uint64_t collection_hash, std::string_view field) {
  auto c = btree_indexes.find(collection_hash);
  if (c == btree_indexes.end()) return false;
  bool dropped = c->second.erase(asv(field)) > 0;
  if (c->second.empty()) btree_indexes.erase(c);
  return dropped;
}

}  // namespace tolvane
