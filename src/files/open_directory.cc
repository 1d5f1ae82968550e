// Opening a directory database: the lock, the repair of a compaction that
// stopped part way, the image (open_image.cc), the replay of
// "wal.log" and the log writer, then the indexes; and `replay`, which
// applies one log entry without logging it again.
//
// Files: "db.lock" (exclusive lock for the life of the database, as is the
// directory itself), the image ("snapshot.json", the topology files,
// "payloads.bin", the vector files), "edge_meta.bin", "wal.log", and
// "wal.log.cut", which keeps what a cut-back removed from the log. A damaged image, and a
// "wal.log" that is not a log of this system or belongs to another image
// (engine/image_log.h), are refused before anything in the directory
// changes; a "wal.log" that holds only what the image folded is not
// replayed but started afresh. Temporaries ("<name>.tmp") that no committed
// compaction installs, and anything that is not a regular file under the
// names of a compaction, are left in place and named on standard error.
//
// Indexes after the replay: the image's b-trees are kept (every write keeps
// them current); declared BM25 indexes are always rebuilt; GIN and search
// indexes come from "gin.bin" and "search.bin" unless the replay changed
// what they cover or the images do not hold every declared index, and are
// rebuilt otherwise; the image's HNSW graphs are kept unless the replay
// changed data (or took away their declaration), and built after the vector
// stores are in their files.
#include "files/database_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>

#include "core/change_codec.h"
#include "core/loader.h"
#include "files/open_image.h"
#include "files/snapshot_image.h"
#include "engine/compaction_files.h"
#include "storage/disk_stores.h"
#include "storage/vecfile.h"
#include "util/overload.h"

