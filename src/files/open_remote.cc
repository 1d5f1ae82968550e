// Opening a compacted image kept in S3-compatible object storage, read-only.
//
// Objects read, by name under the URL's prefix, each one listed in the
// manifest and checked against its listed size and CRC-32 by RemoteSync
// (engine/remote_sync.h), and, when the image records the checksums of its
// files (engine/image_checks.h), against those as a directory open checks
// them:
//   "manifest.json"        the list of the image's objects;
//   "snapshot.json"        the image (16-byte header, JSON body, the body's
//                          checksum in the header);
//   the nine topology sections, when the image keeps its nodes and edges in
//                          them: the six required ones must be listed;
//                          "edgemeta.bin" is empty only when unlisted;
//                          "spatial.bin" and "collections.bin" are empty
//                          when unlisted or missing from the store (the
//                          spatial records are derived from the documents,
//                          as the directory open does);
//   "gin.bin", "search.bin" when listed with more than their 12-byte header:
//                          read from the fetched bytes, nothing written; one
//                          missing from the store, or differing from what the
//                          image recorded, is rebuilt (the latter said on
//                          standard error);
//   "vectors_<field>.bin"  every one listed, when the image keeps its vectors
//                          in files: loaded into in-memory stores;
//   "payloads.bin"         never whole: read in 64 KiB blocks on demand
//                          through the block cache (engine/block_cache.h),
//                          which checks each ranged answer against the
//                          listed size and each block against the image's
//                          block checksums, fetched or taken from the
//                          cache directory.
//
// Order: the manifest, the snapshot, the block cache (its directory
// prepared), then every other whole object, all fetched and checked before
// anything is loaded; then the image's parts, the nodes of the topology
// sections (their edge sections, checksums compared as fetched, are checked
// and loaded when first used, as a directory open leaves them), the
// snapshot's edges beside them, the vector stores, and the indexes as the
// directory open leaves them: the image's b-trees and HNSW graphs kept,
// BM25 rebuilt, GIN and search from their images (rebuilt when an image is
// missing or does not hold every declared index), declared HNSW graphs
// without a stored one built.
//
// The database has no directory, log or lock. Writes that only change memory
// (edges, removals, schemas, indexes, vectors) act there and are lost at
// close; the payload store refuses every append with StorageFailure
// "tolvane: cannot write to remote payload store (read-only)", and every
// write path appends before it changes anything else, so such a write
// changes nothing. An inline image (nodes and payloads inside the snapshot)
// is loaded into an in-memory payload store, sealed the same way once loaded.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/loader.h"
#include "files/database_files.h"
#include "files/open_image.h"
#include "files/topology_image.h"
#include "engine/block_cache.h"
#include "engine/compaction_files.h"
#include "engine/image_checks.h"
#include "engine/index_images.h"
#include "engine/payload_remote.h"
#include "engine/remote_sync.h"
#include "engine/snapshot_header.h"
#include "files/image_files.h"
#include "storage/vecfile.h"
#include "storage/vecstore.h"

namespace tolvane::inline files {

namespace {

constexpr std::string_view kSnapshotObject = "snapshot.json";
constexpr std::string_view kPayloadObject = "payloads.bin";

// The in-memory payload store of an inline image: takes the image's records
// while it loads, then, sealed, refuses every append with the remote
// store's refusal; reads pass through.
class SealedPayloads final : public PayloadBackend {
 public:
  std::optional<std::string> read(uint64_t offset, uint32_t len) const override {
    return inner_.read(offset, len);
  }
  std::optional<std::string_view> view(uint64_t offset, uint32_t len) const override {
    return inner_.view(offset, len);
  }
  void prefetch(uint64_t offset, uint32_t len) const override { inner_.prefetch(offset, len); }
  uint64_t append(std::string_view record) override {
    if (sealed_) throw StorageFailure(std::string(kRemoteReadOnly));
    return inner_.append(record);
  }
  uint64_t append_batch(std::string_view records) override {
    if (sealed_) throw StorageFailure(std::string(kRemoteReadOnly));
    return inner_.append_batch(records);
  }
  uint64_t end() const override { return inner_.end(); }
  void seal() { sealed_ = true; }

