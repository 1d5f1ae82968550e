// EdgeStore: every edge of the database, held in memory. For each node its
// outgoing (forward) and incoming (reverse) edges in the order they were
// added, the name of every edge type, dense per-type attribute columns for
// numeric and boolean edge attributes, and a metadata store for the rest.
//
// An edge a -> b is stored twice: in forward[a] with other = b and in
// reverse[b] with other = a, with the same type and metadata id. Duplicates
// are allowed. Each list is an EdgeList: removing the edges between two
// nodes costs time in proportion to the edges removed (not to the degree of
// either node), and never reorders the edges that stay. The adjacency is
// never written to a file here.
//
// Metadata lives in a MetaStore: the in-memory list is here; the file form
// ("edge_meta.bin") plugs in through the same interface. Unlinking or
// removing an edge releases its metadata id: its column values are cleared,
// and the in-memory store drops the value and hands the id out again, so
// link and unlink cycles do not grow memory. The file form keeps its
// records (compaction rewrites the file).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "storage/edge_list.h"
#include "util/json.h"

namespace tolvane::inline storage {

// One typed edge attribute value.
struct ColVal {
  bool is_bool = false;
  double num = 0;
  bool flag = false;
  static ColVal Num(double d) { return {false, d, false}; }
  static ColVal Bool(bool b) { return {true, 0, b}; }
};

// Values of one attribute over the edges of one type, by metadata id; NaN
// marks a row without a value. A boolean column stores 1.0 and 0.0.
struct EdgeColumn {
  std::vector<double> values;
  bool is_bool = false;

  // The value at row i as JSON: a bool for a boolean column; an integer when
  // whole and below 2^53 in magnitude; else a float; none when absent or infinite.
  std::optional<Json> at(uint32_t i) const;
};

// Where edge metadata values live; ids are positions, from 0.
class MetaStore {
 public:
  virtual ~MetaStore() = default;
  // Stores a value; returns its id. A failed write throws StorageFailure.
  virtual int32_t store(const Json& value) = 0;
  virtual std::optional<Json> get(int32_t id) const = 0;
  // Brings a file map up to date; nothing for the in-memory form.
  virtual void remap() {}
  // No edge refers to the id any more: a store may drop the value and hand
  // the id out again. Nothing for the file form.
  virtual void release(int32_t id) { (void)id; }
  // When the stores from now on give the ids n, n + 1, ... in turn: n.
  virtual std::optional<int32_t> sequential_from() const { return std::nullopt; }
};

// Values by id; released ids are reused (last released first), so the list
// never holds more entries than the most edges with metadata at one time.
class MemoryMetaStore final : public MetaStore {
 public:
  int32_t store(const Json& value) override;
  std::optional<Json> get(int32_t id) const override;
  void release(int32_t id) override;
  std::optional<int32_t> sequential_from() const override {
    if (!free_.empty()) return std::nullopt;
    return int32_t(values_.size());
  }

  // Ids held, released ones included, and those of them free for reuse.
  size_t slots() const { return values_.size(); }
  size_t free_slots() const { return free_.size(); }

 private:
  std::vector<Json> values_;
  std::vector<int32_t> free_;
};

// One edge of a bulk load (EdgeStore::add_bulk): its ends as positions in
// the id list given with it, its type and its metadata id (-1: none).
struct BulkEdge {
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t type = 0;
  int32_t meta_id = -1;
};

class EdgeStore {
 public:
  // An empty store with in-memory metadata.
  EdgeStore();
  explicit EdgeStore(std::unique_ptr<MetaStore> meta);
  EdgeStore(EdgeStore&&) = default;
  EdgeStore& operator=(EdgeStore&&) = default;

  void link(uint64_t from, uint64_t to, uint64_t type, std::string_view name);
  void link_meta(uint64_t from, uint64_t to, uint64_t type, std::string_view name,
                 const Json& meta);
  // Attributes go to the type's columns; the metadata (or null) gets a record.
  void link_with_attrs(uint64_t from, uint64_t to, uint64_t type, std::string_view name,
                       const std::vector<std::pair<std::string, ColVal>>& attrs,
                       const Json* meta);
  // Many edges at once, as link calls in the same order would add them,
  // in time linear in their number and with one allocation per list: the
  // ends are positions in `ids` (each below its size); `types` names every
  // type the edges use; a metadata id must come from store_attrs_meta.
  // Nodes that have edges already get the new ones after them.
  void add_bulk(std::span<const uint64_t> ids, std::span<const BulkEdge> list,
                std::span<const std::pair<uint64_t, std::string_view>> types);
  // An edge whose metadata is stored already (store_attrs_meta, store_meta).
  void link_stored_meta(uint64_t from, uint64_t to, uint64_t type, std::string_view name,
                        int32_t meta_id);
  // The record and typed attribute values of one edge's metadata, as
  // link_with_attrs stores them, without the edge: its metadata id.
  int32_t store_attrs_meta(uint64_t type, const std::vector<std::pair<std::string, ColVal>>& attrs,
                           const Json* meta);
  // Removes every edge from -> to of that type, in both directions; returns
  // how many there were.
  uint64_t unlink(uint64_t from, uint64_t to, uint64_t type);
  // Removes every edge from or to the node; returns (neighbour, outgoing) per
  // removed edge, outgoing ones first.
  std::vector<std::pair<uint64_t, bool>> remove_node(uint64_t id);

