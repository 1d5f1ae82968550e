// Compaction of a directory database: the current state folded into a fresh
// image, committed at one point, and the log started empty.
//
// Files written, each under its temporary name ("<name>.tmp") and synced
// before anything is renamed, after "snapshot.json.tmp" marks the compaction
// as under way (engine/compaction_files.h gives the commit, install and
// repair over these names):
//   "payloads.bin"          one record per node as JSON text, back to back
//                           from offset 0 in the old file's order; a record
//                           that cannot be decoded is copied as stored. When
//                           the store's own file already holds exactly
//                           that, it is synced and kept in place instead
//                           (its bytes are those a copy would write); the
//                           blocks an earlier compaction found so keep the
//                           checksums they have, and only the rest is read
//   "vectors_<field>.bin"   the latest record of each vector, per file store
//   the nine topology files the nodes at their new payload locations,
//                           written around the page cache (nothing reads
//                           them before the next open)
//   "gin.bin", "search.bin" the saved GIN and search indexes
//   "snapshot.json"         written last; its "file_sizes" member gives the
//                           compacted lengths of the payload and vector files,
//                           its "checks" member the size and CRC-32C of every
//                           file above (of each 64 KiB block of the payload
//                           file) and of the log it folds (none when
//                           "wal.log" is missing), and the generation of the
//                           log it starts (engine/image_checks.h)
// then the directory is synced, "wal.log.tmp" (the new log: its header only,
// the generation in its word) is created and synced, "snapshot.json.tmp" is
// renamed over "snapshot.json" and the directory synced (the commit), and
// the other temporaries are renamed over their targets, "wal.log.tmp" last.
//
// Memory changes only after the commit: the log writer moves to the new log
// at once, and the payload store (with the node locations) and each vector
// store follow their file when it is installed. Before that, every store
// keeps reading its old file through the descriptor it holds.
#include <fcntl.h>

#include <algorithm>

#include "core/core_db.h"
#include "core/loader.h"
#include "files/database_files.h"
#include "files/snapshot_image.h"
#include "files/topology_image.h"
#include "engine/compaction_files.h"
#include "engine/image_checks.h"
#include "engine/index_images.h"
#include "engine/snapshot_header.h"
#include "engine/synced_file.h"
#include "storage/disk_stores.h"
#include "storage/payload_file.h"
#include "storage/vecfile.h"
#include "util/spread_sort.h"