 private:
  MemoryPayloads inner_;
  bool sealed_ = false;
};

Error not_listed(std::string_view name) {
  return Error::msg("fetching " + std::string(name) + ": not listed in the manifest");
}

// The fetched vector stores of an image with vector files: field -> store.
using FetchedVectors = std::vector<std::pair<std::string, std::unique_ptr<MemoryVectorStore>>>;

Error damaged_object(std::string_view name, const FileCheck& want, const std::optional<FileCheck>& got) {
  return Error::msg("fetching " + damaged_text(name, want, got));
}

Result<FetchedVectors> fetch_vector_files(RemoteSync& remote, const Manifest& manifest,
                                          const Snapshot& snap) {
  absl::flat_hash_map<std::string, uint64_t> image_sizes;
  if (snap.file_sizes) {
    for (const auto& [name, len] : *snap.file_sizes) image_sizes.insert_or_assign(name, len);
  }
  // The fields of hashed file names, as the image recorded them.
  absl::flat_hash_map<std::string, std::string> hashed;
  if (snap.vector_file_fields) {
    for (const auto& [name, field] : *snap.vector_file_fields) hashed.insert_or_assign(name, field);
  }
  FetchedVectors out;
  absl::flat_hash_set<std::string> listed;
  for (const ManifestSegment& seg : manifest.segments) {
    const std::string_view name = seg.name;
    if (!name.starts_with("vectors_") || !name.ends_with(".bin")) continue;
    if (!listed.insert(seg.name).second) continue;  // fetch_file reads the first listing
    if (!is_vector_file_name(name)) {
      return Error::msg("fetching " + seg.name + ": not the file name of a vector field");
    }
    auto field = vector_field_of_file_name(name, hashed);
    if (!field) {
      // A hashed name whose field the image does not give: a file the image
      // made cannot be read without it; any other is not part of the image.
      if (image_sizes.contains(seg.name)) {
        return Error::msg("fetching " + seg.name + ": the image does not name its field");
      }
      continue;
    }
    auto bytes = remote.fetch_file(name);
    if (!bytes.ok()) return Error::msg(bytes.error().text);
    std::string_view image = *bytes;
    if (auto it = image_sizes.find(seg.name); it != image_sizes.end()) {
      // Records appended after the image was made are not part of it.
      if (image.size() < it->second) {
        return Error::msg("fetching " + seg.name + ": " + std::to_string(image.size()) +
                          " bytes, shorter than the image made it (" +
                          std::to_string(it->second) + " bytes)");
      }
      image = image.substr(0, size_t(it->second));
    }
    if (const FileCheck* want = snap.checks ? snap.checks->find(seg.name) : nullptr) {
      const FileCheck got = check_of(image.substr(0, size_t(std::min<uint64_t>(image.size(), want->size))));
      if (got != *want) return damaged_object(seg.name, *want, got);
    }
    auto store = std::make_unique<MemoryVectorStore>();
    decode_vector_records(image,
                          [&](uint64_t id, std::vector<float> v) { store->put(id, std::move(v)); });
    out.emplace_back(std::move(*field), std::move(store));
  }
  // Every vector file the image made must be there; so must the vectors of
  // a declared vector index or a stored graph (an image of an older writer
  // names no files).
  auto require = [&](std::string_view field) -> Status {
    const std::string name = vector_file_name(field);
    if (!listed.contains(name)) return not_listed(name);
    return {};
  };
  if (snap.file_sizes) {
    for (const auto& [name, len] : *snap.file_sizes) {
      if (len > 0 && is_vector_file_name(name) && !listed.contains(name)) {
        return not_listed(name);
      }
    }
  } else {
    if (snap.schemas) {
      for (const TableSchema& t : *snap.schemas) {
        for (const std::string& f : t.indexes.vector) TV_TRY(require(f));
      }
    }
    if (snap.hnsw_indexes) {
      for (const SnapHnsw& h : *snap.hnsw_indexes) TV_TRY(require(h.field));
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<CoreDB>> open_remote(RemoteSync& remote, uint64_t cache_budget_bytes,
                                            std::optional<std::string> cache_dir) {
  // ---- 1. the manifest
  auto got = remote.get_manifest();
  if (!got.ok()) return Error::msg(got.error().text);
  if (!*got) return Error::msg("no manifest found on remote");
  const Manifest manifest = std::move(**got);

  // ---- 2. the snapshot
  auto snap_bytes = remote.fetch_file(kSnapshotObject);
  if (!snap_bytes.ok()) return Error::msg(snap_bytes.error().text);
  auto parsed = read_snapshot_bytes(*snap_bytes, kSnapshotObject);
  if (!parsed.ok()) {
    // A newer format is refused with its text alone, a damaged body with
    // "snapshot.json is damaged: ...".
    if (parsed.error().kind == ErrorKind::Json) {
      return Error::msg("parsing snapshot: " + parsed.error().text);
    }
    return Error::msg(parsed.error().text);
  }
  snap_bytes = std::string();
  Snapshot snap = std::move(*parsed);
  const std::optional<ImageChecks> checks = snap.checks;
  const bool topology = snap.topology_in_files;
  // Records located in "payloads.bin": the topology sections, or located nodes.
  const bool file_backed = topology || snap.is_disk_backed;

  // ---- 3. the block cache over "payloads.bin" (its directory prepared
  // before any other object is fetched)
  const ManifestSegment* payload_seg = manifest.find(kPayloadObject);
  if (file_backed && !payload_seg) return not_listed(kPayloadObject);

  std::unique_ptr<CoreDB> db = Loader::remote_db();
  PayloadStore& payloads = Loader::payloads(*db);
  SealedPayloads* inline_payloads = nullptr;
  if (!file_backed) {
    auto p = std::make_unique<SealedPayloads>();
    inline_payloads = p.get();
    payloads.set_backend(std::move(p));
  } else {
    const std::shared_ptr<S3Client> client = remote.client();
    const std::string key = remote.object_key(kPayloadObject);
    const uint64_t size = payload_seg->size;
    RangeFetcher fetch = [client, key, size](uint64_t offset, uint64_t len) {
      return client->get_range(key, offset, len, size);
    };
    std::optional<std::filesystem::path> dir;
    if (cache_dir) dir = std::filesystem::path(*cache_dir);
    auto cache = BlockCache::create(
        std::move(fetch), size, cache_dir ? cache_budget_bytes : 0, std::move(dir),
        remote_image_id(client->endpoint(), client->bucket(), key, manifest.generation, size,
                        payload_seg->crc32));
    if (!cache.ok()) return Error::msg(cache.error().text);
    if (checks && checks->payload) (*cache)->check_blocks(*checks->payload);
    payloads.set_backend(std::make_unique<RemotePayloads>(std::move(*cache)));
  }

  // ---- 4. every other whole object, fetched and checked before loading
  TopologyBlob blob;
  if (topology) {
    std::string* sections[9] = {&blob.nodes, &blob.adj_fwd, &blob.adj_rev,
                                &blob.idx,   &blob.slugs,   &blob.dict,
                                &blob.spatial, &blob.edgemeta, &blob.collections};
    for (int i = 0; i < 9; ++i) {
      const std::string_view name = topology::kSectionFiles[i];
      // The last three are empty when the image has none; the spatial
      // records and the member lists also when their object is missing.
      if (i >= 6 && !manifest.find(name)) continue;
      std::optional<std::string> bytes;
      if (topology_section_may_be_missing(name)) {
        auto got = remote.fetch_if_present(name);
        if (!got.ok()) return Error::msg(got.error().text);
        if (!*got) continue;
        bytes = std::move(*got);
      } else {
        auto got = remote.fetch_file(name);
        if (!got.ok()) return Error::msg(got.error().text);
        bytes = std::move(*got);
      }
      if (const FileCheck* want = checks ? checks->find(name) : nullptr) {
        const FileCheck got = check_of(*bytes);
        if (got != *want) return damaged_object(name, *want, got);
      }
      *sections[i] = std::move(*bytes);
    }
  }

  // Saved text indexes, read from the fetched bytes (an image of an inline
  // database is rebuilt from its nodes instead).
  std::optional<std::string> gin_image, search_image;
  if (file_backed) {
    std::pair<const char*, std::optional<std::string>*> images[2] = {
        {kGinImageFileName, &gin_image}, {kSearchImageFileName, &search_image}};
    for (auto& [name, slot] : images) {
      const ManifestSegment* seg = manifest.find(name);
      if (!seg || seg->size <= kIndexImageHeaderSize) continue;
      // Derived files: one that cannot be had as the image wrote it is
      // rebuilt from the documents.
      auto bytes = remote.fetch_if_present(name);
      const FileCheck* want = checks ? checks->find(name) : nullptr;
      std::string why;
      if (!bytes.ok()) {
        why = bytes.error().text;
      } else if (want) {
        std::optional<FileCheck> got;
        if (*bytes) got = check_of(**bytes);
        if (got != *want) why = "fetching " + damaged_text(name, *want, got);
      }
      if (!why.empty()) {
        std::fprintf(stderr, "tolvane: %s; its indexes were rebuilt from the documents\n", why.c_str());
        std::fflush(stderr);
        continue;
      }
      if (*bytes) *slot = std::move(**bytes);
    }
  }

  FetchedVectors vectors;
  if (snap.has_vector_files) {
    auto v = fetch_vector_files(remote, manifest, snap);
    if (!v.ok()) return v.error();
    vectors = std::move(*v);
  }

  // ---- 5. the image
  try {
    Loader::defer_upkeep(*db, true);
    std::vector<SnapEdge> loose_edges;
    if (topology) loose_edges = std::move(snap.edges);
    ImageLoad load = load_snapshot_parts(*db, std::move(snap), !topology);
    if (topology) {
      // The nodes now; the edges (their checksums compared as fetched) wait
      // in the fetched bytes for their first use, as a local open leaves them.
      auto image = std::make_unique<MappedTopology>();
      image->copies.reserve(9);
      std::string* sections[9] = {&blob.nodes, &blob.adj_fwd, &blob.adj_rev,
                                  &blob.idx,   &blob.slugs,   &blob.dict,
                                  &blob.spatial, &blob.edgemeta, &blob.collections};
      std::string_view* views[9] = {&image->bytes.nodes,   &image->bytes.adj_fwd,
                                    &image->bytes.adj_rev, &image->bytes.idx,
                                    &image->bytes.slugs,   &image->bytes.dict,
                                    &image->bytes.spatial, &image->bytes.edgemeta,
                                    &image->bytes.collections};
      for (int i = 0; i < 9; ++i) *views[i] = image->copies.emplace_back(std::move(*sections[i]));
      if (auto st = load_topology_nodes_only(*db, std::move(image), {}); !st.ok()) {
        return Error::msg("loading topology files: " + st.error().text);
      }
      if (!loose_edges.empty()) {
        // Linked after the image's own edges, which load first.
        try {
          Loader::ensure_edges(*db);
        } catch (const StorageFailure& e) {
          return Error::msg(std::string("loading topology files: ") + e.what());
        }
      }
    }
    load_snapshot_edges(*db, loose_edges);
    for (auto& [field, store] : vectors) Loader::vector_stores(*db).insert_or_assign(field, std::move(store));

    // ---- 6. the indexes
    Loader::flush_deferred_indexes(*db);
    db->indexes().find<SpatialKind>()->build(*db);
    if (file_backed) {
      install_or_rebuild_text_images(*db, gin_image ? &*gin_image : nullptr,
                                     search_image ? &*search_image : nullptr);
    } else {
      Loader::rebuild_declared(*db, IndexMethod::Gin);
      Loader::rebuild_declared(*db, IndexMethod::Search);
    }
    finish_image_load(*db, load);
    db->indexes().find<HnswKind>()->build_missing_declared(*db);
  } catch (const StorageFailure& e) {
    // A payload block that could not be fetched while an index was built.
    return Error::msg(e.what());
  }
  if (inline_payloads) inline_payloads->seal();
  return db;
}

}  // namespace tolvane::files
