// The topology files: a compact, read-oriented image of the
// graph in nine sections (layout in storage/topology_format.h). `build`
// turns nodes (sorted by node id) and edges into the nine buffers; the
// readers (`TopologyView` and the section readers below) never read outside
// a section: damaged structure yields none, an empty list, or a refused
// section, never an out-of-bounds read or a reservation the bytes cannot
// back.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "geo/spatial_meta.h"
#include "storage/topology_format.h"
#include "util/result.h"

namespace tolvane::inline storage::topology {

// ---- input of build ---------------------------------------------------------

struct TopoNode {
  uint64_t id = 0;
  std::string slug;
  std::string collection;  // empty: none
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  std::optional<SpatialMeta> spatial;
};

// A node as build reads it, its texts and spatial record borrowed from
// wherever the caller keeps them.
struct TopoNodeRef {
  uint64_t id = 0;
  std::string_view slug;
  std::string_view collection;  // empty: none
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  const SpatialMeta* spatial = nullptr;  // none: no spatial record
};

struct TopoEdge {
  uint64_t src = 0;
  uint64_t dst = 0;
  std::string edge_type;
  std::optional<std::string> meta;  // metadata JSON text, stored as given
};

// The nine section buffers, in kSectionFiles order.
struct TopologyBlob {
  std::string nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections;

  // (file name, bytes) of each section, in kSectionFiles order.
  std::vector<std::pair<const char*, const std::string*>> sections() const;
};

// The nine sections as byte views, in kSectionFiles order (over a
// TopologyBlob, or over read-only maps of the files).
struct TopologyBytes {
  std::string_view nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections;

  static TopologyBytes of(const TopologyBlob& b) {
    return {b.nodes, b.adj_fwd, b.adj_rev, b.idx,        b.slugs,
            b.dict,  b.spatial, b.edgemeta, b.collections};
  }
};

// One adjacency entry.
struct EdgeRec {
  uint64_t neighbour = 0;  // node index
  uint32_t edge_type = 0;  // id in dict's edge-type table
  int32_t meta_id = -1;    // blob index in edgemeta.bin, -1 for none
  friend bool operator==(const EdgeRec&, const EdgeRec&) = default;
};

// One decoded node record.
struct NodeRecord {
  uint64_t id = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  int32_t collection_id = -1;
  int32_t spatial_index = -1;
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// Names to dense 32-bit ids by first appearance.
struct Interner {
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, uint32_t> ids;
  uint32_t intern(std::string_view name);
};

// ---- writing ----------------------------------------------------------------

// The nine sections. Edges with an endpoint outside `nodes` are left out
// altogether (type not interned, metadata not stored). A collection or
// edge-type name longer than 65535 bytes is refused with the error of
// check_dictionary_name, never cut (the write paths refuse such names before
// they are logged, so compaction does not meet one).
Result<TopologyBlob> build(std::span<const TopoNodeRef> nodes, const std::vector<TopoEdge>& edges);
// The same over nodes that own their texts.
Result<TopologyBlob> build(const std::vector<TopoNode>& nodes, const std::vector<TopoEdge>& edges);

// Edges whose ends are resolved already: `src` and `dst` are places in the
// node list, `type` an entry of `type_names` (numbered by first appearance
// in edge order, each name checked with check_dictionary_name) and `meta`
// one of `metas` (-1: none; numbered in edge order).
struct TopoEdgeAt {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t type = 0;
  int32_t meta = -1;
};
struct ResolvedEdges {
  std::vector<TopoEdgeAt> edges;
  std::vector<std::string> type_names;
  std::vector<std::string> metas;
};
// The nine sections over resolved edges: the bytes build(nodes, edges)
// writes for the edges they resolve from.
Result<TopologyBlob> build(std::span<const TopoNodeRef> nodes, const ResolvedEdges& edges);

// Where a builder given one puts its sections instead of holding them: one
// after another in kSectionFiles order, each as begin(k), its bytes in any
// number of append calls, end(). The bytes are those of the built section.
class SectionSink {
 public:
  virtual ~SectionSink() = default;
  virtual Status begin(size_t section) = 0;
  virtual Status append(std::string_view bytes) = 0;
  virtual Status end() = 0;
};

// The same, given the nodes one at a time in node order (each one's texts
// and spatial record read only while it is added): for callers whose nodes
// are not in one list already.
class TopologyBuilder {
 public:
  // For `n` nodes. With a sink the sections go there and are never held
  // whole: nodes.bin while the nodes are added (begun with the first), the
  // others from finish; the large ones (nodes, adjacency, idx) pass through
  // a small buffer. A sink's error stops the builder and is returned.
  explicit TopologyBuilder(uint64_t n, SectionSink* sink = nullptr);
  // The next node; refuses a collection name that is too long (as build
  // does) and a node past the n announced.
  Status add(const TopoNodeRef& node);
  // The sections, once all n nodes are added (with a sink: every section
  // of the result is empty, its bytes having gone to the sink).
  Result<TopologyBlob> finish(const ResolvedEdges& edges);

  // Bytes a sink is given at a time while a large section streams.
  static constexpr size_t kStreamBytes = size_t(64) << 10;

 private:
  void put_pair(uint64_t at, uint64_t id, uint64_t index);
  // The staged bytes to the sink once they reach kStreamBytes (all of them
  // when `all`).
  Status drain(bool all);
  Status stream_idx();
  Status stream_whole(size_t section, const std::string& bytes);

