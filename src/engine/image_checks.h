// The checksums a compacted image records in its snapshot (the "checks"
// member, engine/snapshot.h), and reading files against them.
//
// A compaction records:
//   files           the size and CRC-32C of every topology file, of the
//                   compacted part of every vector file, and of "gin.bin"
//                   and "search.bin";
//   payload blocks  the CRC-32C of every 64 KiB block of the compacted part
//                   of "payloads.bin" (storage/block_checks.h), checked as
//                   reads reach each block;
//   log             the log the image folded (its length and CRC-32C; zero
//                   bytes reserved past its frames are not part of it) and
//                   the generation stamped in the header of the log it
//                   started, so that the repair of an interrupted compaction
//                   can tell that log from a stray file of the same name,
//                   and the open a log that follows the image from one it
//                   folded or one of another image (engine/image_log.h).
// The snapshot body itself is covered by the CRC-32C in its header's
// reserved word (snapshot_header.h). Images of older writers record
// nothing and are read without a check.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/block_checks.h"
#include "storage/file.h"
#include "util/result.h"

namespace tolvane::inline engine {

struct FileCheck {
  uint64_t size = 0;
  uint32_t crc32c = 0;
  bool operator==(const FileCheck&) const = default;
};

struct LogCheck {
  uint64_t folded_size = 0;    // the folded log's bytes up to the end of its last frame
  uint32_t folded_crc32c = 0;  // of those bytes
  uint32_t generation = 0;     // the new log's header word
  bool operator==(const LogCheck&) const = default;
};

struct ImageChecks {
  std::vector<std::pair<std::string, FileCheck>> files;  // by name, each name once
  std::optional<BlockCrcs> payload;
  std::optional<LogCheck> log;

  // The check of a file by name; nullptr when the image records none.
  const FileCheck* find(std::string_view name) const;
  // Adds (or replaces) a file's check, keeping the list sorted.
  void set(std::string_view name, FileCheck check);
  // The bytes of the files listed (the payload's part not among them).
  uint64_t files_size() const;
  bool operator==(const ImageChecks&) const = default;
};

FileCheck check_of(std::string_view bytes);

// The check of the first `size` bytes of the regular file at path (the
// whole file without a size). An error naming the file when it cannot be
// read, is not a regular file, or is shorter than `size`.
Result<FileCheck> file_check(Env& env, const std::string& path,
                             std::optional<uint64_t> size = std::nullopt);
// The block checksums of the file's first `size` bytes; errors as file_check.
Result<BlockCrcs> file_block_crcs(Env& env, const std::string& path, uint64_t size);

// "<path> is damaged: ..." for a file whose bytes differ from the image's
// record of them; `found` none when the file is missing.
std::string damaged_text(std::string_view path, const FileCheck& want,
                         const std::optional<FileCheck>& found);

}  // namespace tolvane::engine
