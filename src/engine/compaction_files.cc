#include "engine/compaction_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/snapshot.h"
#include "storage/topology_format.h"
#include "storage/vecfile.h"
#include "util/coding.h"

namespace tolvane::inline engine {

namespace {

constexpr size_t kSectionCount = sizeof(topology::kSectionFiles) / sizeof(topology::kSectionFiles[0]);

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr char kBinaryLogMagic[4] = {'T', 'V', 'W', 'B'};
constexpr char kJsonLogMagic[4] = {'T', 'V', 'W', 'J'};

// Install order of an image file's target: payload file, vector files,
// topology sections in their order, "gin.bin", "search.bin". None for any
// other name.
std::optional<size_t> install_rank(std::string_view target) {
  if (target == kPayloadFileName) return 0;
  if (is_vector_file_name(target)) return 1;
  for (size_t i = 0; i < kSectionCount; ++i)
    if (target == topology::kSectionFiles[i]) return 2 + i;
  if (target == kGinImageFileName) return 2 + kSectionCount;
  if (target == kSearchImageFileName) return 3 + kSectionCount;
  return std::nullopt;
}

// The log goes after every image file.
size_t install_order(std::string_view target) {
  if (target == kWalFileName) return 4 + kSectionCount;
  return install_rank(target).value_or(4 + kSectionCount);
}

struct DirState {
  bool snapshot_temp = false;  // a compaction's mark
  bool wal_temp = false;
  std::vector<std::string> image_temps;  // in install order
  // Entries under those names that are not regular files (a directory, a
  // FIFO, a link): no compaction wrote them. Sorted.
  std::vector<std::string> not_files;
};

// Whether an entry of the directory is a name of the protocol: the mark,
// the new log, an image temporary, "wal.old".
bool protocol_name(std::string_view n) {
  return n == kSnapshotTempName || n == kWalTempName || n == kOldWalFileName || is_image_temp(n);
}

// The protocol's names in the directory; only regular files count as the
// protocol's files.
Result<DirState> look(Env& env, const std::string& dir) {
  auto names = env.list_dir(dir);
  if (!names.ok()) return names.error();
  DirState s;
  std::vector<std::pair<size_t, std::string>> ranked;
  for (auto& n : *names) {
    if (!protocol_name(n)) continue;
    const std::string p = path_join(dir, n);
    if (!env.regular_file_size(p).ok()) {
      if (env.exists(p)) s.not_files.push_back(std::move(n));
      continue;
    }
    if (n == kSnapshotTempName) {
      s.snapshot_temp = true;
    } else if (n == kWalTempName) {
      s.wal_temp = true;
    } else if (n != kOldWalFileName) {
      const size_t rank = *install_rank(std::string_view(n).substr(0, n.size() - kTempSuffix.size()));
      ranked.emplace_back(rank, std::move(n));
    }
  }
  std::sort(ranked.begin(), ranked.end());
  s.image_temps.reserve(ranked.size());
  for (auto& [_, n] : ranked) s.image_temps.push_back(std::move(n));
  std::sort(s.not_files.begin(), s.not_files.end());
  return s;
}

// Removes every image temporary; the first failure, after trying them all.
Status remove_image_temps(Env& env, const std::string& dir, const DirState& s) {
  Status first;
  for (const auto& n : s.image_temps) {
    auto st = env.remove(path_join(dir, n));
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

// The pre-commit files go: "wal.log.tmp" first and durably, so that the
// directory never reads as committed, then the rest.
Status roll_back(Env& env, const std::string& dir, const DirState& s) {
  if (s.wal_temp) {
    TV_TRY(env.remove(temp_path(dir, kWalFileName)));
    TV_TRY(env.sync_dir(dir));
  }
  Status first = remove_image_temps(env, dir, s);
  if (s.snapshot_temp) {
    auto st = env.remove(path_join(dir, kSnapshotTempName));
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

// Whether the temporary (in `dir`, of target `name`) holds exactly the bytes
// the committed image records for `name`.
bool temp_is_recorded(Env& env, const std::string& dir, const std::string& name,
                      const ImageChecks& checks) {
  const std::string temp = temp_path(dir, name);
  if (name == kPayloadFileName) {
    if (!checks.payload) return false;
    auto blocks = file_block_crcs(env, temp, checks.payload->size);
    auto size = env.regular_file_size(temp);
    return blocks.ok() && size.ok() && *size == checks.payload->size && *blocks == *checks.payload;
  }
  const FileCheck* want = checks.find(name);
  if (!want) return false;
  auto got = file_check(env, temp);
  return got.ok() && *got == *want;
}

// The refusal of a directory that reads as an older version's compaction
// whose install stopped, or a stray "wal.log.tmp" beside its image.
std::string older_install_text(const std::string& dir) {
  const std::string wal_temp = temp_path(dir, kWalFileName);
  return "cannot open " + dir + ": it holds " + wal_temp +
         ", the new log of a compaction that an older version committed but did not finish "
         "installing, or a stray file of that form; the image (snapshot.json) of that version "
         "does not record which log it folded, so " + path_join(dir, kWalFileName) +
         " may already be part of it and is not replayed; nothing was changed. If an older "
         "version was compacting here, finish its install: rename each <name>.tmp over <name> "
         "and wal.log.tmp over wal.log last (the older version does this when it opens the "
         "directory); otherwise remove " + wal_temp;
}

}  // namespace

std::string temp_name(std::string_view name) {
  std::string out(name);
  out.append(kTempSuffix);
  return out;
}

std::string temp_path(std::string_view dir, std::string_view name) {
  return path_join(dir, temp_name(name));
}

bool is_image_temp(std::string_view name) {
  return ends_with(name, kTempSuffix) &&
         install_rank(name.substr(0, name.size() - kTempSuffix.size())).has_value();
}

Status begin_compaction(Env& env, const std::string& dir) {
  auto s = look(env, dir);
  if (!s.ok()) return s.error();
  // What is not a regular file under a name the compaction writes goes
  // (a FIFO, a link), except a directory, which stays where it is: under
  // the mark's and the new log's names it stops the compaction here, under
  // an image temporary's name when that file is written.
  for (const std::string& n : s->not_files) {
    if (n == kOldWalFileName) continue;
    const std::string p = path_join(dir, n);
    if (env.remove(p).ok() || (n != kSnapshotTempName && n != kWalTempName)) continue;
    return Error::io("cannot compact " + dir + ": " + p +
                     " is not a regular file, and the compaction writes a file under its "
                     "name; it was left in place (move it away to compact)");
  }
  TV_TRY(write_synced_file(env, path_join(dir, kSnapshotTempName), {}));
  TV_TRY(env.sync_dir(dir));
  if (s->wal_temp) TV_TRY(env.remove(temp_path(dir, kWalFileName)));
  for (const auto& n : s->image_temps) TV_TRY(env.remove(path_join(dir, n)));
  return {};
}

uint32_t new_log_generation(Env& env, uint32_t folded) {
  uint32_t g = 0;
  while (g <= 1 || g == folded) g = env.random_u32();
  return g;
}

std::optional<uint32_t> log_header_word(Env& env, const std::string& path) {
  if (!env.regular_file_size(path).ok()) return std::nullopt;
  auto f = env.open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return std::nullopt;
  char head[kWalHeaderSize];
  if (!env.read_exact_at(*f, head, sizeof head, 0)) return std::nullopt;
  if (std::memcmp(head, kBinaryLogMagic, 4) != 0 && std::memcmp(head, kJsonLogMagic, 4) != 0) {
    return std::nullopt;
  }
  return load_le32(head + 4);
}

Result<LogCheck> fold_log(Env& env, const std::string& path, std::optional<uint64_t> frames_end,
                          uint32_t generation) {
  LogCheck log;
  log.generation = generation;
  if (!frames_end && !env.exists(path)) return log;
  auto c = file_check(env, path, frames_end);
  if (!c.ok()) return c.error();
  log.folded_size = c->size;
  log.folded_crc32c = c->crc32c;
  return log;
}

FoldedBytes folded_bytes_in(Env& env, const std::string& path, const LogCheck& log) {
  auto size = env.regular_file_size(path);
  if (!size.ok() || *size < log.folded_size) return FoldedBytes::kNo;
  auto c = file_check(env, path, log.folded_size);
  if (!c.ok() || c->crc32c != log.folded_crc32c) return FoldedBytes::kNo;
  // What follows the frames must be reserved space: zero bytes only.
  auto f = env.open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return FoldedBytes::kNo;
  std::string buf;
  for (uint64_t at = log.folded_size; at < *size;) {
    buf.resize(size_t(std::min<uint64_t>(uint64_t(1) << 16, *size - at)));
    if (!env.read_exact_at(*f, buf.data(), buf.size(), at)) return FoldedBytes::kNo;
    if (buf.find_first_not_of('\0') != std::string::npos) return FoldedBytes::kFollowed;
    at += buf.size();
  }
  return FoldedBytes::kExactly;
}

bool is_folded_log(Env& env, const std::string& path, const LogCheck& log) {
  if (!env.exists(path)) return log.folded_size == 0;
  return folded_bytes_in(env, path, log) == FoldedBytes::kExactly;
}

Result<std::unique_ptr<WalWriter>> create_new_log(std::shared_ptr<Env> env, const std::string& dir,
                                                  bool binary, uint32_t generation) {
  const std::string path = temp_path(dir, kWalFileName);
  if (env->exists(path)) TV_TRY(env->remove(path));
  // The header with the generation in its word; the writer takes it as an
  // existing log of that format.
  std::string header(binary ? kBinaryLogMagic : kJsonLogMagic, 4);
  put_le32(header, generation);
  TV_TRY(write_synced_file(*env, path, header));
  auto w = WalWriter::open_with_format(env, path, binary);
  if (!w.ok()) return w.error();
  TV_TRY(env->sync_dir(dir));
  return std::move(*w);
}

Status check_targets(Env& env, const std::string& dir, std::span<const std::string> targets) {
  for (const std::string& target : targets) {
    const std::string p = path_join(dir, target);
    if (!env.exists(p) || env.regular_file_size(p).ok()) continue;
    return Error::io("cannot compact " + dir + ": " + p +
                     " is not a regular file, and the compaction installs a file under its "
                     "name; it was left in place (move it away to compact)");
  }
  return {};
}

CommitOutcome commit(Env& env, const std::string& dir) {
  CommitOutcome out;
  out.status = env.rename(path_join(dir, kSnapshotTempName), path_join(dir, kSnapshotFileName));
  if (!out.status.ok()) return out;
  out.renamed = true;
  out.status = env.sync_dir(dir);
  out.dir_synced = out.status.ok();
  return out;
}

Status install(Env& env, const std::string& dir, std::span<const std::string> targets,
               const InstalledFn& on_installed) {
  std::vector<std::string> order(targets.begin(), targets.end());
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    const size_t ra = install_order(a), rb = install_order(b);
    return ra != rb ? ra < rb : a < b;
  });
  for (const std::string& target : order) {
    TV_TRY(env.rename(temp_path(dir, target), path_join(dir, target)));
    if (on_installed) TV_TRY(on_installed(target));
  }
  TV_TRY(env.sync_dir(dir));
  // A "wal.old" of an older version goes; anything else of that name (a
  // directory) is not the database's and stays.
  const std::string old_wal = path_join(dir, kOldWalFileName);
  if (env.regular_file_size(old_wal).ok()) TV_TRY(env.remove(old_wal));
  return {};
}

Result<RepairReport> repair(Env& env, const std::string& dir) {
  auto s = look(env, dir);
  if (!s.ok()) return s.error();
  RepairReport report;
  // What is not a regular file is left in place whatever the repair does.
  report.not_files = s->not_files;
  for (const std::string& n : s->not_files) {
    if (n != kOldWalFileName) report.ignored.push_back(n);
  }
  if (s->snapshot_temp) {
    TV_TRY(roll_back(env, dir, *s));
    report.state = RepairState::kUncommitted;
    return report;
  }
  auto ignore_all = [&] {
    report.ignored.insert(report.ignored.end(), s->image_temps.begin(), s->image_temps.end());
    if (s->wal_temp) report.ignored.push_back(kWalTempName);
    std::sort(report.ignored.begin(), report.ignored.end());
    return report;
  };
  // Without "wal.log.tmp" every install is done (it goes last): any image
  // temporary is a stray.
  if (!s->wal_temp) return ignore_all();

  // The install is unfinished only while "wal.log" is still the log the
  // committed snapshot folded.
  const std::string snap_path = path_join(dir, kSnapshotFileName);
  if (!env.exists(snap_path)) return ignore_all();
  auto snap = read_snapshot_file(env, snap_path);
  if (!snap.ok()) return ignore_all();
  if (!snap->checks) {
    // An image of an older version records nothing of the log it folded.
    // That version started its new log with word 1 and installed every
    // temporary once its snapshot was renamed; a stray of that form cannot
    // be told from it, so the directory is left for the user to say.
    if (log_header_word(env, temp_path(dir, kWalFileName)) == 1) {
      return Error::io(older_install_text(dir));
    }
    return ignore_all();
  }
  if (!snap->checks->log) return ignore_all();
  const ImageChecks& checks = *snap->checks;
  if (!is_folded_log(env, path_join(dir, kWalFileName), *checks.log)) return ignore_all();
  if (log_header_word(env, temp_path(dir, kWalFileName)) != checks.log->generation) {
    // Committed, but the log it started is not there: replaying the folded
    // log over the new image would apply it twice.
    return Error::io("cannot open " + dir + ": its last compaction committed a new image, but " +
                     temp_path(dir, kWalFileName) +
                     " is not the log that compaction started; nothing was changed");
  }
  std::vector<std::string> targets;
  for (const std::string& temp : s->image_temps) {
    std::string target = temp.substr(0, temp.size() - kTempSuffix.size());
    if (temp_is_recorded(env, dir, target, checks)) {
      targets.push_back(std::move(target));
    } else {
      report.ignored.push_back(temp);
    }
  }
  targets.emplace_back(kWalFileName);
  TV_TRY(install(env, dir, targets));
  std::sort(report.ignored.begin(), report.ignored.end());
  report.state = RepairState::kCommitted;
  return report;
}

Status cleanup_uncommitted(Env& env, const std::string& dir) {
  auto s = look(env, dir);
  if (!s.ok()) return s.error();
  if (s->wal_temp && !s->snapshot_temp) {
    // The snapshot was renamed after all: this directory holds a committed
    // image whose install the next repair finishes.
    return Error::io("compaction in " + dir + " committed; its install is left to the next open");
  }
  return roll_back(env, dir, *s);
}

}  // namespace tolvane::engine
