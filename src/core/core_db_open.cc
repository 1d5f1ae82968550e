// Opening a directory database: the lock, the stores over the directory's
// files, the replay of "wal.log" and the log writer; and `replay`, which
// applies one log entry without logging it again.
//
// Files: "db.lock" (exclusive lock for the life of the database),
// "edge_meta.bin", "payloads.bin", "vectors_<field>.bin", "wal.log", and
// "wal.log.cut", which keeps what a cut-back removed from the log.
// A directory that holds an image written by compaction ("snapshot.json",
// topology files) is refused until this build can read one, and so is a
// "wal.log" that is not a log of this system: both before anything in the
// directory changes.
#include <fcntl.h>

#include <cstdio>

#include "core/core_db.h"
#include "engine/snapshot_header.h"
#include "storage/disk_stores.h"
#include "storage/field_table.h"
#include "storage/payload_file.h"
#include "util/overload.h"

namespace tolvane::inline core {

namespace {

// Thrown by the replay of a logical UPDATE entry when the open was given no
// replayer for it; the open stops before the log is cut back or reopened.
struct UpdateNotReplayable {};

// The newer-format refusal, or the refusal of an image this build cannot load.
Status refuse_image(Env& env, const std::string& dir) {
  const std::string snap = path_join(dir, "snapshot.json");
  if (env.exists(snap)) {
    auto f = env.open(snap, O_RDONLY);
    if (!f.ok()) return f.error();
    char head[kSnapshotHeaderSize];
    auto n = env.read_at(*f, head, sizeof head, 0);
    auto probe = snapshot_probe(std::string_view(head, n.ok() ? *n : 0));
    if (probe.version > kSnapshotVersion) {
      return Error::io(newer_format_msg("snapshot", probe.version, kSnapshotVersion));
    }
    return Error::io("cannot open " + dir +
                     ": it holds a compacted image (\"snapshot.json\") and this build cannot "
                     "read snapshots yet; nothing was changed");
  }
  if (env.exists(path_join(dir, "nodes.bin"))) {
    return Error::io("cannot open " + dir +
                     ": it holds topology files (\"nodes.bin\") and this build cannot read "
                     "them yet; nothing was changed");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<CoreDB>> CoreDB::open(const std::string& path, std::shared_ptr<Env> env,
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
  auto lock = env->open(lock_path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (!lock.ok()) return lock.error();
  if (!env->lock_exclusive(*lock).ok()) return Error::io("database is locked by another process");

  auto db = std::make_unique<CoreDB>();
  db->env = env;
  db->replay_update_ = std::move(replay_update);
  db->dir = path;
  db->lock_file = std::move(*lock);
  db->owner_ = std::make_unique<ProcessOwner>();

  // Refused before anything in the directory is touched.
  TV_TRY(refuse_image(*env, path));
  std::optional<WalReader> reader;
  if (env->exists(wal_path)) {
    auto r = WalReader::open(env, wal_path);
    if (!r.ok()) return r.error();
    reader.emplace(std::move(*r));
  }

  auto meta = EdgeMetaFile::open(env, path);
  if (!meta.ok()) return meta.error();
  db->edges = EdgeStore(std::make_unique<FileMetaStore>(std::move(*meta)));

  // Without an image the log is the whole database: "payloads.bin" is
  // emptied and refilled by the replay, and so are the vector files.
  auto payloads = FilePayloads::open_file(env, path_join(path, "payloads.bin"));
  if (!payloads.ok()) return payloads.error();
  db->payloads.set_backend(std::move(*payloads));
  db->payloads.compress = false;
  db->payloads.binary = true;
  db->payloads.compress_strings = false;
  db->payloads.field_table = load_field_table(*env, path);
  db->vector_files_from_image = false;

  db->autocompact_mode = 2;
  db->autocompact_wal_bytes = 67108864;
  db->autocompact_node_count = 200000;
  db->compact_on_drop = false;

  try {
    if (reader) {
      db->replaying_wal = true;
      // Index upkeep waits for the end of the replay.
      db->defer_index_upkeep = true;
      WalReplayResult res =
          wal_replay_grouped(*reader, [&](WalEntry&& e) { db->replay(std::move(e)); });
      reader.reset();
      db->replaying_wal = false;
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
      // The indexes whose upkeep waited for the end of the replay are
      // rebuilt once each.
      db->flush_deferred_indexes();
    }
    db->edges.remap_meta();

    auto writer = WalWriter::open_with_format(env, wal_path, true);
    if (!writer.ok()) return writer.error();
    db->wal = std::move(*writer);
    db->wal_binary = db->wal->binary();

    // The spatial grid, then the indexes the schemas declare that have no
    // saved image. There are no saved images yet, so every open rebuilds
    // them all: whatever the replay applied, replayed table and index
    // statements included, is covered. (Once images are saved, the rebuild
    // is needed when the replay reports `indexes_changed`: a data change or
    // a replayed table or index statement.) GiST indexes live in memory only
    // and are not rebuilt.
    db->rebuild_spatial_grid();
    db->indexes_.rebuild_declared(*db);
    db->rebuild_declared_bm25_indexes();  // at every open, whatever the replay did
    db->rebuild_declared_gin_indexes();

    // The vector stores that replay filled in memory move to their files.
    std::vector<std::string> fields;
    for (const auto& [field, store] : db->vector_stores) fields.push_back(field);
    for (const auto& field : fields) {
      auto it = db->vector_stores.find(field);
      if (it->second->on_disk()) continue;
      auto f = VectorFile::open(env, path, field, !db->vector_files_from_image);
      if (!f.ok()) return f.error();
      auto disk = std::make_unique<FileVectorStore>(std::move(*f));
      it->second->for_each([&](uint64_t id, std::span<const float> v) {
        disk->put(id, std::vector<float>(v.begin(), v.end()));
      });
      disk->remap();
      it->second = std::move(disk);
    }
    // The declared HNSW graphs, last: a graph reads its vectors from the
    // field's store, which must be the file store it keeps from now on.
    db->rebuild_declared_hnsw_indexes();
  } catch (const UpdateNotReplayable&) {
    return Error::io("cannot open " + path +
                     ": its log holds a logical UPDATE entry and this open has no replayer for "
                     "it (open the database through the statement layer); nothing was changed");
  } catch (const StorageFailure& e) {
    return Error::io(e.what());
  }
  return db;
}

void CoreDB::replay(WalEntry&& entry) {
  std::visit(
      Overload{
          [&](wal::Put& e) {
            auto parsed = Json::parse(e.payload, parse_scratch_);
            if (!parsed.ok()) return;
            // The logged text carries the time of the original write.
            int64_t now = write_time_ms();
            if (parsed->is_object()) {
              if (const Json* u = parsed->get("_updated_unix")) {
                if (auto t = u->to_i64()) now = *t;
              }
            }
            (void)put_raw_inner(e.slug, e.payload, *parsed, now);
          },
          [&](wal::Remove& e) { remove_raw(e.slug); },
          [&](wal::Link& e) { link_raw(e.from, e.to, e.edge_type); },
          [&](wal::LinkMeta& e) { (void)link_meta_raw(e.from, e.to, e.edge_type, e.meta); },
          [&](wal::Unlink& e) { unlink_raw(e.from, e.to, e.edge_type); },
          [&](wal::CreateTable& e) {
            auto schema = TableSchema::deserialize(e.schema_json);
            if (!schema.ok()) return;
            create_table_raw(std::move(schema).value());
          },
          [&](wal::PutVector& e) {
            if (!check_vector(e.field, e.data).ok()) return;
            put_vector_raw(e.slug, e.field, std::move(e.data));
          },
          // A logical UPDATE re-runs its selection through the query engine.
          // Without a replayer it cannot be applied, and skipping it would
          // lose its rows: the open is refused (the log is not touched).
          [&](wal::Update& e) {
            if (!replay_update_) throw UpdateNotReplayable{};
            replay_update_(*this, e);
          },
          [&](wal::DropTable& e) { drop_table_raw(e.collection); },
          // An operation that does not parse is skipped; a refused one
          // changed nothing when it was logged, and changes nothing now.
          [&](wal::AlterTable& e) {
            auto op = AlterTableOp::deserialize(std::string_view(e.op_json));
            if (!op.ok()) return;
            (void)alter_table_raw(e.collection, *op);
          },
          // An index entry with a method text this build does not know is
          // skipped. Only b-tree and hash declarations build during the
          // replay; the others are built by the declared rebuilds after it.
          [&](wal::CreateIndex& e) {
            auto m = index_method_from_text(e.method);
            if (!m) return;
            apply_index(e.collection, *m, e.fields);
          },
          [&](wal::DropIndex& e) {
            auto m = index_method_from_text(e.method);
            if (!m) return;
            (void)drop_index_raw(e.collection, *m, e.field);
          },
          [&](wal::TxnBegin&) {}, [&](wal::TxnEnd&) {}, [&](wal::Unknown&) {}},
      entry);
}

}  // namespace tolvane::core
