// Whole files written once and made durable, and whole files read back: the
// image files a compaction leaves are written under temporary names through
// these and renamed into place by their caller.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/file.h"
#include "util/result.h"

namespace tolvane::inline engine {

inline constexpr size_t kSyncedFileBufferSize = 8192;

// A file created (or truncated) for writing, filled through an 8 KiB buffer
// and made durable by finish(): flush, fsync (data and metadata), close. No
// rename: the caller moves the file into place. Errors name the file. After
// an error the writer refuses everything; the file is left as far as it got.
class SyncedFileWriter {
 public:
  static Result<SyncedFileWriter> create(Env& env, const std::string& path);

  Status append(std::string_view bytes);
  // Overwrites bytes already appended (a header whose count is known only at
  // the end); writes the buffer out first.
  Status overwrite(uint64_t offset, std::string_view bytes);
  // Bytes appended so far.
  uint64_t size() const { return written_ + buf_.size(); }
  Status finish();

 private:
  SyncedFileWriter(Env& env, File f) : env_(&env), file_(std::move(f)) {}
  Status flush();
  Status fail(std::string_view op, const Error& e);

  Env* env_;
  File file_;
  std::string buf_;
  uint64_t written_ = 0;  // bytes handed to the file
  bool failed_ = false;
};

// Creates or truncates the file, writes the bytes, fsyncs and closes it.
Status write_synced_file(Env& env, const std::string& path, std::string_view bytes);

// The whole file's bytes; a missing or unreadable file is an error naming it.
Result<std::string> read_whole_file(Env& env, const std::string& path);

}  // namespace tolvane::engine
