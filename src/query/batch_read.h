// Batched payload reads in bounded chunks: the stored records of many ids,
// read a chunk at a time (neighbouring records coalesced by the payload
// store) so that memory stays bounded however large the working set is.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"

namespace tolvane::inline query {

inline constexpr size_t kBatchReadChunk = 4096;

// Finds the record location of each of a run of ids, asked in the run's
// order. When the ids belong to the member list of the first one's
// collection and come mostly in its order (what a scan of the collection
// and the filters after it leave), each is found by walking the list
// alongside the run and read from the list's location column; an id the
// walk does not meet within a few places is placed by the list's lookup;
// an id outside the list is looked up in the node map.
class RecordLocator {
 public:
  RecordLocator(const CoreDB& db, std::span<const uint64_t> ids) : db_(db) {
    if (ids.size() < kFrom) return;
    const NodeData* first = db.node_data(ids.front());
    if (!first || first->collection_hash == 0) return;
    const uint64_t collection = first->collection_hash;
    const IdList* members = db.collection_members(collection);
    // The column costs a lookup per member to build: built for a run that
    // covers a good part of the list, used by any run while it is current.
    if (!members) return;
    if (auto column = member_locations(db, collection, ids.size() >= members->size() / 8)) {
      members_ = column->members;
      locs_ = column->locs;
    }
  }
  // Whether ids are found by place (no node-map lookups to prefetch).
  bool by_place() const { return members_ != nullptr; }

  std::optional<PayloadLoc> operator()(uint64_t id) {
    if (members_) {
      const IdList& m = *members_;
      const size_t end = std::min(cursor_ + kLook, m.place_count());
      for (size_t p = cursor_; p < end; ++p) {
        if (m.at_place(p) == id) return at(p);
      }
      if (auto p = m.place(id)) return at(*p);
    }
    return db_.payload_loc(id);
  }

 private:
  static constexpr size_t kFrom = 64;  // shorter runs look ids up directly
  static constexpr size_t kLook = 16;  // places walked before a lookup

  std::optional<PayloadLoc> at(size_t place) {
    cursor_ = place + 1;
    const PayloadLoc loc = locs_[place];
    if (loc.offset == MemberLocations::kNoRecord) return std::nullopt;
    return loc;
  }

  const CoreDB& db_;
  const IdList* members_ = nullptr;  // the list walked alongside; nullptr: none
  std::span<const PayloadLoc> locs_;  // its location column, by place
  size_t cursor_ = 0;
};

// Calls f(id, bytes) for every id in order; bytes is nullptr when the id has
// no readable record. The bytes are valid only during the call. Records are
// located by RecordLocator; those the store can show in place (memory, or
// inside the file's map) are not copied; the rest of each chunk is read
// with one read per run of neighbouring records, and shown inside the
// run's buffer.
template <class F>
void for_each_stored_record(const CoreDB& db, std::span<const uint64_t> ids, F&& f) {
  std::vector<std::optional<std::string_view>> views;
  std::vector<size_t> missing;  // positions in the chunk
  std::vector<PayloadLoc> missing_locs;
  std::vector<std::optional<std::string_view>> read_views;
  std::vector<std::string> buffers;
  std::vector<std::string> singles;  // records read alone when their run could not be read
  RecordLocator locate(db, ids);
  for (size_t at = 0; at < ids.size(); at += kBatchReadChunk) {
    auto chunk = ids.subspan(at, std::min(kBatchReadChunk, ids.size() - at));
    views.assign(chunk.size(), std::nullopt);
    missing.clear();
    missing_locs.clear();
    // The node-map lookups of a chunk overlap: each asks the memory for a
    // later one.
    constexpr size_t kAhead = 16;
    const bool lookups = !locate.by_place();
    for (size_t i = 0; lookups && i < std::min(kAhead, chunk.size()); ++i) {
      db.prefetch_node_data(chunk[i]);
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (lookups && i + kAhead < chunk.size()) db.prefetch_node_data(chunk[i + kAhead]);
      auto loc = locate(chunk[i]);
      if (!loc) continue;
      views[i] = loc->len == 0 ? std::optional<std::string_view>(std::string_view())
                               : db.payload_store().view(loc->offset, loc->len);
      if (views[i]) continue;
      missing.push_back(i);
      missing_locs.push_back(*loc);
    }
    if (!missing.empty()) {
      read_views.resize(missing.size());
      db.read_payload_runs(missing_locs, buffers, read_views);
      singles.clear();
      singles.reserve(missing.size());  // views into them must stay put
      for (size_t k = 0; k < missing.size(); ++k) {
        if (read_views[k]) {
          views[missing[k]] = read_views[k];
        } else if (auto text = db.payload_store().get_raw(missing_locs[k].offset,
                                                          missing_locs[k].len)) {
          views[missing[k]] = std::string_view(singles.emplace_back(std::move(*text)));
        }
      }
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      f(chunk[i], views[i] ? &*views[i] : static_cast<const std::string_view*>(nullptr));
    }
  }
}

}  // namespace tolvane::query