namespace tolvane::inline files {

namespace {

// Descriptors the vector files of a database keep open at most.
constexpr size_t kVectorFilesOpen = 16;

// Thrown by the replay of a logical UPDATE entry when the open was given no
// replayer for it; the open stops before the log is cut back or reopened.
struct UpdateNotReplayable {};

}  // namespace

Result<std::unique_ptr<CoreDB>> open_directory(const std::string& path, std::shared_ptr<Env> env,
                                               UpdateReplayer replay_update) {
  if (path.find('\0') != std::string::npos) {
    return Error::io("cannot open a directory whose path holds a NUL character");
  }
  if (!env) env = make_posix_env();
  const std::string lock_path = path_join(path, "db.lock");
  const std::string wal_path = path_join(path, "wal.log");
  // A directory that no database has opened yet, holding a file named
  // "wal.log": a log that cannot be read is refused before "db.lock" is
  // created (it is read again under the lock below).
  if (!env->exists(lock_path) && env->exists(wal_path)) {
    auto probe = WalReader::open(env, wal_path);
    if (!probe.ok()) return probe.error();
  }
  TV_TRY(env->create_dirs(path));
  // Neither lock descriptor is kept by a child forked while the database is
  // open, so that the lock goes with this process's close.
  auto lock = env->open_not_forked(lock_path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (!lock.ok()) return lock.error();
  if (!env->lock_exclusive(*lock).ok()) return Error::io("database is locked by another process");
  // The directory is locked as well: a process that finds "db.lock" deleted
  // and makes a new one still meets this lock.
  auto dir_handle = env->open_not_forked(path, O_RDONLY | O_DIRECTORY);
  if (!dir_handle.ok()) return dir_handle.error();
  if (!env->lock_exclusive(*dir_handle).ok()) {
    return Error::io("database is locked by another process");
  }

  auto dir_lock = std::make_shared<const File>(std::move(*dir_handle));
  auto pool = std::make_shared<FilePool>(env, dir_lock, kVectorFilesOpen);
  std::unique_ptr<CoreDB> db =
      Loader::directory_db(env, path, std::move(*lock), std::move(dir_lock), std::move(pool),
                           std::move(replay_update), FileHandlers{&compact, &open_directory});
  CoreDB& d = *db;

  // A compaction that stopped part way is undone, or its install finished,
  // before anything is read: replaying the old log over the new image would
  // apply its entries twice. Temporaries that no committed image names are
  // left as they are, and said.
  {
    auto repaired = repair(*env, path);
    if (!repaired.ok()) return repaired.error();
    auto say_left = [&](const std::vector<std::string>& left, const char* why_one,
                        const char* why_many) {
      if (left.empty()) return;
      std::string names;
      for (const std::string& n : left) {
        if (!names.empty()) names += ", ";
        names += "`" + n + "`";
      }
      std::fprintf(stderr, "tolvane: left %s in `%s` as found: %s.\n", names.c_str(),
                   path.c_str(), left.size() == 1 ? why_one : why_many);
      std::fflush(stderr);
    };
    std::vector<std::string> files;
    for (const std::string& n : repaired->ignored) {
      if (!std::binary_search(repaired->not_files.begin(), repaired->not_files.end(), n)) {
        files.push_back(n);
      }
    }
    say_left(files, "no committed compaction installs it", "no committed compaction installs them");
    say_left(repaired->not_files, "it is not a regular file, so no compaction wrote it",
             "they are not regular files, so no compaction wrote them");
  }
  std::optional<WalReader> reader;
  if (env->exists(wal_path)) {
    auto r = WalReader::open(env, wal_path);
    if (!r.ok()) return r.error();
    reader.emplace(std::move(*r));
  }

  try {
    // Index upkeep waits until the image is loaded and the log replayed.
    Loader::defer_upkeep(d, true);
    ImageLoad load;
    LogPlan log;
    TV_TRY(open_image(d, load, log));
    if (log.start_afresh) {
      // Every entry of it is in the image: replaying it would apply them
      // twice.
      reader.reset();
      TV_TRY(wal_cut_back(*env, wal_path, 0));
      std::fprintf(stderr,
                   "tolvane: `%s` held only the log that the image in `%s` already folded: it "
                   "was not replayed, and the log starts afresh.\n",
                   wal_path.c_str(), path.c_str());
      std::fflush(stderr);
    }
    Loader::replay_changed_indexes(d) = false;
    if (reader) {
      Loader::set_replaying(d, true);
      WalReplayResult res =
          wal_replay_grouped(*reader, [&](WalEntry&& e) { replay(d, std::move(e)); });
      reader.reset();
      Loader::set_replaying(d, false);
      // Frames appended behind a damaged tail, or inside an unterminated
      // transaction, would never be replayed: cut the log back first. What a
      // damaged tail or a dead transaction loses is kept in "wal.log.cut"
      // (a clean end loses only reserved zero bytes or a torn frame head).
      const bool keep = res.corrupted || res.open_txn;
      if (res.cut_to) TV_TRY(wal_cut_back(*env, wal_path, *res.cut_to, keep));
      const std::string kept =
          keep && res.cut_to ? " The removed bytes are in `" + wal_cut_path(wal_path) + "`." : "";
      if (res.open_txn) {
        std::fprintf(stderr,
                     "tolvane: WAL at `%s` had an incomplete transaction \xE2\x80\x94 discarded "
                     "uncommitted entries.%s\n",
                     wal_path.c_str(), res.corrupted ? "" : kept.c_str());
      }
      if (res.corrupted) {
        std::fprintf(stderr,
                     "tolvane: WAL at `%s` had a corrupted frame \xE2\x80\x94 replayed up to last "
                     "good entry.%s\n",
                     wal_path.c_str(), kept.c_str());
      }
      std::fflush(stderr);
    }
    // The indexes whose upkeep waited are rebuilt once each.
    Loader::flush_deferred_indexes(d);
    Loader::unloaded_edges(d).remap_meta();

    auto writer = WalWriter::open_with_format(env, wal_path, true, log.generation);
    if (!writer.ok()) return writer.error();
    // A log this open created (or started afresh): its header, and its name
    // in the directory, are durable before any write relies on them.
    if ((*writer)->unsynced()) {
      if (auto st = (*writer)->sync(); !st.ok()) return file_error("syncing", wal_path, st.error());
      TV_TRY(env->sync_dir(path));
    }
    Loader::log_binary(d) = (*writer)->binary();
    Loader::log(d) = std::move(*writer);

    // The spatial grid, then the declared indexes over every node (the
    // image's and the replay's).
    const bool changed = Loader::replay_changed_indexes(d);
    d.indexes().find<SpatialKind>()->build(d);
    load_or_rebuild_text_images(d, changed, load);

    // The vector stores that replay filled in memory move to their files.
    std::vector<std::string> fields;
    auto& vector_stores = Loader::vector_stores(d);
    for (const auto& [field, store] : vector_stores) fields.push_back(field);
    for (const auto& field : fields) {
      auto it = vector_stores.find(field);
      if (it->second->on_disk()) continue;
      auto f = VectorFile::open(Loader::vector_files(d), field, !Loader::vector_files_from_image(d));
      if (!f.ok()) return f.error();
      auto disk = std::make_unique<FileVectorStore>(std::move(*f));
      // A field the replay emptied keeps its dimension, as it does while the
      // database stays open: a vector of another length accepted now would
      // be refused when the log is replayed again, and lost.
      disk->file().keep_dim(it->second->dimension());
      it->second->for_each([&](uint64_t id, std::span<const float> v) {
        disk->put(id, std::vector<float>(v.begin(), v.end()));
      });
      disk->remap();
      it->second = std::move(disk);
    }
    // B-trees, BM25, GiST and the graphs the image could not give, then the
    // declared HNSW graphs: the image's stand unless the replay changed
    // data. Last, because a graph reads its vectors from the field's store,
    // which must be the file store it keeps from now on.
    finish_image_load(d, load);
    d.indexes().find<HnswKind>()->drop_undeclared(d);
    if (changed) {
      Loader::rebuild_declared(d, IndexMethod::Hnsw);
    } else {
      d.indexes().find<HnswKind>()->build_missing_declared(d);
    }
  } catch (const UpdateNotReplayable&) {
    return Error::io("cannot open " + path +
                     ": its log holds a logical UPDATE entry and this open has no replayer for "
                     "it (open the database through the statement layer); nothing was changed");
  } catch (const StorageFailure& e) {
    return Error::io(e.what());
  }
  return db;
}

void replay(CoreDB& db, WalEntry&& entry) {
  // Every entry but an edge change or a group marker changes what the
  // declared indexes cover (table and index statements included).
  if (!std::holds_alternative<wal::Link>(entry) && !std::holds_alternative<wal::LinkMeta>(entry) &&
      !std::holds_alternative<wal::Unlink>(entry) && !std::holds_alternative<wal::TxnBegin>(entry) &&
      !std::holds_alternative<wal::TxnEnd>(entry) && !std::holds_alternative<wal::Unknown>(entry)) {
    Loader::replay_changed_indexes(db) = true;
  }
  // Each entry is applied as the change it logged: no log is open during
  // the replay, so nothing is logged again, and every refusal is dropped
  // (the entry changed nothing when it was refused).
  DecodedEntry decoded(std::move(entry), Loader::parse_scratch(db));
  std::visit(Overload{[](std::monostate) {},
                      [&](Change& c) { (void)db.apply(std::move(c)); },
                      // A logical UPDATE re-runs its selection through the
                      // query engine. Without a replayer it cannot be
                      // applied, and skipping it would lose its rows: the
                      // open is refused (the log is not touched).
                      [&](LogicalUpdate& u) {
                        const UpdateReplayer& replay_update = Loader::update_replayer(db);
                        if (!replay_update) throw UpdateNotReplayable{};
                        replay_update(db, std::move(u));
                      }},
             decoded.logged());
}

}  // namespace tolvane::files
