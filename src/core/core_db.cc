// CoreDB construction, identity, dense node numbers, clocks, the compaction
// check, vector stores, schemas and index upkeep.
#include "core/core_db.h"

#include <algorithm>
#include <chrono>

#include "storage/disk_stores.h"
#include "util/seahash.h"
#include "util/spread_sort.h"

namespace tolvane::inline core {

uint64_t node_id_of(std::string_view text) { return seahash(text); }

CoreDB::CoreDB() = default;

uint32_t CoreDB::take_dense() {
  if (!dense_free_.empty()) {
    const uint32_t n = dense_free_.back();
    dense_free_.pop_back();
    return n;
  }
  return dense_next_++;
}

uint32_t CoreDB::put_loaded_node(uint64_t id, NodeData nd) {
  auto [it, inserted] = nodes.try_emplace(id);
  nd.dense = inserted ? take_dense() : it->second.dense;
  it->second = std::move(nd);
  graph_.note_node(id, it->second.dense);
  note_record(id, it->second.dense);
  return it->second.dense;
}

bool CoreDB::put_image_layer(NodeLayer::SharedIds shared, NodeLayer::Source source,
                             std::span<uint32_t> dense) {
  if (!nodes.empty() || !dense_free_.empty() || !shared) return false;
  const std::span<const uint64_t> ids(*shared);
  const uint32_t base = dense_next_;
  auto made = [base, source = std::move(source)](size_t place, NodeData& nd) {
    source(place, nd);
    nd.dense = base + uint32_t(place);
  };
  if (!nodes.adopt_layer(std::move(shared), std::move(made))) return false;
  dense_next_ += uint32_t(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    dense[i] = base + uint32_t(i);
    graph_.note_node(ids[i], dense[i]);
    note_record(ids[i], dense[i]);
  }
  return true;
}

void CoreDB::put_loaded_nodes(std::span<const uint64_t> ids,
                              absl::FunctionRef<void(size_t, NodeData&)> fill,
                              std::span<uint32_t> dense) {
  const size_t n = ids.size();
  // A fresh map numbers the nodes by place, in one run.
  const bool fresh = nodes.empty() && dense_free_.empty();
  const uint32_t base = dense_next_;
  if (fresh) dense_next_ += uint32_t(n);
  // Ids in ascending order (as images list them) go into a fresh map as its
  // layer, in place order, with no hash table to fill.
  if (fresh && nodes.adopt_layer(ids)) {
    for (size_t i = 0; i < n; ++i) {
      NodeData& nd = nodes.layer_entry(i).second;
      fill(i, nd);
      nd.dense = base + uint32_t(i);
      dense[i] = nd.dense;
      graph_.note_node(ids[i], nd.dense);
      note_record(ids[i], nd.dense);
    }
    return;
  }
  nodes.reserve(nodes.size() + n);
  // Each entry goes to a slot at random in a large map: a few ahead are
  // asked for while this one is written.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) nodes.prefetch(ids[i + kAhead]);
    auto [it, inserted] = nodes.try_emplace(ids[i]);
    uint32_t d;
    if (fresh) {
      d = base + uint32_t(i);
    } else {
      d = inserted ? take_dense() : it->second.dense;
      it->second = NodeData();
    }
    fill(i, it->second);
    it->second.dense = d;
    dense[i] = d;
    graph_.note_node(ids[i], d);
    note_record(ids[i], d);
  }
}

void CoreDB::read_stored_keys(std::span<const uint64_t> collections) const {
  absl::flat_hash_set<uint64_t> wanted;
  if (collections.empty()) {
    for (const auto& [hash, members] : collection_member_ids) {
      if (!members.empty() && !key_exceptions_.covers(hash)) wanted.insert(hash);
    }
  } else {
    for (uint64_t hash : collections) {
      if (!key_exceptions_.covers(hash)) wanted.insert(hash);
    }
  }
  if (wanted.empty()) return;
  for (uint64_t hash : wanted) key_exceptions_.mark_read(hash);
  // The members, found in one walk of the node map, read in the order of
  // their records: the payload file front to back.
  struct Member {
    uint64_t offset;
    uint32_t len;
    uint64_t id;
    const NodeData* nd;
  };
  std::vector<Member> order;
  for (const auto& [id, nd] : nodes) {
    if (nd.collection_hash != 0 && wanted.contains(nd.collection_hash)) {
      order.push_back({nd.payload_offset, nd.payload_len, id, &nd});
    }
  }
  spread_sort(
      order, [](const Member& m) { return m.offset; },
      [](const Member& a, const Member& b) { return a.offset < b.offset; });
  std::string scratch, key_scratch, id_scratch;
  for (const Member& m : order) {
    auto text = stored_text_at(PayloadLoc{m.offset, m.len}, scratch);
    key_exceptions_.note(m.id, m.nd->slug, collection_of(*m.nd),
                         text ? stored_keys_of(*text, key_scratch, id_scratch) : StoredKeys{});
  }
}

// Dropping (close) makes the log durable when the sync mode left writes
// unsynced, then releases everything; nothing else is written (no snapshot,
// no flush beyond what each member's own destructor does). In a process
// other than the owner it touches nothing.
CoreDB::~CoreDB() {
  if (wal && wal->unsynced() && check_owner().ok()) (void)wal->sync();
}

