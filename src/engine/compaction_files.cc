#include "engine/compaction_files.h"

#include <algorithm>
#include <optional>

#include "storage/topology_format.h"
#include "storage/vecfile.h"

namespace tolvane::inline engine {

namespace {

constexpr size_t kSectionCount = sizeof(topology::kSectionFiles) / sizeof(topology::kSectionFiles[0]);

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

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

struct DirState {
  bool snapshot_temp = false;
  bool wal_temp = false;
  bool old_wal = false;
  std::vector<std::string> image_temps;  // in install order
};

Result<DirState> look(Env& env, const std::string& dir) {
  auto names = env.list_dir(dir);
  if (!names.ok()) return names.error();
  DirState s;
  std::vector<std::pair<size_t, std::string>> ranked;
  for (auto& n : *names) {
    if (n == kSnapshotTempName) s.snapshot_temp = true;
    else if (n == kWalTempName) s.wal_temp = true;
    else if (n == kOldWalFileName) s.old_wal = true;
    else if (ends_with(n, kTempSuffix)) {
      auto rank = install_rank(std::string_view(n).substr(0, n.size() - kTempSuffix.size()));
      if (rank) ranked.emplace_back(*rank, std::move(n));
    }
  }
  std::sort(ranked.begin(), ranked.end());
  s.image_temps.reserve(ranked.size());
  for (auto& [_, n] : ranked) s.image_temps.push_back(std::move(n));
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

Status install_listed(Env& env, const std::string& dir, const DirState& s,
                      const InstalledFn& on_installed) {
  auto move = [&](const std::string& temp) -> Status {
    std::string target = temp.substr(0, temp.size() - kTempSuffix.size());
    TV_TRY(env.rename(path_join(dir, temp), path_join(dir, target)));
    if (on_installed) TV_TRY(on_installed(target));
    return {};
  };
  for (const auto& n : s.image_temps) TV_TRY(move(n));
  if (s.wal_temp) TV_TRY(move(kWalTempName));
  TV_TRY(env.sync_dir(dir));
  if (s.old_wal) TV_TRY(env.remove(path_join(dir, kOldWalFileName)));
  return {};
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

Result<std::unique_ptr<WalWriter>> create_new_log(std::shared_ptr<Env> env, const std::string& dir,
                                                  bool binary) {
  const std::string path = temp_path(dir, kWalFileName);
  if (env->exists(path)) TV_TRY(env->remove(path));
  auto w = WalWriter::open_with_format(env, path, binary);
  if (!w.ok()) return w.error();
  if (auto st = (*w)->sync(); !st.ok()) return file_error("syncing", path, st.error());
  TV_TRY(env->sync_dir(dir));
  return std::move(*w);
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

Status install(Env& env, const std::string& dir, const InstalledFn& on_installed) {
  auto s = look(env, dir);
  if (!s.ok()) return s.error();
  return install_listed(env, dir, *s, on_installed);
}

Result<RepairState> repair(Env& env, const std::string& dir) {
  auto s = look(env, dir);
  if (!s.ok()) return s.error();
  if (s->snapshot_temp) {
    TV_TRY(roll_back(env, dir, *s));
    return RepairState::kUncommitted;
  }
  if (s->wal_temp) {
    TV_TRY(install_listed(env, dir, *s, nullptr));
    return RepairState::kCommitted;
  }
  TV_TRY(remove_image_temps(env, dir, *s));
  return RepairState::kClean;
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
