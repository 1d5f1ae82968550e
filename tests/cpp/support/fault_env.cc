/*
 * Wraps the system calls of Env to inject failures. Each creating or truncating open, write, sync,
 * truncate, allocate, rename, unlink and directory sync first bumps a shared mutations counter.
 * Once crash_at is nonzero and reached, every one of those calls fails with fail_errno. Calls on
 * paths containing match (or on every path when match is empty) also advance a per-kind counter:
 * writes, syncs, renames, removes or dir_syncs. Each call fails at its configured count, and after
 * it as well when fail_all_after is set. Each mutation that reaches the real call is appended to
 * ops when record is set.
 */
#include "support/fault_env.h"

#include <fcntl.h>

namespace tolvane::inline storage {

bool FaultEnv::matches(std::string_view path) const {
  return match.empty() || path.find(match) != std::string_view::npos;
}

bool FaultEnv::crash_stops() {
  ++mutations;
  return crash_at != 0 && mutations >= crash_at;
}

// The count advances on every call, even when fail_at is zero. With fail_at 3 the third call
// fails, and with fail_all_after every later call fails too.
bool FaultEnv::counted_fails(uint64_t& count, uint64_t fail_at) {
  ++count;
  if (fail_at == 0) return false;
  return count == fail_at || (fail_all_after && count > fail_at);
}

bool FaultEnv::should_fail_write() { return counted_fails(writes, fail_write_at); }
bool FaultEnv::should_fail_sync() { return counted_fails(syncs, fail_sync_at); }

void FaultEnv::note(const char* kind, std::string_view path, std::string_view to) {
  if (record) ops.push_back(Op{kind, std::string(path), std::string(to)});
}

int FaultEnv::sys_open(const File* dir, const std::string& path, const std::string& shown,
                       int flags, mode_t mode, int& err) {
  // Only opens that create or truncate count as mutations. The crash check comes before the real
  // open, so a stopped run never creates the file.
  if (flags & (O_CREAT | O_TRUNC)) {
    if (crash_stops()) {
      err = fail_errno;
      return -1;
    }
    int fd = Env::sys_open(dir, path, shown, flags, mode, err);
    if (fd >= 0) note(flags & O_CREAT ? "create" : "truncate", shown);
    return fd;
  }
  return Env::sys_open(dir, path, shown, flags, mode, err);
}

bool FaultEnv::write_reaches_disk(const File& f, size_t& len, int& err) {
  // The crash counter sees writes to every file; only writes to matching paths advance the
  // write-fault counter.
  if (crash_stops()) {
    err = fail_errno;
    return false;
  }
  if (matches(f.path())) {
    if (should_fail_write()) {
      err = fail_errno;
      return false;
    }
    // len is a reference, so the shortened length reaches Env's write and the caller sees a short
    // write.
    if (max_write_chunk && len > max_write_chunk) len = max_write_chunk;
  }
  note("write", f.path());
  return true;
}

ssize_t FaultEnv::sys_pwrite(const File& f, const void* data, size_t len, uint64_t off, int& err) {
  if (!write_reaches_disk(f, len, err)) return -1;
  return Env::sys_pwrite(f, data, len, off, err);
}

ssize_t FaultEnv::sys_write(const File& f, const void* data, size_t len, int& err) {
  if (!write_reaches_disk(f, len, err)) return -1;
  return Env::sys_write(f, data, len, err);
}

int FaultEnv::sys_fdatasync(const File& f, int& err) {
  // Because of short-circuiting, a crash stop leaves the sync counter untouched, and only syncs of
  // matching paths advance it.
  if (crash_stops() || (matches(f.path()) && should_fail_sync())) {
    err = fail_errno;
    return -1;
  }
  note("sync", f.path());
  return Env::sys_fdatasync(f, err);
}

int FaultEnv::sys_fsync(const File& f, int& err) {
  if (crash_stops() || (matches(f.path()) && should_fail_sync())) {
    err = fail_errno;
    return -1;
  }
  note("sync", f.path());
  return Env::sys_fsync(f, err);
}

int FaultEnv::sys_ftruncate(const File& f, uint64_t len, int& err) {
  if (crash_stops()) {
    err = fail_errno;
    return -1;
  }
  note("truncate", f.path());
  return Env::sys_ftruncate(f, len, err);
}

int FaultEnv::sys_fallocate(const File& f, uint64_t offset, uint64_t len, int& err) {
  if (crash_stops()) {
    err = fail_errno;
    return -1;
  }
  note("allocate", f.path());
  return Env::sys_fallocate(f, offset, len, err);
}

int FaultEnv::sys_rename(const std::string& from, const std::string& to, int& err) {
  // A rename counts toward fail_rename_at when either its source or its target matches.
  if (crash_stops() || ((matches(from) || matches(to)) && counted_fails(renames, fail_rename_at))) {
    err = fail_errno;
    return -1;
  }
  note("rename", from, to);
  return Env::sys_rename(from, to, err);
}

int FaultEnv::sys_unlink(const std::string& path, int& err) {
  if (crash_stops() || (matches(path) && counted_fails(removes, fail_remove_at))) {
    err = fail_errno;
    return -1;
  }
  note("remove", path);
  return Env::sys_unlink(path, err);
}

int FaultEnv::sys_sync_dir(const File& dir, int& err) {
  if (crash_stops() || (matches(dir.path()) && counted_fails(dir_syncs, fail_sync_dir_at))) {
    err = fail_errno;
    return -1;
  }
  note("sync_dir", dir.path());
  return Env::sys_sync_dir(dir, err);
}

}  // namespace tolvane::storage
