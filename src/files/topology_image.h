// The topology files of a directory database (storage/topology.h): the nine
// sections built from the node map and the edge store, and put back into a
// freshly opened database, its edges either at once or left in their
// files until first used (CoreDB::ensure_edges).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "storage/topology.h"
#include "util/result.h"

namespace tolvane::inline files {

// The type name an image writes for an edge type: its recorded name, or
// (only damaged data lacks one) the id as 16 lower-case hex digits.
std::string edge_type_image_name(const CoreDB& db, uint64_t type_id);
// The metadata an image carries for an edge: a stored value that is not
// an object as it is; for an object, edge_all_attrs (its members and typed
// attributes); a null record without attributes as null; none without
// metadata. link_meta_raw of its text re-creates the edge's metadata.
std::optional<Json> edge_image_meta(const CoreDB& db, const Edge& e);

// The image of a directory database is "snapshot.json" (engine/snapshot.h)
// and, when its payloads live in "payloads.bin", the nine topology files.
// A compaction builds the new files from the current state under temporary
// names, which nothing here renames:
//   1. build_topology(db, &new_places): the nine sections, the nodes
//      pointing at their records in the new payload file;
//   2. build_snapshot(db, file_sizes, checks) (files/snapshot_image.h): the
//      file-backed record to print with write_snapshot_body behind its
//      header (snapshot_file_bytes);
// and writes each buffer itself (to "<name>.tmp" in its commit protocol).
// write_topology_files is the plain form: every section replaced at once
// with write_atomic, the nodes at their current locations.
//
// A node's record in the payload file a compaction writes, and the node's
// entry in the node map when the place was taken from it.
struct NewRecordPlace {
  uint64_t id = 0;
  PayloadLoc loc;
  NodeData* node = nullptr;
};

// The nine sections of the current state, each node at its place in
// `new_places` when given (sorted by id; every node must be listed there:
// one that is not is an error naming it; places of ids that are not nodes
// are passed over; when every place names its node's entry and there is
// one place per node, the places are the nodes), else at its current
// location. Edges whose source or target is not a node are left out (the
// snapshot's "edges" list carries them; their number goes to
// `edges_left_out` when given); edge metadata is the image form of
// edge_image_meta. Changes nothing. With a sink the sections go there as
// they are built (topology::TopologyBuilder) and those of the result are
// empty.
Result<TopologyBlob> build_topology(const CoreDB& db,
                                    const std::vector<NewRecordPlace>* new_places = nullptr,
                                    uint64_t* edges_left_out = nullptr,
                                    topology::SectionSink* sink = nullptr);
// build_topology() written over the nine files of `dir`, in file order,
// each with write_atomic; the first error is returned and the later files
// stay as they were. Changes nothing in memory.
Status write_topology_files(const CoreDB& db, const std::string& dir);

// Puts the nodes, collection member lists and edges of the sections into
// the maps (meant for a freshly opened database; nothing is logged and no
// index is told). Every section is checked before anything changes, and
// damage refuses the whole load with an I/O error naming the file: a bad
// header, a node without slug or record, a slug given twice, a payload
// range beyond the payload store's end, a collection id outside
// "dict.bin", a damaged adjacency block, an edge whose target, type or
// metadata id lies outside its section, metadata ids without a readable
// "edgemeta.bin", a metadata entry that is not JSON. A missing or damaged
// "spatial.bin" (short, a record not finite or outside +-90/+-180, an
// index beyond its records) is derived again from the payloads.
Status load_topology_blob(CoreDB& db, const TopologyBlob& blob);
// Reads the nine files of `dir` and loads them (load_topology_blob). A
// missing "nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin",
// "slugs.bin" or "dict.bin" is the read error; a missing "spatial.bin",
// "edgemeta.bin" or "collections.bin" counts as empty.
Status load_topology_files(CoreDB& db, const std::string& dir);
// The same over byte views. Nodes go straight into the maps; the edges
// into the edge store in one bulk step (EdgeStore::add_bulk), each list
// built at its exact size. (A directory open loads the nodes only and
// leaves the edges to ensure_edges.)
Status load_topology_bytes(CoreDB& db, const TopologyBytes& blob);
// Loads the nodes of an image's topology sections and leaves its edges
// pending (CoreDB::ensure_edges), their sections' checksums to be compared
// against `checks` first; installs the handlers that read them
// (FileHandlers::load_edges, build_graph).
Status load_topology_nodes_only(CoreDB& db, std::unique_ptr<MappedTopology> image,
                                std::vector<PendingEdges::Check> checks);

}  // namespace tolvane::files
