// FilePayloads: the payload backend of a directory database, "payloads.bin".
// Records that existed when the file was opened are read out of a read-only
// map of the file as it was then; records appended later by positioned reads.
// Appends are positioned writes at `end` that retry until every byte is
// written; a failure throws StorageFailure and leaves `end` where it was.
// While appends are held, records collect in memory and are read from
// there until written out.
//
// With block checksums (check_blocks), every read of the bytes they cover
// first checks the 64 KiB blocks it touches, each once for the life of the
// store: a damaged block throws StorageFailure naming the file and the
// block's offset, so that a changed document is never read as if sound.
#pragma once
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "storage/block_checks.h"
#include "storage/file.h"
#include "storage/mmap.h"
#include "storage/payload.h"

namespace tolvane::inline storage {

class FilePayloads final : public PayloadBackend {
 public:
  // Creates or empties the file: its old records are not wanted.
  static Result<std::unique_ptr<FilePayloads>> open_file(std::shared_ptr<Env> env,
                                                         const std::string& path);
  // Opens an existing file over its first `len` bytes, mapped.
  static Result<std::unique_ptr<FilePayloads>> open_existing(std::shared_ptr<Env> env,
                                                             const std::string& path,
                                                             uint64_t len);

  std::optional<std::string> read(uint64_t offset, uint32_t len) const override;
  std::optional<std::string_view> view(uint64_t offset, uint32_t len) const override;
  void prefetch(uint64_t offset, uint32_t len) const override;
  uint64_t append(std::string_view record) override;
  uint64_t append_batch(std::string_view records) override;
  uint64_t end() const override { return end_; }
  // Held records go out in writes of about kHeldBytes.
  void hold_appends(bool on) override;
  static constexpr size_t kHeldBytes = size_t(1) << 20;
  const std::string& path() const { return file_.path(); }
  // Writes out the held records and makes the file durable (fsync).
  Status sync();
  // From now on reads of the bytes `crcs` covers are checked against them.
  void check_blocks(BlockCrcs crcs) { checks_.emplace(std::move(crcs)); }
  // The checksums reads are checked against; none when they are not.
  const BlockCrcs* checked_blocks() const { return checks_ ? &checks_->crcs() : nullptr; }
  // How many leading bytes are known to hold JSON text records back to
  // back, no other byte between them (0: nothing known). The file only
  // grows, so what was found of its start stays true.
  uint64_t text_records_end() const { return text_records_end_; }
  void set_text_records_end(uint64_t end) { text_records_end_ = std::min(end, end_); }

 private:
  FilePayloads(std::shared_ptr<Env> env, File f, uint64_t end)
      : env_(std::move(env)), file_(std::move(f)), end_(end) {}
  uint64_t write(std::string_view bytes, const char* what);
  // Writes out the held records.
  void write_held();
  // End of the bytes in the file; the held records follow it.
  uint64_t written_end() const { return end_ - held_.size(); }
  // Throws StorageFailure when a block of the range does not match its checksum.
  void verify(uint64_t offset, uint32_t len) const;

  std::shared_ptr<Env> env_;
  File file_;
  uint64_t end_;  // held records included
  std::string held_;
  bool holding_ = false;
  std::optional<MmapView> map_;
  mutable std::optional<BlockVerifier> checks_;
  uint64_t text_records_end_ = 0;
};

}  // namespace tolvane::storage