int64_t CoreDB::write_time_ms() const {
  if (clock_override_ms) return *clock_override_ms;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

void CoreDB::autocompact_after_write() {
  if (autocompact_mode != AutocompactMode::OnLogSize || batching || compacting) return;
  if (++write_count < 64) return;
  write_count = 0;
  autocompact_now();
}

void CoreDB::autocompact_after_batch() {
  if (autocompact_mode != AutocompactMode::OnLogSize || batching || compacting) return;
  autocompact_now();
}

void CoreDB::autocompact_now() {
  // A database that refuses writes has nothing to fold, and its memory may
  // hold what its log does not.
  if (!dir || !wal || write_refusal_) return;
  // The log's length: what it holds, without the space reserved ahead.
  const uint64_t threshold = autocompact_threshold();
  if (wal->end() <= threshold || wal->end() < autocompact_retry_at_) return;
  if (!file_handlers_.compact) return;
  // Never inside a batch or a COMMIT (batching is set from before its
  // TxnBegin to after its TxnEnd). The write that ran this check is logged
  // and applied, so a failure is not its failure: the error is dropped
  // (COMPACT, or a read of a damaged record, reports it), and the next
  // attempt waits until the log has grown by the threshold again, so that
  // an image that cannot be compacted is not read whole every 64 writes.
  compacting = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{compacting};
  bool done = false;
  try {
    done = file_handlers_.compact(*this).ok();
  } catch (const StorageFailure&) {
    // A record read from a damaged block; nothing was committed.
  }
  autocompact_retry_at_ = done ? 0 : (wal ? wal->end() : 0) + threshold;
}

VectorStore& CoreDB::ensure_vector_store(std::string_view field) {
  auto it = vector_stores.find(asv(field));
  if (it != vector_stores.end()) return *it->second;
  // A directory database keeps the field in its vector file (in memory
  // while the log replays; the open moves those stores to disk at its end),
  // falling back to memory when the file cannot be opened.
  std::unique_ptr<VectorStore> store;
  if (vector_files_pool && !replaying_wal) {
    auto f = VectorFile::open(vector_files_pool, field, !vector_files_from_image);
    if (f.ok()) store = std::make_unique<FileVectorStore>(std::move(*f));
  }
  if (!store) store = std::make_unique<MemoryVectorStore>();
  auto [ins, _] = vector_stores.emplace(std::string(field), std::move(store));
  return *ins->second;
}

void CoreDB::flush_deferred_indexes() {
  defer_index_upkeep = false;
  // A flush during replay (a replayed statement may ask for one) leaves the
  // recorded rebuilds to the end of the replay.
  if (replaying_wal) return;
  indexes_.flush(*this);
}

namespace {

// The columns that `before` lists and `after` does not, each once.
std::vector<std::string> names_dropped(std::vector<std::string> before,
                                       const std::vector<std::string>& after) {
  std::sort(before.begin(), before.end());
  before.erase(std::unique(before.begin(), before.end()), before.end());
  std::erase_if(before, [&](const std::string& n) {
    return std::find(after.begin(), after.end(), n) != after.end();
  });
  return before;
}

std::vector<std::string> joined(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<std::string> search_fields(const IndexHint& h) {
  std::vector<std::string> out;
  for (const auto& list : h.search) out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace

void CoreDB::create_table_raw(TableSchema schema) {
  std::string name = schema.collection;
  auto& schemas = catalog_.tables();
  auto old = schemas.find(asv(name));
  if (old == schemas.end()) {
    schemas.emplace(std::move(name), std::move(schema));
    return;
  }
  // Every declaration the old schema made and the new one does not is
  // removed, as DROP INDEX removes it, so that no index stays registered
  // without a declaration.
  const IndexHint before = std::move(old->second.indexes);
  old->second = std::move(schema);
  const IndexHint& after = old->second.indexes;
  const std::pair<IndexMethod, std::vector<std::string>> removed[] = {
      {IndexMethod::Btree,
       names_dropped(joined(before.hash, before.range), joined(after.hash, after.range))},
      {IndexMethod::Gin, names_dropped(before.fulltext, after.fulltext)},
      {IndexMethod::Gist, names_dropped(before.gist, after.gist)},
      {IndexMethod::Bm25, names_dropped(before.bm25, after.bm25)},
      {IndexMethod::Spatial, names_dropped(before.spatial, after.spatial)},
      {IndexMethod::Hnsw, names_dropped(before.vector, after.vector)},
      {IndexMethod::Search, names_dropped(search_fields(before), search_fields(after))},
  };
  for (const auto& [method, names] : removed) {
    for (const std::string& column : names) {
      schema_changed(SchemaChanged{SchemaChangeKind::DeclarationRemoved, name, column, {}, method});
    }
  }
}

void CoreDB::schema_changed(const SchemaChanged& change) { index_event(change); }

const VectorStore* CoreDB::vector_store(std::string_view field) const {
  auto it = vector_stores.find(asv(field));
  return it == vector_stores.end() ? nullptr : it->second.get();
}

}  // namespace tolvane::core
