// FilePool: a bounded set of open descriptors shared by the files of one
// directory that are many but used a few at a time (the vector files, one
// per field). Each file is known by a `PooledFile` (its name and identity);
// its descriptor is opened when it is read or written and kept until the
// pool, full, closes the least recently used one. However many files there
// are, the pool never holds more than its capacity of descriptors, plus the
// directory's own.
//
// Files are opened relative to the directory's descriptor and never through
// a symbolic link. A file reopened must be the one first opened (same device
// and inode): a file replaced behind the database's back is refused rather
// than written.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file.h"
#include "util/result.h"

namespace tolvane::inline storage {

// One file of a pool: what reopens it and tells it apart.
struct PooledFile {
  uint64_t key = 0;  // unique within its pool
  std::string name;  // entry of the pool's directory
  std::string path;  // the directory joined with the name, for messages
  FileId id;
};

class FilePool {
 public:
  // `dir` is an open directory (O_DIRECTORY); the pool shares it.
  FilePool(std::shared_ptr<Env> env, std::shared_ptr<const File> dir, size_t capacity);
  ~FilePool();
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  // A pool over the directory at `dir`, which it opens itself.
  static Result<std::shared_ptr<FilePool>> open_dir(std::shared_ptr<Env> env,
                                                    const std::string& dir, size_t capacity);

  Env& env() const { return *env_; }
  const std::shared_ptr<Env>& env_ptr() const { return env_; }
  const std::string& dir_path() const { return dir_->path(); }
  size_t capacity() const { return capacity_; }
  // Descriptors open now (the directory's not counted).
  size_t open_count() const { return slots_.size(); }

  // Opens the entry `name` with `flags` (O_NOFOLLOW added) and keeps its
  // descriptor: the file's handle for later calls.
  Result<PooledFile> add(std::string_view name, int flags, mode_t mode = 0666);
  // The file's descriptor, reopened (read and write, never created) when the
  // pool had closed it; an error when it cannot be opened or is another file
  // than before. Valid until the next call on the pool.
  Result<File*> get(const PooledFile& f);
  // After a new file was renamed over the entry: closes the old descriptor,
  // opens the entry and takes the new file as this handle's file.
  Status replace(PooledFile& f);
  // Closes the file's descriptor, if open; the handle stays usable.
  void close(const PooledFile& f);
  // Opens the entry `name` (O_NOFOLLOW added) outside the pool: a file the
  // caller closes itself, such as a temporary written once.
  Result<File> open_unpooled(std::string_view name, int flags, mode_t mode = 0666);

 private:
  struct Slot {
    uint64_t key;
    uint64_t last_use;
    File file;
  };
  struct Opened {
    File file;
    FileId id;
  };
  // Opens the entry (O_NOFOLLOW added) and tells which file it is.
  Result<Opened> open_entry(std::string_view name, int flags, mode_t mode = 0666);
  // Keeps `file` under `key`, closing the least recently used descriptor
  // when the pool is full.
  File* keep(uint64_t key, File file);

  std::shared_ptr<Env> env_;
  std::shared_ptr<const File> dir_;
  size_t capacity_;
  uint64_t next_key_ = 1;
  uint64_t clock_ = 0;
  std::vector<Slot> slots_;  // at most capacity_, never reallocated
};

}  // namespace tolvane::storage
