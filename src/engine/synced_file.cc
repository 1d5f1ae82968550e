#include "engine/synced_file.h"

#include <fcntl.h>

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