  int32_t store_meta(const Json& value) { return meta_->store(value); }
  void remap_meta() { meta_->remap(); }
  std::optional<Json> edge_meta(const Edge& e) const;

  // Adjacency views in the order the edges were added, valid until the next
  // write; empty when the node has none.
  EdgeRange forward(uint64_t id) const;
  EdgeRange reverse(uint64_t id) const;
  bool has_forward(uint64_t id) const { return forward_.contains(id); }
  bool has_reverse(uint64_t id) const { return reverse_.contains(id); }
  const absl::flat_hash_map<uint64_t, EdgeList>& forward_map() const { return forward_; }
  // The ids of the nodes with outgoing edges, ascending: for writers whose
  // output must not follow the map's hash order (which differs by process).
  std::vector<uint64_t> forward_ids_ascending() const;
  const absl::flat_hash_map<uint64_t, EdgeList>& reverse_map() const { return reverse_; }

  // Name of an edge type; nullptr when never linked.
  const std::string* type_name(uint64_t type) const;
  const absl::flat_hash_map<uint64_t, std::string>& type_names() const { return type_names_; }

  const EdgeColumn* edge_column(uint64_t type, std::string_view name) const;
  // Every column of the type, by attribute name ascending.
  std::vector<std::pair<std::string_view, const EdgeColumn*>> columns_for_type(uint64_t type) const;
  // The edge's typed attributes, by name ascending.
  std::vector<std::pair<std::string, Json>> edge_cols(const Edge& e) const;

  // Number of stored edges, duplicates included.
  uint64_t edge_count() const { return edge_count_; }

  MetaStore& meta() { return *meta_; }
  const MetaStore& meta() const { return *meta_; }

  // The nodes whose lists changed since the last take_changes, for a
  // reader that keeps its own copy of the adjacency (CoreDB's DenseGraph).
  // Off until watch_changes; every write then notes the ids whose lists it
  // changed (both ends of an edge), and past `limit` ids, or after a bulk
  // load, the log stops growing and reports overflow: the reader copies
  // everything again. The log is the readers' bookkeeping, not the store's
  // content: a reader holding the store read-only may start and take it.
  struct ChangeLog {
    std::vector<uint64_t> ids;
    bool overflow = false;
  };
  void watch_changes(size_t limit) const {
    changes_ = ChangeLog{};
    change_limit_ = limit;
  }
  bool watching_changes() const { return change_limit_ != 0; }
  ChangeLog take_changes() const { return std::exchange(changes_, ChangeLog{}); }

 private:
  void note_change(uint64_t id) {
    if (change_limit_ == 0 || changes_.overflow) return;
    if (changes_.ids.size() >= change_limit_) {
      changes_.overflow = true;
      changes_.ids = {};
      return;
    }
    changes_.ids.push_back(id);
  }

  friend struct EdgeStoreTestAccess;

  void add(uint64_t from, uint64_t to, uint64_t type, int32_t meta_id);
  // An edge is gone: its column values are cleared and its metadata id released.
  void release_meta(const Edge& e);
  // Records the type's name (a later name replaces an earlier one).
  void name_type(uint64_t type, std::string_view name);
  EdgeColumn& column(uint64_t type, std::string_view name, bool is_bool);

  std::unique_ptr<MetaStore> meta_;
  absl::flat_hash_map<uint64_t, EdgeList> forward_;
  absl::flat_hash_map<uint64_t, EdgeList> reverse_;
  absl::flat_hash_map<uint64_t, std::string> type_names_;
  // type -> columns sorted by attribute name
  absl::flat_hash_map<uint64_t, std::vector<std::pair<std::string, EdgeColumn>>> columns_;
  uint64_t edge_count_ = 0;
  mutable ChangeLog changes_;
  mutable size_t change_limit_ = 0;  // 0: not watching
};

}  // namespace tolvane::storage
