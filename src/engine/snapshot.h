// The body of "snapshot.json": the whole-database image an open starts from
// before it replays the log (the 16-byte header is snapshot_header.h).
//
// The body is one compact JSON object, `Snapshot`, with the records below.
// Members print in the order they are declared here; "payload" and "meta"
// print their keys sorted; u64 ids and hashes are exact over their whole
// range; floats print in their shortest round-trip form. The order of the
// elements of every list carries no meaning.
//
// Readers (both routes accept the same inputs, with the same messages):
// - the body is exactly one JSON object, only white space may follow;
// - members come in any order; an unknown member is skipped (its value must
//   still be well-formed JSON); a known member given twice is "duplicate
//   field `x`"; a missing required one is "missing field `x`";
// - null for an optional member reads as absent (a "payload" or "meta" of
//   null is no payload or no metadata); null for a member with a default
//   ("is_disk_backed", a SnapHnsw "version", "m", "ef_construction") is a
//   type error: the default applies only when the member is missing;
// - "gin_indexes" (any value) is accepted and dropped;
// - a record given as an array of its member values is refused;
// - a body "version" above 3 is refused with the newer-format text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/image_checks.h"
#include "geo/spatial_meta.h"
#include "schema/schema.h"
#include "storage/file.h"
#include "util/json.h"
#include "util/result.h"
#include "vector/hnsw.h"

namespace tolvane::inline engine {

struct SnapNode {
  std::string slug;
  std::optional<Json> payload;          // the document (inline images)
  std::optional<uint64_t> payload_offset;  // located nodes
  std::optional<uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<SpatialMeta> spatial_meta;
};

struct SnapEdge {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<Json> meta;  // as stored: an object, or any other JSON value
};

struct SnapVector {
  std::string slug;
  std::string field;
  std::vector<float> data;  // finite: the writer refuses anything else
};

struct SnapHnsw {
  std::string field;
  uint32_t version = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  // Written from `graph` when set (the writer borrows the live graph, no
  // copy), else from `graph_json`. A reader fills `graph_json` only: the
  // loader validates it with the graph's own reader and rebuilds what fails.
  const HnswGraph* graph = nullptr;
  Json graph_json;
};

struct SnapBtree {
  uint64_t collection_hash = 0;
  std::string field;
  // (key in its JSON form, node ids). Written in the order given (the
  // builder gives ascending key order); read in any order.
  std::vector<std::pair<Json, std::vector<uint64_t>>> entries;
  // The ids whose member is a double with a whole value (BTreeIndex::
  // whole_doubles), ascending. Absent in images of older writers, whose
  // indexes are built again at open.
  std::optional<std::vector<uint64_t>> whole_doubles;
};

// A member of a collection whose stored `_key` or `_id` is not the one its
// slug implies, with the values it stores (none: missing, or not a string).
struct SnapKeyNode {
  std::string slug;
  std::optional<std::string> key;
  std::optional<std::string> id;
};

// The keyed lookups' exceptions of one collection (core/key_exceptions.h):
// every member not listed stores the `_key` and `_id` its slug implies.
struct SnapKeyExceptions {
  std::string collection;
  std::vector<SnapKeyNode> nodes;
};

struct Snapshot {
  uint32_t version = 3;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  std::optional<std::vector<TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
  // Written after the members above: file name -> its length when the image
  // was made ("payloads.bin" and each vector file). Absent in images of
  // older writers. Written as an object with sorted keys; read back sorted by
  // name, a name given twice refused.
  std::optional<std::vector<std::pair<std::string, uint64_t>>> file_sizes;
  // Written after `file_sizes`, when present: the field of each vector file whose name
  // is the hashed form (a field name too long for a file name, or empty),
  // file name -> field. Read back sorted by name, a name given twice refused.
  std::optional<std::vector<std::pair<std::string, std::string>>> vector_file_fields;
  // Written after `vector_file_fields`, when present: the collections whose
  // keyed lookups the image gives (a collection not listed is read from its
  // documents on its first keyed lookup), as {"collection", "nodes":
  // [{"slug", "key", "id"}, ...]} records, "key" and "id" only when the
  // member stores a string. Absent in images of older writers.
  std::optional<std::vector<SnapKeyExceptions>> key_exceptions;
  // Written last: the checksums of the image's files (image_checks.h).
  // Absent in images of older writers, which are read without a check.
  // Written as {"files": {name: {"size", "crc32c"}, ...} (keys sorted),
  // "payload": {"size", "block_crc32c": [...]}, "log": {"folded_size",
  // "folded_crc32c", "generation"}}, each part only when present.
  std::optional<ImageChecks> checks;
};

// The compact JSON body. Fails (a Json error) only on what the readers could
// not take back: a vector component that is not finite (naming the field and
// the slug), a spatial summary that is not finite, an HNSW record with neither
// a graph nor a graph value, a file named twice in `file_sizes`.
Result<std::string> write_snapshot_body(const Snapshot& s);

// The body from bytes in memory (a mapped file, a fetched object), without
// its header. A body that does not read is a Json error in the record
// reader's words ("... at line L column C"); a body "version" above 3 is an Io
// error carrying newer_format_msg("snapshot", version, 3) alone.
Result<Snapshot> read_snapshot_body(std::string_view body);

// A whole "snapshot.json" (the header and the body, or a headerless body): a
// newer format (header or body "version" above 3) is refused with
// newer_format_msg (an Io error with the message alone); a body whose
// checksum differs from the one in its header, or one with "checks" under a
// header without a checksum, is refused with an Io error "<name> is
// damaged: ..."; a body that does not read is the Json error of
// read_snapshot_body. `name` names the file in the damage text.
Result<Snapshot> read_snapshot_bytes(std::string_view bytes, std::string_view name);

// The same for the file at `path`, read through a read-only map of the file
// (never whole in memory; a file that cannot be mapped is streamed). I/O
// errors name the file.
Result<Snapshot> read_snapshot_file(Env& env, const std::string& path);

// The 16-byte header and the body of an image to write: the header carries
// the body's CRC-32C, which is never 0 (a body whose CRC would be 0 gets a
// trailing space, which the readers allow).
std::string snapshot_file_bytes(std::string body);

}  // namespace tolvane::engine
