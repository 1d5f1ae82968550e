// Reclaiming the payload space of replaced and removed records in an
// in-memory database: the last step of a node write (see reclaim_payloads
// in core_db.h). Records are copied into a fresh memory store in node-map
// order and every node's location is rewritten; the old store is dropped.
#include <memory>
#include <utility>
#include <vector>

#include "core/core_db.h"

namespace tolvane::inline core {

void CoreDB::reclaim_payloads() {
  if (dir || payload_dead_ <= kPayloadReclaimFloor) return;
  const uint64_t end = payloads.backend().end();
  const uint64_t live = end > payload_dead_ ? end - payload_dead_ : 0;
  if (payload_dead_ <= live) return;
  auto* old = dynamic_cast<const MemoryPayloads*>(&payloads.backend());
  if (!old) return;

  // Copy first, rewrite the locations after: a record the old store cannot
  // give back (which would be a broken location) leaves everything as it was.
  auto fresh = std::make_unique<MemoryPayloads>();
  std::vector<uint64_t> offsets;
  offsets.reserve(nodes.size());
  for (const auto& [id, nd] : nodes) {
    auto bytes = old->view(nd.payload_offset, nd.payload_len);
    if (!bytes) return;
    offsets.push_back(fresh->append(*bytes));
  }
  size_t i = 0;
  for (auto& [id, nd] : nodes) nd.payload_offset = offsets[i++];
  payloads.set_backend(std::move(fresh));
  payload_dead_ = 0;
}

}  // namespace tolvane::core
