/*
 * Writes whole files durably in two ways and reads them back whole. SyncedFileWriter stages
 * appends in a string buffer written at the running offset written_, and any write or sync failure
 * sets a flag that makes every later call refuse. UncachedFileWriter copies appends into one
 * aligned buffer kept across files, writes it each time it fills and keeps a running CRC-32C. At
 * finish it sends the aligned part around the cache and the tail through it, then fsyncs. Each
 * file needs the order create or open, append, finish.
 */
#include "engine/synced_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "util/crc32c.h"

namespace tolvane::inline engine {

Result<SyncedFileWriter> SyncedFileWriter::create(Env& env, const std::string& path) {
  auto f = env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  SyncedFileWriter w(env, std::move(*f));
  // Reserving the full buffer up front means appends that fit never reallocate.
  w.buf_.reserve(kSyncedFileBufferSize);
  return w;
}

Status SyncedFileWriter::fail(std::string_view op, const Error& e) {
  failed_ = true;
  return file_error(op, file_.path(), e);
}

Status SyncedFileWriter::flush() {
  if (buf_.empty()) return {};
  if (auto st = env_->write_at(file_, buf_.data(), buf_.size(), written_); !st.ok())
    return fail("writing", st.error());
  written_ += buf_.size();
  buf_.clear();
  return {};
}

Status SyncedFileWriter::append(std::string_view bytes) {
  if (failed_ || !file_.is_open()) return Error::io("writing " + file_.path() + ": the writer has stopped");
  if (buf_.size() + bytes.size() <= kSyncedFileBufferSize) {
    buf_.append(bytes);
    return {};
  }
  TV_TRY(flush());
  // After flush the buffer is empty. With 8192: 8000 buffered plus 300 flushes the 8000 and
  // buffers the 300, while a chunk of 8192 or more skips the copy and is written at written_.
  if (bytes.size() < kSyncedFileBufferSize) {
    buf_.append(bytes);
    return {};
  }
  // Large chunks go straight to the file.
  if (auto st = env_->write_at(file_, bytes.data(), bytes.size(), written_); !st.ok())
    return fail("writing", st.error());
  written_ += bytes.size();
  return {};
}

Status SyncedFileWriter::overwrite(uint64_t offset, std::string_view bytes) {
  if (failed_ || !file_.is_open()) return Error::io("writing " + file_.path() + ": the writer has stopped");
  // size() counts buffered bytes, so the range may end in the unflushed tail; flushing first puts
  // those bytes in the file so a later flush cannot write over the overwrite.
  if (offset + bytes.size() > size()) return Error::io("writing " + file_.path() + ": overwrite past the end");
  TV_TRY(flush());
  if (auto st = env_->write_at(file_, bytes.data(), bytes.size(), offset); !st.ok())
    return fail("writing", st.error());
  return {};
}

Status SyncedFileWriter::finish() {
  if (failed_ || !file_.is_open()) return Error::io("writing " + file_.path() + ": the writer has stopped");
  TV_TRY(flush());
  if (auto st = env_->sync_all(file_); !st.ok()) return fail("syncing", st.error());
  // Closing happens only after a successful sync, which is why is_open() then makes further calls
  // refuse.
  file_.close();
  return {};
}

Status write_synced_file(Env& env, const std::string& path, std::string_view bytes) {
  auto w = SyncedFileWriter::create(env, path);
  if (!w.ok()) return w.error();
  TV_TRY(w->append(bytes));
  return w->finish();
}

Status UncachedFileWriter::write(Env& env, const std::string& path, std::string_view bytes) {
  TV_TRY(open(env, path));
  TV_TRY(append(bytes));
  return finish();
}

Status UncachedFileWriter::open(Env& env, const std::string& path) {
  file_.reset();
  fill_ = 0;
  written_ = 0;
  crc_ = 0;
  auto f = env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  if (!buf_) {
    // aligned_alloc needs chunk_ to be a multiple of kDirectWriteAlign, as the constructor
    // requires; the buffer is allocated once and reused by every later open.
    buf_.reset(static_cast<char*>(std::aligned_alloc(kDirectWriteAlign, chunk_)));
    if (!buf_) throw std::bad_alloc();
  }
  env_ = &env;
  file_.emplace(std::move(*f));
  (void)env.begin_direct_writes(*file_);
  return {};
}

// The buffer's first n bytes to the file; on failure the file is closed.
Status UncachedFileWriter::write_buffer(size_t n) {
  if (auto st = env_->write_at(*file_, buf_.get(), n, written_); !st.ok()) {
    const std::string path = file_->path();
    file_.reset();
    return file_error("writing", path, st.error());
  }
  written_ += n;
  return {};
}

Status UncachedFileWriter::append(std::string_view bytes) {
  if (!file_) return Error::io("writing: no file is open");
  // The CRC is chained from the previous value, so any split of the same bytes into appends gives
  // the same crc_.
  crc_ = util::crc32c(bytes, crc_);
  while (!bytes.empty()) {
    const size_t n = std::min(chunk_ - fill_, bytes.size());
    std::memcpy(buf_.get() + fill_, bytes.data(), n);
    fill_ += n;
    bytes.remove_prefix(n);
    if (fill_ == chunk_) {
      TV_TRY(write_buffer(chunk_));
      fill_ = 0;
    }
  }
  return {};
}

Status UncachedFileWriter::finish() {
  if (!file_) return Error::io("writing: no file is open");
  // The whole blocks around the cache, the last partial one through it.
  const size_t whole = fill_ / kDirectWriteAlign * kDirectWriteAlign;
  if (whole > 0) TV_TRY(write_buffer(whole));
  env_->end_direct_writes(*file_);
  if (fill_ > whole) {
    if (auto st = env_->write_at(*file_, buf_.get() + whole, fill_ - whole, written_); !st.ok()) {
      const std::string path = file_->path();
      file_.reset();
      return file_error("writing", path, st.error());
    }
  }
  // When fill_ equals whole this adds 0, because write_buffer already counted the aligned part.
  written_ += fill_ - whole;
  fill_ = 0;
  if (auto st = env_->sync_all(*file_); !st.ok()) {
    const std::string path = file_->path();
    file_.reset();
    return file_error("syncing", path, st.error());
  }
  // Only the file is released; buf_ stays allocated for the next open.
  file_.reset();
  return {};
}

Result<std::string> read_whole_file(Env& env, const std::string& path) {
  auto f = env.open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  auto size = env.size(*f);
  if (!size.ok()) return file_error("reading the size of", path, size.error());
  // The size is read once, so bytes added to the file after this point are not read.
  std::string bytes(size_t(*size), '\0');
  auto n = env.read_at(*f, bytes.data(), bytes.size(), 0);
  if (!n.ok()) return file_error("reading", path, n.error());
  // A file that shrank meanwhile gives what it still holds.
  bytes.resize(*n);
  return bytes;
}

}  // namespace tolvane::engine
