// Node removal: the logged change::Remove (and `remove`, which applies one),
// and the unlogged `remove_raw`. Removing a slug takes every edge from or to
// it, whether or not a document is stored under it.
#include "core/core_db.h"

namespace tolvane::inline core {

void CoreDB::remove(std::string_view slug) {
  // Logged also when no node has this slug.
  const std::string s(slug);
  log_or_fail(status_of(apply(change::Remove{std::span<const std::string>(&s, 1), false})));
}

Result<uint64_t> CoreDB::apply_one(change::Remove& c) {
  const std::span<const std::string> slugs = c.slugs;
  TV_TRY(check_log_writer());
  if (wal) TV_TRY(check_owner());
  ensure_edges();  // the removals take the nodes' edges: damage refuses before the log
  LogFrames frames;
  frames.ends.reserve(slugs.size());
  TV_TRY(encode_change(c, wal.get(), frames));
  log_and_apply(frames, [&](size_t i) { remove_raw(slugs[i]); },
                c.statement ? LogTexts::Batch : LogTexts::Single);
  return uint64_t(slugs.size());
}

void CoreDB::remove_raw(std::string_view slug) {
  const uint64_t id = node_id_of(slug);
  auto it = nodes.find(id);
  if (it == nodes.end()) {
    remove_loose_end(id);
    return;
  }
  // A different slug with the same id names no stored node: nothing to remove.
  if (it->second.slug != slug) return;
  ensure_edges();  // before anything changes

  // The record stays in the store, so its text can be reported after the
  // maps change.
  std::string scratch;
  std::optional<std::string_view> old_text;
  // The name stays in the names map until the event below.
  const std::string_view old_collection = collection_of(it->second);
  if (indexes_.needs_removed_text(old_collection)) old_text = stored_text(id, scratch);

  NodeData nd = std::move(it->second);
  nodes.erase(it);
  release_dense(nd.dense);
  graph_.note_node(id, nd.dense);
  note_record(id, nd.dense);
  key_exceptions_.forget(id);
  payload_record_dropped(nd);

  bool last_member = false;
  if (nd.collection_hash != 0) {
    if (auto m = collection_member_ids.find(nd.collection_hash); m != collection_member_ids.end()) {
      m->second.erase(id);
      last_member = m->second.empty();
    }
  }

  edges().remove_node(id);
  // The node's vectors go for good.
  for (auto& [field, store] : vector_stores) {
    if (!store->get(id)) continue;
    store->remove(id);
    index_event(VectorRemoved{id, field});
  }
  index_event(NodeRemoved{id, old_text, old_collection});
  // The empty list stays; the name goes (no node holds its hash).
  if (last_member) collection_names_by_hash.erase(nd.collection_hash);
  reclaim_payloads();
}

void CoreDB::remove_loose_end(uint64_t id) {
  // A slug without a document can still be the end of edges (a link needs
  // no node): removing the slug takes them, as it takes a node's.
  EdgeStore& store = edges();
  if (!store.has_forward(id) && !store.has_reverse(id)) return;
  store.remove_node(id);
  loose_end_slugs.erase(id);
}

}  // namespace tolvane::core