  TopologyBlob blob_;
  SectionSink* sink_ = nullptr;
  std::string stage_;         // bytes on their way to the sink
  std::vector<uint64_t> ids_;  // with a sink: the node ids, in node order
  uint64_t n_ = 0;
  uint64_t added_ = 0;
  Interner collections_;
  std::vector<int32_t> coll_of_;
  std::optional<std::string> last_collection_;  // the name of last_coll_
  int32_t last_coll_ = -1;
  uint64_t spatial_records_ = 0;
  bool sorted_ = true;  // the ids so far ascend
  uint64_t last_id_ = 0;
};

// One (neighbour index, edge type id, meta id) list per node -> adjacency section.
std::string serialize_csr(std::string_view magic8, const std::vector<std::vector<EdgeRec>>& lists);
// One node's block from its list sorted by neighbour index.
std::string encode_block(std::span<const EdgeRec> sorted);
// Appends ceil(k/4) control bytes to `control` and the data bytes to `data`.
void svb_encode(const std::vector<uint64_t>& values, std::string& control, std::string& data);
// Decodes `count` values; returns the data bytes used, none when the control
// or data bytes run out.
std::optional<size_t> svb_decode(std::string_view control, std::string_view data, size_t count,
                                 std::vector<uint64_t>& out);

// ---- reading ------------------------------------------------------------------

// The names of a dict table at `pos` (u32 count, u16 length + bytes each;
// invalid UTF-8 replaced by U+FFFD) and the position after it; none when the
// table runs past the section.
std::optional<std::pair<std::vector<std::string>, size_t>> read_string_table(std::string_view section,
                                                                             size_t pos);
// The slug of a node, borrowed from the slugs section; none for an index at
// or beyond node_count, offsets outside the section, or invalid UTF-8.
std::optional<std::string_view> slug_in(std::string_view slugs, uint64_t node_count,
                                        uint64_t index);

// Blob tables (slugs, edgemeta, collections): the count c when the c + 1
// offsets fit in the section, and blob k when its offsets are in order and
// inside the section.
std::optional<uint64_t> blob_count(std::string_view section);
std::optional<std::string_view> blob_at(std::string_view section, uint64_t k);
// A member list blob of collections.bin: ascending node indexes.
std::optional<std::vector<uint64_t>> decode_member_list(std::string_view blob);

// spatial.bin: the record count (clamped to the records present) and record k.
uint64_t spatial_count(std::string_view section);
std::optional<SpatialMeta> spatial_at(std::string_view section, uint64_t k);

// Borrowed read view of the sections the loader validates. The sections must
// outlive the view.
class TopologyView {
 public:
  // Checks the headers of nodes, adj_fwd, adj_rev, idx, slugs and dict in
  // this order (first failure returned, texts of check_header), reads the two
  // dict tables, and refuses a nodes section whose count exceeds its records
  // or a dict whose tables run past its end ("topology: ... damaged").
  static Result<TopologyView> from_slices(std::string_view nodes, std::string_view adj_fwd,
                                          std::string_view adj_rev, std::string_view idx,
                                          std::string_view slugs, std::string_view dict);
  // The same over the node sections only (headers of nodes, slugs and dict
  // in this order): the adjacency sections of the result are empty.
  static Result<TopologyView> of_node_sections(std::string_view nodes, std::string_view slugs,
                                               std::string_view dict);

  // None for an index at or beyond the node count. Versions 0 and 1: the id
  // is the SeaHash of the node's slug (0 when the slug is not readable).
  std::optional<NodeRecord> node_record(uint64_t index) const;
  // Entries of one adjacency block; empty for an index at or beyond
  // node_count and for a damaged block (offsets out of order or outside the
  // section, a block that runs out, a neighbour at or beyond node_count).
  static std::vector<EdgeRec> edges_of(std::string_view adj, uint64_t index, uint64_t node_count);
  // The same, telling damage apart: none for a damaged block (a node
  // without edges gives an empty list).
  static std::optional<std::vector<EdgeRec>> checked_edges_of(std::string_view adj, uint64_t index,
                                                              uint64_t node_count);
  // The same, appending the block's entries to `out` (bulk loads decode
  // every block into one list); false for a damaged block, `out` as it
  // was. `scratch` is working space, reused from call to call.
  static bool append_checked_edges(std::string_view adj, uint64_t index, uint64_t node_count,
                                   std::vector<EdgeRec>& out, std::vector<uint64_t>& scratch);
  // The number of a block's entries that carry a metadata id, its layout
  // checked as append_checked_edges checks it but its neighbours not
  // decoded; none for a damaged block.
  static std::optional<uint64_t> count_block_metas(std::string_view adj, uint64_t index,
                                                   uint64_t node_count);
  std::vector<EdgeRec> out_edges(uint64_t index) const { return edges_of(adj_fwd, index, node_count); }
  std::vector<EdgeRec> in_edges(uint64_t index) const { return edges_of(adj_rev, index, node_count); }
  std::optional<std::string_view> slug(uint64_t index) const { return slug_in(slugs, node_count, index); }
  // Binary search of idx.bin: the node index of a node id (the first of equal ids).
  std::optional<uint64_t> find_index(uint64_t node_id) const;

  std::string_view nodes, adj_fwd, adj_rev, idx, slugs;
  std::vector<std::string> collection_names;
  std::vector<std::string> edge_type_names;
  uint64_t node_count = 0;
  uint32_t nodes_version = 0;
};

}  // namespace tolvane::storage::topology

namespace tolvane::inline storage {
using topology::EdgeRec;
using topology::TopoEdge;
using topology::TopologyBlob;
using topology::TopologyBytes;
using topology::TopologyView;
using topology::TopoNode;
using topology::TopoNodeRef;
}  // namespace tolvane::storage
