// The files of a compaction and the one point at which it commits.
//
// A compaction first creates an empty "snapshot.json.tmp" and syncs the
// directory (the mark of a compaction under way) and removes older files
// under its temporary names; then writes every new file under a temporary
// name ("<name>.tmp") and syncs it, "snapshot.json.tmp" last (it records
// the size and checksum of every file the compaction installs, and of the
// log it folds: engine/image_checks.h), then syncs the directory; only then
// creates "wal.log.tmp" (the new log: its header, whose word carries the
// generation the snapshot records), syncs it and the directory; commits by
// renaming "snapshot.json.tmp" over "snapshot.json" and syncing the
// directory; and installs by renaming its temporaries over their targets,
// "wal.log.tmp" last, then syncs the directory and removes a stray
// "wal.old". The directory tells how far a compaction got:
//
//   "snapshot.json.tmp" present     not committed: the old image stands,
//                                   and the temporaries are removed
//   else "wal.log.tmp" present, and "wal.log" is still the log the
//   committed snapshot folded       committed, the install unfinished:
//                                   each temporary whose size and checksum
//                                   are the snapshot's is installed,
//                                   "wal.log.tmp" last (its header must
//                                   carry the snapshot's generation)
//   else                            nothing pending: temporaries found are
//                                   strays, left where they are
//
// so "wal.log.tmp" never exists before "snapshot.json.tmp" is durably in the
// directory, and "snapshot.json.tmp" is removed only after "wal.log.tmp" is
// durably gone. A temporary is renamed over a live file only when the
// committed snapshot names its exact bytes; every other file is left alone,
// and the repair says which temporaries it left. `repair` brings a directory
// back to one image from any of these states; the open runs it before
// reading anything and every compaction runs it first.
//
// Only regular files count as the protocol's files. Anything else under
// its names (a directory, a FIFO, a link, under "snapshot.json.tmp",
// "wal.log.tmp", an image temporary's name or "wal.old") was not written by
// a compaction: the repair leaves it in place and reports it. A compaction
// removes what unlink can under a name it writes, and a directory there
// stops it, before its mark under the mark's and the new log's names, when
// the file is written under an image temporary's; one under a name it
// installs over (a live file's) stops it before the commit. After the
// commit nothing of that kind can make it fail.
//
// Older versions (whose images record no checksums) wrote the same files in
// the same order without the mark (their first file was an image
// temporary) and started their new log with word 1; their repair installed
// every temporary whenever "wal.log.tmp" was present without
// "snapshot.json.tmp". Such a directory, and an older image beside a stray
// "wal.log.tmp" of that form, cannot be told apart: `repair` refuses it,
// saying how to finish the install by hand or to remove the stray.
//
// Everything here goes through Env; nothing here knows the database object.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image_checks.h"
#include "engine/synced_file.h"
#include "storage/file.h"
#include "storage/wal.h"
#include "util/result.h"

namespace tolvane::inline engine {

inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr const char* kSnapshotFileName = "snapshot.json";
inline constexpr const char* kPayloadFileName = "payloads.bin";
inline constexpr const char* kGinImageFileName = "gin.bin";
inline constexpr const char* kSearchImageFileName = "search.bin";
inline constexpr const char* kWalFileName = "wal.log";
inline constexpr const char* kOldWalFileName = "wal.old";
inline constexpr const char* kSnapshotTempName = "snapshot.json.tmp";
inline constexpr const char* kWalTempName = "wal.log.tmp";

// "<name>.tmp".
std::string temp_name(std::string_view name);
// The temporary of `name` in `dir`.
std::string temp_path(std::string_view dir, std::string_view name);

// Whether a directory entry is a temporary of an image file other than the
// snapshot: "payloads.bin.tmp", "vectors_<escaped field>.bin.tmp", the nine
// topology files' temporaries, "gin.bin.tmp", "search.bin.tmp".
bool is_image_temp(std::string_view name);

// Marks a compaction under way: creates "snapshot.json.tmp" empty, syncs the
// directory, then removes "wal.log.tmp" and every temporary of an image file
// (older leftovers, which the compaction writes anew). What is not a regular
// file under those names is removed first, except a directory: under
// "snapshot.json.tmp" or "wal.log.tmp" it is an error naming it (nothing is
// created), under an image temporary's name it stays. Call after repair.
Status begin_compaction(Env& env, const std::string& dir);

// A generation for a new log's header word: never 0, never 1 (the word of
// logs created at open) and never `folded` (the folded log's word), drawn
// from the environment's random words.
uint32_t new_log_generation(Env& env, uint32_t folded);

// The header word of the log at `path` (the generation a compaction stamped
// there, 1 for a log created at open); none when the file is not a regular
// file that starts with a log header.
std::optional<uint32_t> log_header_word(Env& env, const std::string& path);

// What a compaction records of the log it folds: the log at `path` up to
// `frames_end` (the end of its last frame; the whole file without it), and
// the generation of the log it starts.
Result<LogCheck> fold_log(Env& env, const std::string& path, std::optional<uint64_t> frames_end,
                          uint32_t generation);
// How the log at `path` stands to the log a compaction folded (`log`): it
// does not begin with the folded bytes (or cannot be read), it holds
// exactly them (zero bytes reserved past them aside), or they are followed
// by other bytes.
enum class FoldedBytes { kNo, kExactly, kFollowed };
FoldedBytes folded_bytes_in(Env& env, const std::string& path, const LogCheck& log);
// Whether the log at `path` holds exactly the bytes `log` folded (zero
// bytes reserved past them aside). A missing log is the folded one only
// when that was empty.
bool is_folded_log(Env& env, const std::string& path, const LogCheck& log);

// Creates "wal.log.tmp" afresh (any file of that name is removed first)
// holding only the log header of the chosen format, with `generation` in its
// word, syncs it and syncs the directory. The writer is positioned after the
// header, ready to take the writes that follow the commit; its file becomes
// "wal.log" at the install (the open descriptor follows the rename, though
// the writer's path() keeps the name it was opened by). Call only once the
// other temporaries, "snapshot.json.tmp" included, are written and the
// directory synced.
Result<std::unique_ptr<WalWriter>> create_new_log(std::shared_ptr<Env> env, const std::string& dir,
                                                  bool binary, uint32_t generation);

// Whether each target can take its temporary's place after the commit: it
// is missing or a regular file. An error naming the first that is neither
// (a directory stops a rename): call before the commit, so that nothing
// under the database's own names keeps a committed install from finishing.
Status check_targets(Env& env, const std::string& dir, std::span<const std::string> targets);

// How far a commit got.
struct CommitOutcome {
  bool renamed = false;     // "snapshot.json" is the new image (as the running system sees it)
  bool dir_synced = false;  // ... and that survives a power loss
  Status status;            // the failure, when not both

