// The snapshot image of a database (engine/snapshot.h): built from the
// current state, and put back into a freshly opened one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/hnsw_kind.h"
#include "engine/snapshot.h"
#include "util/result.h"

namespace tolvane::inline files {

// The image of the current state (file-backed when the payload store is a
// file: nodes and edges left to the topology files, the b-tree contents
// carried instead; else inline). `file_sizes` becomes the member of that
// name as given (the caller lists "payloads.bin" and each vector file with
// their compacted lengths; none: absent), and `checks` the checksums of
// the files the image was written with (none: absent). With
// `topology_holds_every_edge` (build_topology left none out) a file-backed
// image's "edges" list is known to be empty and no edge is looked at. The
// record borrows the live HNSW graphs: print it before the next write.
// Refuses an inline vector with a non-finite component, naming field and
// slug.
Result<Snapshot> build_snapshot(
    const CoreDB& db,
    std::optional<std::vector<std::pair<std::string, uint64_t>>> file_sizes = std::nullopt,
    std::optional<ImageChecks> checks = std::nullopt, bool topology_holds_every_edge = false);

// What loading an image leaves for the time when every node is in memory
// (finish_image_load): the HNSW graphs to build because their records
// could not be taken as stored, with the parameters to build them with.
struct ImageLoad {
  std::vector<std::pair<std::string, HnswParams>> hnsw_to_build;
  // B-trees loaded without their whole-double ids (collection hash, field).
  std::vector<std::pair<uint64_t, std::string>> btrees_to_build;
  // What the image recorded of "gin.bin" and "search.bin" (none: nothing).
  std::optional<FileCheck> gin_check;
  std::optional<FileCheck> search_check;
};

// Loads a parsed image: nodes (inline ones through the upsert, keeping
// each document's stored `_updated_unix`; located ones straight into the
// maps) and edges unless `with_nodes_and_edges` is false, then schemas,
// inline vectors, HNSW graphs (a version-1 record whose graph reads, with
// m in 2..kHnswMaxM and ef_construction in 1..kHnswMaxEfConstruction, is
// taken as stored; any other is left in the result to be built) and
// b-trees (an index with a key that does not read is left out, to be
// rebuilt; one without its whole-double ids is rebuilt in place by
// finish_image_load). Every per-record failure is dropped. The declared
// rebuilds wait for finish_image_load, which a caller runs once every node
// is in memory (a directory open: after the topology load and the replay).
ImageLoad load_snapshot_parts(CoreDB& db, Snapshot snap, bool with_nodes_and_edges);
// The image's record of the keyed lookups' exceptions, put back after its
// nodes (which leave every collection unread): each collection listed is
// covered from now on, its members' stored keys those listed (a listed slug
// that is not a member of the collection is passed over). Meant only for
// an image whose body was checked against its checksum.
void load_key_exceptions(CoreDB& db, std::vector<SnapKeyExceptions> image);
// The edges of a snapshot's "edges" list linked as given (metadata moved
// out). A file-backed image's list (edges with an end that is not a node)
// is loaded after its topology files; an inline image's with its nodes.
void load_snapshot_edges(CoreDB& db, std::vector<SnapEdge>& list);
// The declared rebuilds over the nodes in memory: the b-tree of every
// `range` field unless it exists with btree:field at version 1 (b-trees
// are kept current by every write, replayed ones included; `hash` lists
// are not rebuilt), every declared BM25 index, and the
// HNSW graphs the load could not take as stored (errors dropped). GIN,
// search and the other HNSW graphs are the caller's (saved images, or
// their declared rebuilds).
void finish_image_load(CoreDB& db, const ImageLoad& load);
// An image into an in-memory (or remote) database: load_snapshot_parts
// with nodes and edges under deferred index upkeep, then every declared
// index built over the loaded nodes.
void load_snapshot(CoreDB& db, Snapshot snap);

}  // namespace tolvane::files