namespace tolvane::inline files {

namespace {

// Records are read in runs of neighbouring records of at most this span,
// bridging gaps (dead records) of at most kReadGap bytes.
constexpr uint64_t kReadSpan = uint64_t(4) << 20;
constexpr uint64_t kReadGap = uint64_t(64) << 10;

// The text of the refusal of every write after a commit that could not be
// made durable.
constexpr const char* kCommitNotDurable =
    "tolvane: a compaction could not make its commit durable (syncing the database directory "
    "failed), so it is unknown which image the disk holds; reopen the database";

// A node's record in the old file, and its place in the list by id (whose
// entry holds the node and, once written, the record's new location).
struct RecordAt {
  uint64_t offset;
  uint32_t len;
  uint32_t place;
};

// A vector file's compacted copy, waiting for its install.
struct PendingVectors {
  std::string file_name;  // the store's "vectors_<escaped or hashed field>.bin"
  FileVectorStore* store;
  VectorFile::Compacted copy;
};

// Whether `path` names the open file `f`, not another file that has taken
// its name since (or none).
bool is_file_at(Env& env, const File& f, const std::string& path) {
  auto named = env.open(path, O_RDONLY | O_NOFOLLOW);
  if (!named.ok()) return false;
  auto a = env.file_id(f);
  auto b = env.file_id(*named);
  return a.ok() && b.ok() && *a == *b;
}

// Whether a hash map fills less than a quarter of its capacity. Only then
// does a rehash to fit give back much (at least half): otherwise it moves
// every entry for little, and a database that is growing grows it again.
template <class Map>
bool sparse(const Map& map) {
  return map.size() < map.capacity() / 4;
}

// Gives back the spare capacity of the node map, the collection maps and
// member lists (IdList::shrink_to_fit), and the b-tree indexes, where it
// is large. Contents and order stay.
void shrink_maps(CoreDB& db) {
  if (auto& nodes = Loader::nodes(db); sparse(nodes)) nodes.rehash(0);
  auto& members = Loader::collection_members(db);
  for (auto& [hash, list] : members) list.shrink_to_fit();
  if (sparse(members)) members.rehash(0);
  if (auto& names = Loader::collection_names(db); sparse(names)) names.rehash(0);
  db.indexes().find<BTreeKind>()->shrink_to_fit();
}

// Whether the records, in the old file's order, lie back to back from
// offset 0 to `end`: no dead record and no other byte between them.
bool records_tile(const std::vector<RecordAt>& order, uint64_t end) {
  uint64_t at = 0;
  for (const RecordAt& r : order) {
    if (r.offset != at) return false;
    at += r.len;
  }
  return at == end;
}

// The block checksums of the payload file `file` that `order` tiles up to
// `end`, when every record is JSON text (the form a copy writes); none when
// one is not, or the bytes cannot be read (the copy then names the record).
// The leading whole blocks of the part an earlier compaction found to be
// text records (FilePayloads::text_records_end) keep the checksums reads
// are checked against; the rest is read in runs of at most kReadSpan.
std::optional<BlockCrcs> kept_file_blocks(const PayloadStore& payloads, const FilePayloads& file,
                                          const std::vector<RecordAt>& order, uint64_t end) {
  uint64_t from = 0;
  std::vector<uint32_t> known;
  if (const BlockCrcs* checked = file.checked_blocks(); checked && checked->consistent()) {
    from = std::min(file.text_records_end(), checked->size) / kCheckBlockSize * kCheckBlockSize;
    known.assign(checked->crc32c.begin(),
                 checked->crc32c.begin() + ptrdiff_t(from / kCheckBlockSize));
  }
  const uint64_t text_end = std::max(from, std::min(file.text_records_end(), end));
  // The first record whose form is not known.
  size_t r = size_t(std::partition_point(order.begin(), order.end(), [&](const RecordAt& x) {
                      return x.offset < text_end;
                    }) - order.begin());
  BlockCrcBuilder blocks;
  std::optional<std::string> read;
  for (uint64_t start = from; start < end;) {
    const uint64_t stop = std::min(end, start + kReadSpan);
    std::string_view run;
    if (auto v = payloads.view(start, uint32_t(stop - start))) {
      run = *v;
    } else {
      read = payloads.backend().read(start, uint32_t(stop - start));
      if (!read || read->size() != stop - start) return std::nullopt;
      run = *read;
    }
    for (; r < order.size() && order[r].offset < stop; ++r) {
      if (order[r].len != 0 &&
          record_form(run.substr(order[r].offset - start, 1)) != RecordForm::Text) {
        return std::nullopt;
      }
    }
    blocks.add(run);
    start = stop;
  }
  BlockCrcs out = blocks.finish();
  if (!known.empty()) {
    known.insert(known.end(), out.crc32c.begin(), out.crc32c.end());
    out.crc32c = std::move(known);
  }
  out.size = end;
  return out;
}

// The topology sections streamed to their temporary files around the page
// cache, one file at a time in section order: each one's check and its name
// among the files to install are noted once it is durable.
class TopologyFileSink final : public topology::SectionSink {
 public:
  TopologyFileSink(Env& env, const std::string& dir, ImageChecks& checks,
                   std::vector<std::string>& targets)
      : env_(env), dir_(dir), checks_(checks), targets_(targets) {}