  // The new image stands: memory may follow it.
  bool committed() const { return renamed; }
};

// Renames "snapshot.json.tmp" over "snapshot.json", then syncs the directory.
// When the rename fails nothing is committed (clean up with
// cleanup_uncommitted). When the directory sync fails the new image stands
// for the running system, but which image a power loss would leave is
// unknown: do not install (the next open finishes), and accept no write
// until the database is opened again.
CommitOutcome commit(Env& env, const std::string& dir);

// Called after each file is installed, with the target's name ("payloads.bin",
// "vectors_<escaped>.bin", "nodes.bin", ..., "wal.log"); an error stops the
// install and is returned.
using InstalledFn = std::function<Status(std::string_view name)>;

// Renames "<target>.tmp" over each target (image files and "wal.log"), in
// install order: payload file, vector files (by name), topology files in
// their section order, "gin.bin", "search.bin", then "wal.log"; stops at
// the first failure. Then syncs the directory and removes a stray
// "wal.old" (a regular file; anything else of that name stays). Does not
// touch "snapshot.json.tmp" or any temporary not
// named: call only after a commit, or for files whose target nothing reads
// before they are renamed.
Status install(Env& env, const std::string& dir, std::span<const std::string> targets,
               const InstalledFn& on_installed = nullptr);

// What repair found.
enum class RepairState {
  kClean,        // nothing pending
  kUncommitted,  // a compaction had not committed: its files removed
  kCommitted,    // a compaction had committed: its install finished
};

struct RepairReport {
  RepairState state = RepairState::kClean;
  // Temporaries left where they are: not the bytes a committed snapshot
  // names, no compaction is pending, or not a regular file. Sorted.
  std::vector<std::string> ignored;
  // Entries under the protocol's names ("snapshot.json.tmp", "wal.log.tmp",
  // an image temporary's, "wal.old") that are not regular files: no
  // compaction wrote them, and they are left in place (the temporaries
  // among them are also in `ignored`). Sorted.
  std::vector<std::string> not_files;
};

// Brings the directory back to one image (see the table above). An error
// when it cannot finish; the directory is then to be left unread, since
// replaying the old log over a new image would apply its entries twice.
// Also an error, changing nothing, for a committed image of an older
// version (one that records no checksums) beside a "wal.log.tmp" that
// starts as that version's new logs did (word 1): that version would have
// installed it, but a stray of that form cannot be told from it, and
// replaying the log its image folded would apply it twice. The message
// says how to finish the install by hand or to remove the stray.
Result<RepairReport> repair(Env& env, const std::string& dir);

// After a failure before the commit: removes "wal.log.tmp" and syncs the
// directory, then removes the image temporaries and "snapshot.json.tmp".
// "snapshot.json.tmp" stays when "wal.log.tmp" could not be removed, so that
// the directory still reads as not committed. Returns the first failure;
// whatever is left, the next repair removes.
Status cleanup_uncommitted(Env& env, const std::string& dir);

}  // namespace tolvane::engine
