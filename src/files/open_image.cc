// The image half of opening a directory database: everything between the
// lock (and the repair of an unfinished compaction) and the log replay.
//
// Files read: "snapshot.json" (16-byte header and JSON body), the nine
// topology files, "payloads.bin", "vectors_<field>.bin". Order:
//   1. read and check everything that can refuse the open: the snapshot
//      (a newer format, a body that does not match the checksum in its
//      header, or one that does not parse: "parsing snapshot: ..."), the
//      topology files, the lengths the image's "file_sizes" member gives (a
//      file shorter than its image is refused), the listing of the
//      directory for its vector files. An image that records the checksums
//      of its files (engine/image_checks.h) has each topology file (the
//      edge sections later, see 3) and the compacted part of each vector
//      file checked against them: a file
//      that differs refuses the open, naming it ("spatial.bin" and
//      "collections.bin" may be missing: the first is derived again from
//      the documents, the second is not read). Topology files without a
//      snapshot are refused: the snapshot holds the schemas and indexes.
//      "wal.log" is read against the log the image records
//      (engine/image_log.h): a log of another image is refused.
//      Nothing has changed yet.
//   2. open the edge store and the payload store over the image: an inline
//      image, like no image, refills an emptied "payloads.bin"; otherwise
//      the file is read over the image's length, each 64 KiB block checked
//      against the image's checksum when a read first reaches it;
//   3. load: the snapshot's parts, then the nodes of the topology files,
//      which check the node sections before anything changes (damage
//      refuses the open), then the snapshot's "edges" beside them (edges
//      with an end that is not a node, which the topology files cannot
//      hold). The edge sections ("adj_fwd.bin", "adj_rev.bin", "idx.bin",
//      "edgemeta.bin") stay mapped, their checksums and structure checked
//      when the edges are first used (CoreDB::ensure_edges), or here when
//      the snapshot's "edges" must go after them;
//   4. cut "payloads.bin" and the vector files back to what the image
//      holds (records appended after the compaction are replayed again
//      from the log), empty the vector files the image does not list;
//   5. open the vector files the image names;
//   6. rewrite an oversized snapshot (more than 500 MiB) as topology files
//      and a small file-backed snapshot.
// The declared rebuilds of the image wait until the replay is done.
#include "files/open_image.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>

#include "core/loader.h"
#include "engine/compaction_files.h"
#include "engine/image_checks.h"
#include "engine/image_log.h"
#include "engine/index_images.h"
#include "engine/snapshot_header.h"
#include "engine/synced_file.h"
#include "files/image_files.h"
#include "files/topology_image.h"
#include "storage/disk_stores.h"
#include "storage/field_table.h"
#include "storage/payload_file.h"

