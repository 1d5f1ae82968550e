// Whole files written once and made durable, and whole files read back: the
// image files a compaction leaves are written under temporary names through
// these and renamed into place by their caller.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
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

// Writes whole files as write_synced_file does (the same bytes, the same
// fsync before the file is closed) but around the page cache where the file
// system allows (Env::begin_direct_writes): for files that nothing reads
// before the next open, so that writing them costs no copy into the cache,
// nor the cache's memory. The bytes go through one aligned buffer, kept from
// file to file, and reach the file a whole buffer at a time; at the end the
// whole blocks go around the cache and the last partial block through it.
// A file is either written at once (write) or streamed: open, append any
// number of times, finish. Errors name the file; after one the file is
// closed and left as far as it got.
class UncachedFileWriter {
 public:
  // Bytes written around the cache per write call (the buffer's size).
  static constexpr size_t kChunk = size_t(1) << 20;

  // `chunk`: the buffer's size, a multiple of kDirectWriteAlign.
  explicit UncachedFileWriter(size_t chunk = kChunk) : chunk_(chunk) {}

  Status write(Env& env, const std::string& path, std::string_view bytes);

  // Creates or truncates the file; closes one left open without its fsync.
  Status open(Env& env, const std::string& path);
  Status append(std::string_view bytes);
  // Writes the rest, fsyncs and closes the file.
  Status finish();
  // The bytes appended to the last file opened, and their CRC-32C.
  uint64_t size() const { return written_ + fill_; }
  uint32_t crc32c() const { return crc_; }

 private:
  Status write_buffer(size_t n);

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  size_t chunk_;
  std::unique_ptr<char, Free> buf_;
  Env* env_ = nullptr;
  std::optional<File> file_;
  size_t fill_ = 0;        // bytes in the buffer
  uint64_t written_ = 0;   // bytes handed to the file
  uint32_t crc_ = 0;
};

// The whole file's bytes; a missing or unreadable file is an error naming it.
Result<std::string> read_whole_file(Env& env, const std::string& path);

}  // namespace tolvane::engine
