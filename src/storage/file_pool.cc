/*
 * Keeps descriptors for a directory's entries in a vector of slots, each holding a handle's key,
 * the clock tick of its last use and its File. Every open goes through open_entry, which opens
 * relative to the shared directory descriptor and reads the device and inode. keep stores the
 * result, and get either finds the key's slot or reopens the file and checks that its identity is
 * unchanged.
 */
#include "storage/file_pool.h"

#include <fcntl.h>

#include <algorithm>

namespace tolvane::inline storage {

FilePool::FilePool(std::shared_ptr<Env> env, std::shared_ptr<const File> dir, size_t capacity)
    : env_(std::move(env)), dir_(std::move(dir)), capacity_(std::max<size_t>(capacity, 1)) {
  slots_.reserve(capacity_);
}

FilePool::~FilePool() = default;

Result<std::shared_ptr<FilePool>> FilePool::open_dir(std::shared_ptr<Env> env,
                                                     const std::string& dir, size_t capacity) {
  auto d = env->open(dir, O_RDONLY | O_DIRECTORY);
  if (!d.ok()) return d.error();
  auto shared = std::make_shared<const File>(std::move(*d));
  return std::make_shared<FilePool>(std::move(env), std::move(shared), capacity);
}

File* FilePool::keep(uint64_t key, File file) {
  // When the pool is full, the slot with the smallest tick is overwritten in place, and its handle
  // has no descriptor until get reopens it. Ticks never tie, because each keep and each hit takes
  // a new one.
  if (slots_.size() == capacity_) {
    auto lru = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
      return a.last_use < b.last_use;
    });
    *lru = Slot{key, ++clock_, std::move(file)};
    return &lru->file;
  }
  slots_.push_back(Slot{key, ++clock_, std::move(file)});
  return &slots_.back().file;
}

Result<FilePool::Opened> FilePool::open_entry(std::string_view name, int flags, mode_t mode) {
  auto f = env_->open_at(*dir_, name, flags, mode);
  if (!f.ok()) return f.error();
  auto id = env_->file_id(*f);
  if (!id.ok()) return file_error("opening", f->path(), id.error());
  return Opened{std::move(*f), *id};
}

Result<PooledFile> FilePool::add(std::string_view name, int flags, mode_t mode) {
  auto opened = open_entry(name, flags, mode);
  if (!opened.ok()) return opened.error();
  PooledFile out{next_key_++, std::string(name), opened->file.path(), opened->id};
  keep(out.key, std::move(opened->file));
  return out;
}

Result<File*> FilePool::get(const PooledFile& f) {
  for (Slot& s : slots_) {
    if (s.key == f.key) {
      s.last_use = ++clock_;
      return &s.file;
    }
  }
  // Only read-write, without O_CREAT, so a file removed since then fails to open rather than being
  // made anew.
  auto opened = open_entry(f.name, O_RDWR);
  if (!opened.ok()) return opened.error();
  if (opened->id != f.id) {
    return Error::io("opening " + f.path +
                     ": another file has taken its name since the database opened it");
  }
  return keep(f.key, std::move(opened->file));
}

Status FilePool::replace(PooledFile& f) {
  // The old descriptor is closed first so the new one finds room. If the open fails, the handle
  // keeps its old id and has no descriptor.
  close(f);
  auto opened = open_entry(f.name, O_RDWR);
  if (!opened.ok()) return opened.error();
  f.id = opened->id;
  keep(f.key, std::move(opened->file));
  return {};
}

Result<File> FilePool::open_unpooled(std::string_view name, int flags, mode_t mode) {
  return env_->open_at(*dir_, name, flags, mode);
}

void FilePool::close(const PooledFile& f) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.key == f.key; });
  if (it == slots_.end()) return;
  // Slot order carries no meaning, so the last slot fills the gap. That move invalidates pointers
  // returned by get.
  if (it != slots_.end() - 1) *it = std::move(slots_.back());
  slots_.pop_back();
}

}  // namespace tolvane::storage
