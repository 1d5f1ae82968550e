#include "engine/synced_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace tolvane::inline engine {

Result<SyncedFileWriter> SyncedFileWriter::create(Env& env, const std::string& path) {
  auto f = env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  SyncedFileWriter w(env, std::move(*f));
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
  auto f = env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  const uint64_t whole = bytes.size() / kDirectWriteAlign * kDirectWriteAlign;
  uint64_t at = 0;
  if (whole > 0 && !buf_) buf_.reset(static_cast<char*>(std::aligned_alloc(kDirectWriteAlign, kChunk)));
  if (whole > 0 && buf_ && env.begin_direct_writes(*f)) {
    while (at < whole) {
      const size_t n = size_t(std::min<uint64_t>(kChunk, whole - at));
      std::memcpy(buf_.get(), bytes.data() + at, n);
      if (auto st = env.write_at(*f, buf_.get(), n, at); !st.ok()) {
        return file_error("writing", path, st.error());
      }
      at += n;
    }
    env.end_direct_writes(*f);
  }
  if (at < bytes.size()) {
    if (auto st = env.write_at(*f, bytes.data() + at, bytes.size() - at, at); !st.ok()) {
      return file_error("writing", path, st.error());
    }
  }
  if (auto st = env.sync_all(*f); !st.ok()) return file_error("syncing", path, st.error());
  return {};
}

Result<std::string> read_whole_file(Env& env, const std::string& path) {
  auto f = env.open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  auto size = env.size(*f);
  if (!size.ok()) return file_error("reading the size of", path, size.error());
  std::string bytes(size_t(*size), '\0');
  auto n = env.read_at(*f, bytes.data(), bytes.size(), 0);
  if (!n.ok()) return file_error("reading", path, n.error());
  // A file that shrank meanwhile gives what it still holds.
  bytes.resize(*n);
  return bytes;
}

}  // namespace tolvane::engine
