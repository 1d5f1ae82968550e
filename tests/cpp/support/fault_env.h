// The fault-injecting file environment of the C++ tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file.h"

namespace tolvane::inline storage {

// Test environment. Counts write calls (pwrite and write), sync calls
// (fdatasync and fsync), renames, directory syncs and removals on paths that
// contain `match` (every path when empty; a rename matches by either name)
// and fails the configured one of each kind with `fail_errno`, touching
// nothing. `max_write_chunk` caps the bytes one write call accepts, to
// exercise the retry loops.
//
// Crash mode (`crash_at`): every operation that changes the disk counts,
// whatever its path (creating or truncating open, write, sync, truncate,
// allocate, rename, directory sync, removal); the crash_at-th and every later
// one fails without touching the disk, as if the machine had stopped there.
// Reads still work, so the test can look at what the process holds.
//
// With `record` set, every operation that changes the disk and reached it
// (was not failed here) is appended to `ops`, in order: "create" (an open
// with O_CREAT), "truncate" (an open with O_TRUNC, or ftruncate), "allocate",
// "write", "sync" (fdatasync or fsync of a file), "rename" (with `to`),
// "sync_dir" and "remove".
class FaultEnv : public Env {
 public:
  struct Op {
    std::string kind;
    std::string path;
    std::string to;  // a rename's target
    bool operator==(const Op&) const = default;
  };

  std::string match;
  int fail_errno = 5;  // EIO
  uint64_t fail_write_at = 0;     // 1-based index of the failing write; 0 = never
  uint64_t fail_sync_at = 0;      // 1-based index of the failing sync; 0 = never
  uint64_t fail_rename_at = 0;    // 1-based index of the failing rename; 0 = never
  uint64_t fail_sync_dir_at = 0;  // 1-based index of the failing directory sync; 0 = never
  uint64_t fail_remove_at = 0;    // 1-based index of the failing removal; 0 = never
  uint64_t crash_at = 0;          // 1-based index of the operation the disk stops at; 0 = never
  bool fail_all_after = false;  // keep failing (each kind) once its first failure happened
  size_t max_write_chunk = 0;   // 0 = no cap
  bool record = false;
  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t renames = 0;
  uint64_t dir_syncs = 0;
  uint64_t removes = 0;
  uint64_t mutations = 0;  // operations that change the disk, counted for crash_at
  std::vector<Op> ops;

  // Whether the disk has stopped (crash_at was reached).
  bool crashed() const { return crash_at != 0 && mutations >= crash_at; }

 protected:
  int sys_open(const File* dir, const std::string& path, const std::string& shown, int flags,
               mode_t mode, int& err) override;
  ssize_t sys_pwrite(const File& f, const void* data, size_t len, uint64_t off, int& err) override;
  ssize_t sys_write(const File& f, const void* data, size_t len, int& err) override;
  int sys_fdatasync(const File& f, int& err) override;
  int sys_fsync(const File& f, int& err) override;
  int sys_ftruncate(const File& f, uint64_t len, int& err) override;
  int sys_fallocate(const File& f, uint64_t offset, uint64_t len, int& err) override;
  int sys_rename(const std::string& from, const std::string& to, int& err) override;
  int sys_unlink(const std::string& path, int& err) override;
  int sys_sync_dir(const File& dir, int& err) override;

 private:
  bool matches(std::string_view path) const;
  // Counts one operation that changes the disk; true when the crash stops it.
  bool crash_stops();
  // Counts one operation of a kind; true when it is the one to fail.
  bool counted_fails(uint64_t& count, uint64_t fail_at);
  bool should_fail_write();
  // Counts one write call: false (err set) when it fails here, else caps len
  // to max_write_chunk on a matching path and records it.
  bool write_reaches_disk(const File& f, size_t& len, int& err);
  bool should_fail_sync();
  void note(const char* kind, std::string_view path, std::string_view to = {});
};

}  // namespace tolvane::storage
