// The one thin file layer under every storage module: open, positioned and
// appending writes that retry short writes, reads that loop until done,
// fdatasync/fsync, truncate, rename, directory fsync, the exclusive
// non-blocking lock and read-only private maps.
//
// `Env` is held by the database object and handed to each store; nothing here
// is global. Its single-system-call primitives are virtual so that a test can
// swap in a fault-injecting environment (the C++ tests' `FaultEnv`) and make
// the N-th write, sync, rename, directory sync or removal fail, cut writes
// short, record what reached the disk, or stop the disk altogether as a crash
// would. The random words that files record (a log's generation) come from
// here too, so that a test can fix them and write the same bytes twice.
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
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), not_forked_(o.not_forked_) {
    o.fd_ = -1;
  }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  friend class Env;
  int fd_ = -1;
  std::string path_;
  bool not_forked_ = false;  // opened by Env::open_not_forked
};

// The system error's description, as strerror gives it.
std::string sys_error_text(int err);

// The error of an operation on a named file: "<op> <path>: <text>", e.g.
// "opening /x/wal.log: Too many levels of symbolic links".
Error file_error(std::string_view op, std::string_view path, const Error& e);

// Which file an open descriptor refers to (device and inode), to tell a file
// reopened by name from another that has taken its name since.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The alignment of writes around the page cache (begin_direct_writes).
inline constexpr size_t kDirectWriteAlign = 4096;

class Env {
 public:
  virtual ~Env() = default;

  // open(2) with O_CLOEXEC added; mode applies when the file is created.
  // Only a regular file (or, with O_DIRECTORY, a directory) is opened: a
  // FIFO, device or socket is refused without blocking, with "opening
  // <path>: not a regular file (a FIFO)". Other failures read "opening
  // <path>: <system error>". A path holding a NUL character is refused.
  Result<File> open(const std::string& path, int flags, mode_t mode = 0666);
  // open(), relative to an open directory: `name` is one entry of it (no
  // "/", not empty), and a symbolic link there is refused (O_NOFOLLOW is
  // added). The File's path is the directory's path joined with the name.
  Result<File> open_at(const File& dir, std::string_view name, int flags, mode_t mode = 0666);
  // open(), for a descriptor that a child made by fork() must not keep (the
  // descriptors of a lock): every child forked while it is open gets
  // "/dev/null" under its number instead (storage/fork_closed.h).
  Result<File> open_not_forked(const std::string& path, int flags, mode_t mode = 0666);
  // The operations on an open file return the system error's description
  // alone (the write paths put their own text in front of it); the ones that
  // take a path name it with the operation.
  //
  // Positioned write of every byte; short writes and EINTR are retried. A
  // write the file system refuses for its alignment (EINVAL) while the file
  // writes around the page cache is retried through the cache.
  Status write_at(File& f, const void* data, size_t len, uint64_t offset);
  // Writes around the page cache (O_DIRECT) from now on, for a file open for
  // writing whose file system takes them at offsets, lengths and memory
  // aligned to kDirectWriteAlign (statx's STATX_DIOALIGN says so); false,
  // changing nothing, when it does not. Writes of whole aligned blocks from
  // aligned memory then reach the disk without a copy in the cache; any other
  // write falls back to the cache (write_at). Durability is still fsync's.
  bool begin_direct_writes(File& f);
  // Back to writes through the page cache.
  void end_direct_writes(File& f);
  // Appending write (the file was opened with O_APPEND) of every byte.
  Status append(File& f, const void* data, size_t len);
  // Positioned read until len bytes or end of file; returns the count read.
  Result<size_t> read_at(const File& f, void* data, size_t len, uint64_t offset);
  // Reads exactly len bytes at offset; false on a short file or error.
  bool read_exact_at(const File& f, void* data, size_t len, uint64_t offset);
  Status sync_data(File& f);  // fdatasync
  Status sync_all(File& f);   // fsync
  Result<uint64_t> size(const File& f);
  Result<FileId> file_id(const File& f);
  Status truncate(File& f, uint64_t len);
  // Reserves disk blocks for [offset, offset+len), growing the file's size to
  // cover them (zero bytes); falls back to growing the size alone.
  Status allocate(File& f, uint64_t offset, uint64_t len);
  // Exclusive, non-blocking advisory lock tied to the open file (a directory
  // opened with O_DIRECTORY included).
  Status lock_exclusive(File& f);

  Status rename(const std::string& from, const std::string& to);
  Status remove(const std::string& path);
  Status sync_dir(const std::string& dir);
  Status create_dirs(const std::string& dir);
  bool exists(const std::string& path);
  // Size of the file at path, following no link; an error when it cannot be read.
  Result<uint64_t> file_size(const std::string& path);
  Result<std::vector<std::string>> list_dir(const std::string& dir);
  // Size of the regular file at path, following no link; a link or any other
  // kind of file is an error.
  Result<uint64_t> regular_file_size(const std::string& path);

  // Private directories and temporary files. Their errors read
  // "<path>: <system error>", for the caller to put its operation in front.
  //
  // Creates dir and each missing parent with mode 0700; directories that
  // exist are kept as they are (a link among them is followed).
  Status create_private_dirs(const std::string& dir);
  // Creates one directory with mode 0700 unless it exists; an existing one
  // must be a directory itself: a symbolic link is refused ("<path>: a
  // symbolic link"), and so is any other kind of file.
  Status create_private_dir(const std::string& dir);
  // Whether a directory may hold files this process trusts: owned by this
  // process's effective user and not writable by others. Refusals read
  // "<path>: owned by user N, not by this process's user M" or "<path>:
  // writable by other users (mode 0777)".
  Status check_owned_dir(const std::string& dir);
  // A new, empty file in dir named prefix followed by six random characters,
  // created exclusively with mode 0600 and open for writing (mkstemp).
  Result<File> create_temp(const std::string& dir, std::string_view prefix);

  // A random word for a file to record (not for secrets): the system's
  // random source unless a test environment fixes the sequence.
  uint32_t random_u32() { return sys_random_u32(); }

 protected:
  // The single system calls; each returns -1 and sets err on failure.
  // sys_open opens `path` relative to `dir` when one is given (openat), else
  // as a path; `shown` is the path the File will carry.
  virtual int sys_open(const File* dir, const std::string& path, const std::string& shown,
                       int flags, mode_t mode, int& err);
  virtual ssize_t sys_pwrite(const File& f, const void* data, size_t len, uint64_t off, int& err);
  virtual ssize_t sys_write(const File& f, const void* data, size_t len, int& err);
  virtual int sys_fdatasync(const File& f, int& err);
  virtual int sys_fsync(const File& f, int& err);
  virtual int sys_ftruncate(const File& f, uint64_t len, int& err);
  virtual int sys_fallocate(const File& f, uint64_t offset, uint64_t len, int& err);
  virtual int sys_rename(const std::string& from, const std::string& to, int& err);
  virtual int sys_unlink(const std::string& path, int& err);
  // fsync of an open directory.
  virtual int sys_sync_dir(const File& dir, int& err);
  virtual uint32_t sys_random_u32();

 private:
  Result<File> open_checked(const File* dir, const std::string& path, const std::string& shown,
                            int flags, mode_t mode);
};

// The ordinary environment over the operating system.
std::shared_ptr<Env> make_posix_env();

std::string path_join(std::string_view dir, std::string_view name);

}  // namespace tolvane::storage