  Status begin(size_t section) override {
    name_ = topology::kSectionFiles[section];
    return writer_.open(env_, temp_path(dir_, name_));
  }
  Status append(std::string_view bytes) override { return writer_.append(bytes); }
  Status end() override {
    TV_TRY(writer_.finish());
    checks_.set(name_, FileCheck{writer_.size(), writer_.crc32c()});
    targets_.emplace_back(name_);
    return {};
  }

 private:
  Env& env_;
  const std::string& dir_;
  ImageChecks& checks_;
  std::vector<std::string>& targets_;
  UncachedFileWriter writer_;
  const char* name_ = nullptr;
};

}  // namespace

Status compact(CoreDB& db) {
  const std::optional<std::filesystem::path>& dir = Loader::dir(db);
  const std::shared_ptr<Env>& env = Loader::env(db);
  if (!dir || !env) return {};
  TV_TRY(db.check_usable());
  const std::string path = dir->string();
  // The image's edges are read (and checked) before any file changes.
  Loader::ensure_edges(db);
  std::unique_ptr<WalWriter>& wal = Loader::log(db);
  IndexRegistry& indexes = db.indexes();
  const auto& nodes = Loader::nodes(db);
  PayloadStore& payloads = Loader::payloads(db);
  const auto& vector_stores = Loader::vector_stores(db);

  // ---- 1. the directory back to one image, the log durable, indexes current
  {
    auto repaired = repair(*env, path);
    if (!repaired.ok()) return repaired.error();
  }
  if (wal) {
    if (auto st = wal->sync(); !st.ok()) return file_error("syncing", wal->path(), st.error());
  }
  // An index whose rebuild is still pending would be saved stale; a kept
  // index is saved as a fresh build would save it.
  if (!indexes.pending().empty() && !Loader::replaying(db)) indexes.flush(db);
  indexes.prepare_save(db);
  // The log this image folds, as the directory holds it under "wal.log":
  // the writer's frames when that is the writer's file (the repair leaves
  // it there), else the whole file, or none when it is missing (deleted
  // under the writer, whose entries the image holds all the same); and the
  // generation of the log it starts.
  ImageChecks checks;
  {
    const std::string log_path = path_join(path, kWalFileName);
    const uint32_t generation = new_log_generation(*env, log_header_word(*env, log_path).value_or(0));
    auto folded = fold_log(*env, log_path, wal && is_file_at(*env, wal->file(), log_path)
                                               ? std::optional<uint64_t>(wal->end())
                                               : std::nullopt,
                           generation);
    if (!folded.ok()) return folded.error();
    checks.log = *folded;
  }

  // ---- 2. the new files under their temporary names; nothing in memory changes
  // Each node by id, its record's location the old one until the new file
  // places it; and the records in the old file's order.
  std::vector<NewRecordPlace> places;
  std::vector<RecordAt> order;
  bool all_text = true;  // every record of the new file is JSON text
  uint64_t edges_left_out = 0;  // edges the topology files cannot hold
  std::vector<PendingVectors> pending_vectors;
  std::vector<std::string> targets;  // the files to install, "wal.log" included
  uint64_t payload_end = 0;
  bool keep_payload_file = false;  // the store's file stands as the new one
  uint64_t snapshot_size = 0;
  BlockCrcBuilder payload_blocks;
  auto write_image = [&]() -> Status {
    TV_TRY(begin_compaction(*env, path));
    // By id, as the topology sections list the nodes.
    places.reserve(nodes.size());
    for (auto& [id, nd] : Loader::nodes(db)) {
      places.push_back({id, PayloadLoc{nd.payload_offset, nd.payload_len}, &nd});
    }
    spread_sort(
        places, [](const NewRecordPlace& p) { return p.id; },
        [](const NewRecordPlace& a, const NewRecordPlace& b) { return a.id < b.id; });
    // The payload file, in the old file's order so that it is read front to
    // back and the records of a collection stay near each other (records at
    // one offset by id, as the places are).
    order.reserve(places.size());
    for (size_t i = 0; i < places.size(); ++i) {
      order.push_back({places[i].loc.offset, places[i].loc.len, uint32_t(i)});
    }
    spread_sort(
        order, [](const RecordAt& r) { return r.offset; },
        [](const RecordAt& a, const RecordAt& b) {
          return a.offset != b.offset ? a.offset < b.offset : a.place < b.place;
        });
    // A file holding exactly the live records as JSON text, back to back
    // from offset 0 (a load that rewrote nothing), is already the file a
    // copy would write: it is synced and kept in place.
    auto* own_file = dynamic_cast<FilePayloads*>(&payloads.backend());
    if (own_file && own_file->path() == path_join(path, kPayloadFileName) &&
        records_tile(order, own_file->end())) {
      if (std::optional<BlockCrcs> blocks =
              kept_file_blocks(payloads, *own_file, order, own_file->end())) {
        if (auto st = own_file->sync(); !st.ok()) {
          return file_error("syncing", own_file->path(), st.error());
        }
        keep_payload_file = true;
        payload_end = own_file->end();
        checks.payload = std::move(*blocks);
      }
    }
    if (!keep_payload_file) {
      const std::string payload_tmp = temp_path(path, kPayloadFileName);
      auto out = SyncedFileWriter::create(*env, payload_tmp);
      if (!out.ok()) return out.error();
      // Records kept as stored that lie back to back in the source are
      // written as one piece: `copied` spans them, in the bytes of the run
      // being read.
      std::string_view copied;
      auto write_copied = [&]() -> Status {
        if (copied.empty()) return {};
        payload_blocks.add(copied);
        TV_TRY(out->append(copied));
        payload_end += copied.size();
        copied = {};
        return {};
      };
      // Record r (its stored bytes): JSON text as it is; another form as its
      // JSON text; one that does not decode as stored.
      auto place = [&](size_t r, std::string_view stored) -> Status {
        if (record_form(stored) == RecordForm::Text) {
          if (!copied.empty() && copied.data() + copied.size() != stored.data()) {
            TV_TRY(write_copied());
          }
          places[order[r].place].loc = PayloadLoc{payload_end + copied.size(), uint32_t(stored.size())};
          if (!stored.empty()) {
            const char* from = copied.empty() ? stored.data() : copied.data();
            copied = std::string_view(from, copied.size() + stored.size());
          }
          return {};
        }
        TV_TRY(write_copied());
        std::optional<std::string> text = payloads.record_text(stored);
        const std::string_view bytes = text ? std::string_view(*text) : stored;
        if (!text) all_text = false;
        if (bytes.size() > UINT32_MAX) {
          return Error::io("the record of node '" + places[order[r].place].node->slug +
                           "' is too long for one record");
        }
        places[order[r].place].loc = PayloadLoc{payload_end, uint32_t(bytes.size())};
        payload_blocks.add(bytes);
        TV_TRY(out->append(bytes));
        payload_end += bytes.size();
        return {};
      };
      std::string run;
      size_t i = 0;
      while (i < order.size()) {
        const RecordAt& first = order[i];
        // The records that follow each other without a gap, when the store
        // holds them in memory: one view over them all.
        uint64_t end = first.offset + first.len;
        size_t j = i + 1;
        while (j < order.size() && order[j].offset == end &&
               end + order[j].len - first.offset <= kReadSpan) {
          end += order[j].len;
          ++j;
        }
        const auto v = payloads.view(first.offset, uint32_t(end - first.offset));
        if (v || end == first.offset) {
          for (size_t r = i; r < j; ++r) {
            TV_TRY(place(r, v ? v->substr(order[r].offset - first.offset, order[r].len)
                              : std::string_view()));
          }
          TV_TRY(write_copied());
          i = j;
          continue;
        }
        // Not mapped (appended since the file was mapped): one read for a run
        // of neighbouring records.
        end = first.offset + first.len;
        j = i + 1;
        while (j < order.size()) {
          const RecordAt& next = order[j];
          if (next.offset > end + kReadGap || next.offset + next.len - first.offset > kReadSpan) break;
          end = std::max(end, next.offset + next.len);
          ++j;
        }
        std::optional<std::string> bytes;
        if (end - first.offset <= UINT32_MAX) {
          bytes = payloads.backend().read(first.offset, uint32_t(end - first.offset));
        }
        if (!bytes) {
          // Record by record, so that the error names the one that fails.
          for (size_t r = i; r < j; ++r) {
            auto one = payloads.backend().read(order[r].offset, order[r].len);
            if (!one) {
              return Error::io("reading the record of node '" + places[order[r].place].node->slug +
                               "' from " + path_join(path, kPayloadFileName) + " failed");
            }
            TV_TRY(place(r, *one));
            TV_TRY(write_copied());
          }
        } else {
          run = std::move(*bytes);
          for (size_t r = i; r < j; ++r) {
            TV_TRY(place(r, std::string_view(run).substr(order[r].offset - first.offset,
                                                          order[r].len)));
          }
          TV_TRY(write_copied());
        }
        i = j;
      }
      TV_TRY(out->finish());
      checks.payload = payload_blocks.finish();
    }
    order = {};
    if (!keep_payload_file) targets.emplace_back(kPayloadFileName);

    // The vector files of the file stores.
    std::vector<std::pair<std::string, uint64_t>> sizes;
    sizes.emplace_back(kPayloadFileName, payload_end);
    std::vector<std::string> fields;
    for (const auto& [field, store] : vector_stores) {
      if (store->on_disk()) fields.push_back(field);
    }
    std::sort(fields.begin(), fields.end());
    for (const std::string& field : fields) {
      auto* store = dynamic_cast<FileVectorStore*>(vector_stores.find(field)->second.get());
      if (!store) continue;
      std::string name = store->file().file_name();
      auto copy = store->file().write_compacted(temp_name(name), [&](uint64_t id) {
        auto nd = nodes.find(id);
        const std::string slug =
            nd != nodes.end() ? nd->second.slug : std::string("#").append(std::to_string(id));
        return Error::io("the vector of field '" + field + "' of node '" + slug +
                         "' holds a non-finite value");
      });
      if (!copy.ok()) return copy.error();
      auto check = file_check(*env, temp_path(path, name), copy->end);
      if (!check.ok()) return check.error();
      checks.set(name, *check);
      targets.push_back(name);
      sizes.emplace_back(name, copy->end);
      pending_vectors.push_back({std::move(name), store, std::move(*copy)});
    }
    std::sort(sizes.begin(), sizes.end());

    // The topology files, the nodes at their new locations. Nothing reads
    // them before the next open: they are written around the page cache.
    // Each section streams to its file as it is built, never held whole.
    {
      TopologyFileSink sink(*env, path, checks, targets);
      auto blob = build_topology(db, &places, &edges_left_out, &sink);
      if (!blob.ok()) return blob.error();
    }

    // The saved index images; an empty container when there is none.
    auto note_written = [&](const char* name) -> Status {
      auto check = file_check(*env, temp_path(path, name));
      if (!check.ok()) return check.error();
      checks.set(name, *check);
      targets.emplace_back(name);
      return {};
    };
    {
      const GinKind& gin = *indexes.find<GinKind>();
      std::vector<std::string> names = gin.fields();
      std::vector<ImageEntry<GINIndex>> entries;
      entries.reserve(names.size());
      for (const std::string& n : names) {
        if (const GINIndex* idx = gin.find(n)) entries.push_back({n, idx});
      }
      auto written = write_gin_image(*env, temp_path(path, kGinImageFileName), entries);
      if (!written.ok()) return written.error();
      TV_TRY(note_written(kGinImageFileName));
    }
    {
      const SearchKind& search = *indexes.find<SearchKind>();
      std::vector<std::string> names = search.tables();
      std::vector<ImageEntry<SearchIndex>> entries;
      entries.reserve(names.size());
      for (const std::string& n : names) {
        if (const SearchIndex* idx = search.find(n)) entries.push_back({n, idx});
      }
      auto written = write_search_image(*env, temp_path(path, kSearchImageFileName), entries);
      if (!written.ok()) return written.error();
      TV_TRY(note_written(kSearchImageFileName));
    }

    // The snapshot, last.
    {
      std::string bytes;
      {
        // The image carries the keyed lookups' exceptions of every
        // collection: those a load left unread are read now.
        Loader::read_stored_keys(db);
        auto snap = build_snapshot(db, std::move(sizes), checks, edges_left_out == 0);
        if (!snap.ok()) return snap.error();
        auto body = write_snapshot_body(*snap);
        if (!body.ok()) return Error::io(body.error().text);
        bytes = snapshot_file_bytes(std::move(*body));
      }
      snapshot_size = bytes.size();
      TV_TRY(write_synced_file(*env, path_join(path, kSnapshotTempName), bytes));
    }
    return env->sync_dir(path);
  };

  std::unique_ptr<WalWriter> new_log;
  {
    Status written;
    try {
      written = write_image();
    } catch (const StorageFailure&) {
      // A record read from a damaged block: nothing is committed.
      (void)cleanup_uncommitted(*env, path);
      throw;
    }
    if (written.ok()) {
      // Nothing under the names the install takes keeps it from finishing.
      targets.emplace_back(kWalFileName);
      written = check_targets(*env, path, targets);
    }
    if (written.ok()) {
      // ---- 3. the new log, only once everything else is durable
      auto log = create_new_log(env, path, Loader::log_binary(db), checks.log->generation);
      if (log.ok()) {
        new_log = std::move(*log);
      } else {
        written = log.error();
      }
    }
    if (!written.ok()) {
      (void)cleanup_uncommitted(*env, path);
      return written;
    }
  }

  // ---- 4. the commit
  CommitOutcome done = commit(*env, path);
  if (!done.committed()) {
    new_log.reset();
    (void)cleanup_uncommitted(*env, path);
    return done.status;
  }
  // The new image stands: later writes go to the new log.
  wal = std::move(new_log);
  Loader::set_image_bytes(db, payload_end + checks.files_size() + snapshot_size);
  if (!done.dir_synced) {
    // Which image a power loss would leave is unknown: nothing more is
    // installed (the next open finishes) and no write is taken.
    Loader::refuse_writes(db, kCommitNotDurable);
    return done.status;
  }

  // ---- 5. the install; memory follows each file
  const std::string payload_path = path_join(path, kPayloadFileName);
  Status installed = install(*env, path, targets, [&](std::string_view name) -> Status {
    if (name == kPayloadFileName) {
      auto p = FilePayloads::open_existing(env, payload_path, payload_end);
      if (!p.ok()) return p.error();
      (*p)->check_blocks(*checks.payload);
      if (all_text) (*p)->set_text_records_end(payload_end);
      payloads.set_backend(std::move(*p));
      // Nothing has changed the node map since the places were taken.
      for (const NewRecordPlace& r : places) {
        r.node->payload_offset = r.loc.offset;
        r.node->payload_len = r.loc.len;
      }
      Loader::payloads_compacted(db);
      return {};
    }
    for (PendingVectors& v : pending_vectors) {
      if (v.file_name == name) return v.store->file().install(std::move(v.copy));
    }
    return {};
  });
  if (!installed.ok()) return installed;
  if (keep_payload_file) {
    // The same file, the image's now over its whole length: mapped and
    // checked as an open maps it (the nodes' locations stay).
    auto p = FilePayloads::open_existing(env, payload_path, payload_end);
    if (!p.ok()) return p.error();
    (*p)->check_blocks(*checks.payload);
    (*p)->set_text_records_end(payload_end);
    payloads.set_backend(std::move(*p));
    Loader::payloads_compacted(db);
  }
  shrink_maps(db);
  return {};
}

}  // namespace tolvane::files
