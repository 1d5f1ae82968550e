// Reclaiming the payload space of replaced and removed records in an
// in-memory database: the last step of a node write (see reclaim_payloads
// in core_db.h and PayloadReclaim). Each call moves a bounded number of
// records, walks a bounded stretch of the node map and frees a bounded
// number of dropped chunks, so that no write waits for the whole store.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/core_db.h"

namespace tolvane::inline core {

namespace {

// Per step: node map entries walked, record bytes copied, dropped chunks freed.
constexpr size_t kReclaimVisits = 2048;
constexpr uint64_t kReclaimBytes = uint64_t(64) << 10;
constexpr size_t kReleaseChunks = 2;

}  // namespace

void CoreDB::reclaim_payloads() {
  if (dir) return;
  auto* store = dynamic_cast<MemoryPayloads*>(&payloads.backend());
  PayloadReclaim& run = payload_reclaim_;
  if (!store) {
    run = PayloadReclaim();
    return;
  }
  store->release_step(kReleaseChunks);
  if (run.active && run.backend_changes != payloads.backend_changes()) run = PayloadReclaim();
  if (!run.active) {
    if (payload_dead_ <= kPayloadReclaimFloor) return;
    const uint64_t held = store->end() - store->begin();
    const uint64_t live = held > payload_dead_ ? held - payload_dead_ : 0;
    if (payload_dead_ <= live) return;
    run = PayloadReclaim();
    run.active = true;
    run.begin = store->begin();
    run.bound = store->end();
    run.dead_below = std::min(payload_dead_, run.bound - run.begin);
    run.backend_changes = payloads.backend_changes();
    store->seal();
  }

  // The walk, from where the last step left it while the map kept its entries.
  auto it = nodes.begin();
  if (run.resume && nodes.capacity() == run.capacity) {
    if (auto at = nodes.find(run.next_id);
        at != nodes.end() && static_cast<const void*>(&*at) == run.next_entry) {
      it = at;
    }
  }
  size_t visits = kReclaimVisits;
  uint64_t bytes = kReclaimBytes;
  for (; it != nodes.end() && visits > 0 && bytes > 0 && run.live_below() > 0; ++it, --visits) {
    NodeData& nd = it->second;
    if (nd.payload_offset >= run.bound || nd.payload_offset < run.begin || nd.payload_len == 0) continue;
    // The copy goes to a chunk after the bound: the bytes it is copied from stay.
    if (auto record = store->view(nd.payload_offset, nd.payload_len)) {
      nd.payload_offset = store->append(*record);
    }
    // A record the store cannot give back reads as none before and after.
    payload_dead_ += nd.payload_len;
    run.dead_below += nd.payload_len;
    bytes -= std::min<uint64_t>(bytes, nd.payload_len);
  }
  run.resume = it != nodes.end();
  if (run.resume) {
    run.next_id = it->first;
    run.next_entry = &*it;
    run.capacity = nodes.capacity();
  }
  if (run.live_below() > 0) return;

  // No node addresses a byte below the bound: they all go.
  store->drop_before(run.bound);
  const uint64_t dropped = run.bound - run.begin;
  payload_dead_ = payload_dead_ > dropped ? payload_dead_ - dropped : 0;
  payloads.note_records_moved();
  run = PayloadReclaim();
}

}  // namespace tolvane::core
