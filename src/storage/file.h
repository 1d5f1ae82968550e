// The one thin file layer under every storage module: open, positioned and
// appending writes that retry short writes, reads that loop until done,
// fdatasync/fsync, truncate, rename, directory fsync, the exclusive
// non-blocking lock and read-only private maps.
//
// `Env` is held by the database object and handed to each store; nothing here
// is global. Its single-system-call primitives are virtual so that a test can
// swap in `FaultEnv` and make the N-th write or sync fail, or cut writes short.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tolvane::inline storage {

// An open file descriptor with the path it was opened by; closes on drop.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// The system error's description, as strerror gives it.
std::string sys_error_text(int err);

// The error of an operation on a named file: "<op> <path>: <text>", e.g.
// "opening /x/wal.log: Too many levels of symbolic links".
Error file_error(std::string_view op, std::string_view path, const Error& e);

class Env {
 public:
  virtual ~Env() = default;

  // open(2) with O_CLOEXEC added; mode applies when the file is created.
  // Only a regular file (or, with O_DIRECTORY, a directory) is opened: a
  // FIFO, device or socket is refused without blocking, with "opening
  // <path>: not a regular file (a FIFO)". Other failures read "opening
  // <path>: <system error>". A path holding a NUL character is refused.
  Result<File> open(const std::string& path, int flags, mode_t mode = 0666);
  // The operations on an open file return the system error's description
  // alone (the write paths put their own text in front of it); the ones that
  // take a path name it with the operation.
  //
  // Positioned write of every byte; short writes and EINTR are retried.
  Status write_at(File& f, const void* data, size_t len, uint64_t offset);
  // Appending write (the file was opened with O_APPEND) of every byte.
  Status append(File& f, const void* data, size_t len);
  // Positioned read until len bytes or end of file; returns the count read.
  Result<size_t> read_at(const File& f, void* data, size_t len, uint64_t offset);
  // Reads exactly len bytes at offset; false on a short file or error.
  bool read_exact_at(const File& f, void* data, size_t len, uint64_t offset);
  Status sync_data(File& f);  // fdatasync
  Status sync_all(File& f);   // fsync
  Result<uint64_t> size(const File& f);
  Status truncate(File& f, uint64_t len);
  // Reserves disk blocks for [offset, offset+len), growing the file's size to
  // cover them (zero bytes); falls back to growing the size alone.
  Status allocate(File& f, uint64_t offset, uint64_t len);
  // Exclusive, non-blocking advisory lock tied to the open file.
  Status lock_exclusive(File& f);

  Status rename(const std::string& from, const std::string& to);
  Status remove(const std::string& path);
  Status sync_dir(const std::string& dir);
  Status create_dirs(const std::string& dir);
  bool exists(const std::string& path);
  // Size of the file at path, following no link; an error when it cannot be read.
  Result<uint64_t> file_size(const std::string& path);
  Result<std::vector<std::string>> list_dir(const std::string& dir);

 protected:
  // The single system calls; each returns -1 and sets err on failure.
  virtual ssize_t sys_pwrite(const File& f, const void* data, size_t len, uint64_t off, int& err);
  virtual ssize_t sys_write(const File& f, const void* data, size_t len, int& err);
  virtual int sys_fdatasync(const File& f, int& err);
  virtual int sys_fsync(const File& f, int& err);
};

// The ordinary environment over the operating system.
std::shared_ptr<Env> make_posix_env();

// Test environment: counts write calls (pwrite and write) and sync calls
// (fdatasync and fsync) on files whose path contains `match` (every file when
// empty) and fails the configured one with `fail_errno`. `max_write_chunk`
// caps the bytes one write call accepts, to exercise the retry loops.
class FaultEnv : public Env {
 public:
  std::string match;
  int fail_errno = 5;  // EIO
  uint64_t fail_write_at = 0;  // 1-based index of the failing write; 0 = never
  uint64_t fail_sync_at = 0;   // 1-based index of the failing sync; 0 = never
  bool fail_all_after = false;  // keep failing once the first failure happened
  size_t max_write_chunk = 0;   // 0 = no cap
  uint64_t writes = 0;
  uint64_t syncs = 0;

 protected:
  ssize_t sys_pwrite(const File& f, const void* data, size_t len, uint64_t off, int& err) override;
  ssize_t sys_write(const File& f, const void* data, size_t len, int& err) override;
  int sys_fdatasync(const File& f, int& err) override;
  int sys_fsync(const File& f, int& err) override;

 private:
  bool matches(const File& f) const;
  bool should_fail_write();
  bool should_fail_sync();
};

std::string path_join(std::string_view dir, std::string_view name);

}  // namespace tolvane::storage