namespace tolvane::inline files {

namespace {

// A snapshot larger than this is rewritten at open as topology files and a
// small file-backed snapshot.
constexpr uint64_t kOversizedSnapshotBytes = 524288000;

Status cut_file(Env& env, const std::string& path, uint64_t len) {
  auto f = env.open(path, O_RDWR | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  if (auto st = env.truncate(*f, len); !st.ok()) return file_error("truncating", path, st.error());
  return {};
}

Status sync_file(Env& env, const std::string& path) {
  auto f = env.open(path, O_RDWR | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  if (auto st = env.sync_all(*f); !st.ok()) return file_error("syncing", path, st.error());
  return {};
}

std::string shorter_than_image(const std::string& path, uint64_t have, uint64_t want) {
  return path + " is shorter (" + std::to_string(have) + " bytes) than the image made it (" +
         std::to_string(want) + " bytes); nothing was changed";
}

// A saved index image, when it reads and matches what the image recorded of
// it; otherwise none (its indexes are rebuilt), said on standard error when
// the image recorded it.
std::optional<std::string> read_checked_image(Env& env, const std::string& path,
                                              const std::optional<FileCheck>& want) {
  auto bytes = read_whole_file(env, path);
  std::optional<FileCheck> got;
  if (bytes.ok()) got = check_of(*bytes);
  if (want && got != *want) {
    std::fprintf(stderr, "tolvane: %s; its indexes were rebuilt from the documents\n",
                 damaged_text(path, *want, got).c_str());
    std::fflush(stderr);
    return std::nullopt;
  }
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// Whether the topology section at this place of topology::kSectionFiles
// belongs to the edges: "adj_fwd.bin", "adj_rev.bin", "idx.bin",
// "edgemeta.bin".
bool is_edge_section(int i) { return (i >= 1 && i <= 3) || i == 7; }

Error damaged(const std::string& path, const FileCheck& want, const std::optional<FileCheck>& found) {
  return Error::io(damaged_text(path, want, found) + "; nothing was changed");
}


}  // namespace

Status open_image(CoreDB& db, ImageLoad& load, LogPlan& log) {
  const std::shared_ptr<Env>& env = Loader::env(db);
  PayloadStore& payloads = Loader::payloads(db);
  const std::string path = Loader::dir(db)->string();
  const std::string snap_path = path_join(path, kSnapshotFileName);
  const std::string payload_path = path_join(path, kPayloadFileName);

  // 1. Everything that can refuse, read before anything changes.
  std::optional<Snapshot> snap;
  bool oversized = false;
  uint64_t snapshot_size = 0;
  if (env->exists(snap_path)) {
    if (auto len = env->file_size(snap_path); len.ok()) {
      snapshot_size = *len;
      oversized = *len > kOversizedSnapshotBytes;
    }
    auto s = read_snapshot_file(*env, snap_path);
    if (!s.ok()) {
      if (s.error().kind == ErrorKind::Json) {
        return Error::io("parsing snapshot: " + s.error().text);
      }
      return s.error();
    }
    snap = std::move(*s);
  } else {
    for (const char* name : topology::kSectionFiles) {
      if (env->exists(path_join(path, name))) {
        return Error::io("cannot open " + path + ": it holds " + name +
                         " of a compacted image but no snapshot.json, which holds the image's "
                         "schemas and indexes; nothing was changed");
      }
    }
  }
  std::optional<ImageChecks> checks;
  if (snap) checks = snap->checks;
  // The log belongs to this image, or the open is refused here.
  std::optional<LogCheck> folded;
  if (checks) folded = checks->log;
  {
    auto plan = plan_log(*env, path, path_join(path, kWalFileName), folded);
    if (!plan.ok()) return plan.error();
    log = *plan;
  }
  const bool topology = snap && snap->topology_in_files;
  // Topology files locate records in "payloads.bin" whatever the flags say.
  const bool keep_payloads = (snap && snap->is_disk_backed) || topology;
  const bool vector_files = snap && snap->has_vector_files;

  absl::flat_hash_map<std::string, uint64_t> sizes;
  const bool have_sizes = snap && snap->file_sizes;
  if (have_sizes) {
    for (const auto& [name, len] : *snap->file_sizes) sizes.insert_or_assign(name, len);
  }

  uint64_t payload_len = 0;  // the image's part of "payloads.bin"
  if (keep_payloads) {
    uint64_t actual = 0;
    if (env->exists(payload_path)) {
      auto len = env->file_size(payload_path);
      if (!len.ok()) return len.error();
      actual = *len;
    }
    payload_len = actual;
    if (auto it = sizes.find(kPayloadFileName); it != sizes.end()) {
      if (actual < it->second) return Error::io(shorter_than_image(payload_path, actual, it->second));
      payload_len = it->second;
    }
    if (checks && checks->payload && actual < checks->payload->size) {
      return Error::io(shorter_than_image(payload_path, actual, checks->payload->size));
    }
  }

  std::unique_ptr<MappedTopology> blob;
  std::vector<PendingEdges::Check> edge_checks;
  if (topology) {
    auto b = map_topology_sections(*env, path);
    if (!b.ok()) return b.error();
    blob = std::move(*b);
    if (checks) {
      const std::string_view* views[9] = {
          &blob->bytes.nodes,   &blob->bytes.adj_fwd, &blob->bytes.adj_rev,
          &blob->bytes.idx,     &blob->bytes.slugs,   &blob->bytes.dict,
          &blob->bytes.spatial, &blob->bytes.edgemeta, &blob->bytes.collections};
      for (int i = 0; i < 9; ++i) {
        const char* name = topology::kSectionFiles[i];
        const FileCheck* want = checks->find(name);
        if (!want) continue;
        const std::string file = path_join(path, name);
        if (views[i]->empty() && want->size > 0) {
          if (topology_section_may_be_missing(name)) continue;
          if (!env->exists(file)) return damaged(file, *want, std::nullopt);
        }
        if (is_edge_section(i)) {
          // Compared when the edges are first read (CoreDB::ensure_edges).
          edge_checks.push_back({file, *views[i], *want});
          continue;
        }
        const FileCheck got = check_of(*views[i]);
        if (got != *want) return damaged(file, *want, got);
      }
    }
  }

  // Vector files: those the image lists are cut back to their lengths, the
  // others (made after the image) emptied; with vector files, each found is
  // opened.
  std::vector<std::pair<std::string, uint64_t>> vector_cuts;  // path, length
  std::vector<std::pair<std::string, std::string>> vector_fields;  // field, file to open
  if (vector_files || have_sizes) {
    auto names = env->list_dir(path);
    if (!names.ok()) {
      return Error::io("listing " + path + " for its vector files: " + names.error().text);
    }
    // The fields of hashed file names, as the image recorded them.
    absl::flat_hash_map<std::string, std::string> hashed;
    if (snap && snap->vector_file_fields) {
      for (const auto& [name, field] : *snap->vector_file_fields) hashed.insert_or_assign(name, field);
    }
    absl::flat_hash_set<std::string> present;
    for (const std::string& name : *names) {
      if (!is_vector_file_name(name)) continue;
      const std::string file = path_join(path, name);
      present.insert(name);
      if (have_sizes) {
        auto listed = sizes.find(name);
        auto len = env->file_size(file);
        if (!len.ok()) return len.error();
        if (listed == sizes.end()) {
          if (*len > 0) vector_cuts.emplace_back(file, 0);
          continue;  // made after the image: the log holds all of it
        }
        if (*len < listed->second) return Error::io(shorter_than_image(file, *len, listed->second));
        if (*len > listed->second) vector_cuts.emplace_back(file, listed->second);
      }
      if (const FileCheck* want = checks ? checks->find(name) : nullptr) {
        auto got = file_check(*env, file, want->size);
        if (!got.ok()) return Error::io(got.error().text + "; nothing was changed");
        if (*got != *want) return damaged(file, *want, *got);
      }
      if (!vector_files) continue;
      auto field = vector_field_of_file_name(name, hashed);
      if (!field) {
        // A hashed name the image does not give the field of: an image file
        // is refused (its vectors would be lost), another one left alone.
        if (!have_sizes) continue;
        return Error::io(file + " is a vector file of the image, which does not name its field; "
                         "nothing was changed");
      }
      vector_fields.emplace_back(std::move(*field), name);
    }
    for (const auto& [name, len] : sizes) {
      if (len > 0 && is_vector_file_name(name) && !present.contains(name)) {
        return Error::io(shorter_than_image(path_join(path, name), 0, len));
      }
    }
  }

  // 2. The stores.
  auto meta = EdgeMetaFile::open(env, path);
  if (!meta.ok()) return meta.error();
  Loader::unloaded_edges(db) = EdgeStore(std::make_unique<FileMetaStore>(std::move(*meta)));
  // The image's part of "payloads.bin", its blocks checked as reads reach them.
  auto open_image_payloads = [&](uint64_t len) -> Status {
    auto p = FilePayloads::open_existing(env, payload_path, len);
    if (!p.ok()) return p.error();
    if (checks && checks->payload) (*p)->check_blocks(*checks->payload);
    payloads.set_backend(std::move(*p));
    return {};
  };
  if (keep_payloads && env->exists(payload_path)) {
    TV_TRY(open_image_payloads(payload_len));
  } else {
    // No image, or an inline one: the records are written again.
    auto p = FilePayloads::open_file(env, payload_path);
    if (!p.ok()) return p.error();
    payloads.set_backend(std::move(*p));
  }
  payloads.compress = false;
  payloads.binary = true;
  payloads.compress_strings = false;
  payloads.field_table = load_field_table(*env, path);

  // 3. The image: located or inline nodes, then the topology files, then
  // the edges beside them that they cannot hold (an end is not a node;
  // images written before such edges were carried have none).
  std::vector<SnapEdge> loose_edges;
  if (snap && topology) loose_edges = std::move(snap->edges);
  // The keyed lookups' exceptions are taken only from a body its checksum
  // vouched for; without one, each collection is read on its first lookup.
  std::optional<std::vector<SnapKeyExceptions>> key_exceptions;
  if (snap && topology && checks) key_exceptions = std::move(snap->key_exceptions);
  if (snap) load = load_snapshot_parts(db, std::move(*snap), !topology);
  if (checks) {
    if (const FileCheck* c = checks->find(kGinImageFileName)) load.gin_check = *c;
    if (const FileCheck* c = checks->find(kSearchImageFileName)) load.search_check = *c;
  }
  // The nodes now; the edges wait in their sections for their first use.
  if (blob) TV_TRY(load_topology_nodes_only(db, std::move(blob), std::move(edge_checks)));
  if (key_exceptions) load_key_exceptions(db, std::move(*key_exceptions));
  if (!loose_edges.empty()) {
    // Linked after the image's own edges, which load first: a refusal is
    // the open's.
    try {
      Loader::ensure_edges(db);
    } catch (const StorageFailure& e) {
      return Error::io(e.what());
    }
  }
  load_snapshot_edges(db, loose_edges);

  // 4. Files cut back to the image.
  if (keep_payloads && env->exists(payload_path)) {
    uint64_t cut = payload_len;
    if (!sizes.contains(kPayloadFileName)) {
      // The end of the last record the image refers to.
      cut = 0;
      for (const auto& [id, nd] : Loader::nodes(db)) cut = std::max(cut, nd.payload_offset + nd.payload_len);
    }
    auto actual = env->file_size(payload_path);
    if (!actual.ok()) return actual.error();
    if (*actual > cut) {
      TV_TRY(cut_file(*env, payload_path, cut));
      if (cut < payload_len) TV_TRY(open_image_payloads(cut));
    }
  }
  for (const auto& [file, len] : vector_cuts) TV_TRY(cut_file(*env, file, len));
  {
    // The image's size, which the automatic compaction's threshold follows:
    // the snapshot, the image's part of "payloads.bin" and the files whose
    // checks it records.
    const uint64_t files = checks ? checks->files_size() : 0;
    Loader::set_image_bytes(db, snapshot_size + (keep_payloads ? payload_len : 0) + files);
  }

  // 5. The vector files of the image.
  Loader::vector_files_from_image(db) = vector_files;
  std::sort(vector_fields.begin(), vector_fields.end());
  auto& vector_stores = Loader::vector_stores(db);
  for (const auto& [field, name] : vector_fields) {
    if (vector_stores.contains(field)) continue;
    auto f = VectorFile::open_file(Loader::vector_files(db), name);
    if (!f.ok()) return f.error();
    vector_stores.emplace(field, std::make_unique<FileVectorStore>(std::move(*f)));
  }

  // 6. An oversized (inline) snapshot becomes topology files and a small
  // file-backed snapshot; a failure leaves the old image, which still reads.
  if (oversized) (void)rewrite_image_in_files(db, folded);
  return {};
}

Status rewrite_image_in_files(CoreDB& db, const std::optional<LogCheck>& folded) {
  const std::shared_ptr<Env>& env = Loader::env(db);
  const PayloadStore& payloads = db.payload_store();
  const std::string path = Loader::dir(db)->string();
  // What this open wrote into "payloads.bin" and the vector files must be
  // durable before an image refers to it.
  const std::string payload_path = path_join(path, kPayloadFileName);
  auto write_image = [&]() -> Status {
    TV_TRY(begin_compaction(*env, path));
    TV_TRY(sync_file(*env, payload_path));
    std::vector<std::pair<std::string, uint64_t>> sizes;
    ImageChecks checks;
    checks.log = folded;
    sizes.emplace_back(kPayloadFileName, payloads.backend().end());
    auto blocks = file_block_crcs(*env, payload_path, payloads.backend().end());
    if (!blocks.ok()) return blocks.error();
    checks.payload = std::move(*blocks);
    for (const auto& [field, store] : Loader::vector_stores(db)) {
      auto* file_store = dynamic_cast<FileVectorStore*>(store.get());
      if (!file_store) continue;
      TV_TRY(sync_file(*env, file_store->file().path()));
      const std::string& name = file_store->file().file_name();
      auto check = file_check(*env, file_store->file().path(), file_store->file().end());
      if (!check.ok()) return check.error();
      checks.set(name, *check);
      sizes.emplace_back(name, file_store->file().end());
    }
    // The topology files are installed first: the inline image that still
    // stands does not read them.
    auto blob = build_topology(db);
    if (!blob.ok()) return blob.error();
    for (const auto& [name, bytes] : blob->sections()) {
      TV_TRY(write_atomic(*env, path, name, *bytes));
      checks.set(name, check_of(*bytes));
    }
    TV_TRY(env->sync_dir(path));
    auto snap = build_snapshot(db, std::move(sizes), std::move(checks));
    if (!snap.ok()) return snap.error();
    auto body = write_snapshot_body(*snap);
    if (!body.ok()) return Error::io(body.error().text);
    TV_TRY(write_synced_file(*env, path_join(path, kSnapshotTempName),
                             snapshot_file_bytes(std::move(*body))));
    return env->sync_dir(path);
  };
  Status written = write_image();
  CommitOutcome done;
  if (written.ok()) done = commit(*env, path);
  if (!written.ok() || !done.committed()) {
    (void)cleanup_uncommitted(*env, path);
    return written.ok() ? done.status : written;
  }
  return done.status;
}

void load_or_rebuild_text_images(CoreDB& db, bool replay_changed, const ImageLoad& load) {
  const std::shared_ptr<Env>& env = Loader::env(db);
  const std::string path = Loader::dir(db)->string();
  std::optional<std::string> gin, search;
  if (!replay_changed) {
    gin = read_checked_image(*env, path_join(path, kGinImageFileName), load.gin_check);
    search = read_checked_image(*env, path_join(path, kSearchImageFileName), load.search_check);
  }
  install_or_rebuild_text_images(db, gin ? &*gin : nullptr, search ? &*search : nullptr);
}

void install_or_rebuild_text_images(CoreDB& db, const std::string* gin_image,
                                    const std::string* search_image) {
  Catalog& catalog = Loader::catalog(db);
  IndexRegistry& indexes = db.indexes();
  std::vector<std::string> gin_fields;
  std::vector<std::string> search_tables;
  for (const auto& [table, schema] : catalog.tables()) {
    for (const std::string& f : schema.indexes.fulltext) {
      if (std::find(gin_fields.begin(), gin_fields.end(), f) == gin_fields.end()) {
        gin_fields.push_back(f);
      }
    }
    if (!schema.indexes.search.empty()) search_tables.push_back(table);
  }
  auto declared = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };

  bool gin_loaded = false;
  if (gin_image) {
    auto image = read_gin_image(*gin_image);
    if (image.ok() && check_image_complete(kGinImageFileName, *image, gin_fields).ok()) {
      for (auto& [field, index] : *image) {
        if (!declared(gin_fields, field)) continue;
        indexes.find<GinKind>()->install(field, std::move(index));
        catalog.record_version("gin", field, 2);
      }
      gin_loaded = true;
    }
  }
  if (!gin_loaded) Loader::rebuild_declared(db, IndexMethod::Gin);

  bool search_loaded = false;
  if (search_image) {
    auto image = read_search_image(*search_image);
    if (image.ok() && check_image_complete(kSearchImageFileName, *image, search_tables).ok()) {
      for (auto& [table, index] : *image) {
        if (declared(search_tables, table)) indexes.find<SearchKind>()->install(table, std::move(index));
      }
      search_loaded = true;
    }
  }
  if (!search_loaded) Loader::rebuild_declared(db, IndexMethod::Search);
}

}  // namespace tolvane::files
