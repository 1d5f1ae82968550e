// EdgeMetaFile: edge metadata of a directory database in "edge_meta.bin".
//
// Layout: no header, no separators, no lengths, no checksums; each record is
// the compact JSON text (sorted keys) of one metadata value, appended at the
// end. Metadata ids are positions in an in-memory index of (offset, length)
// that is not stored: the edges of the image and the log are linked again at
// every open, re-storing their metadata. The file is therefore emptied when
// the database opens, so that it holds only the records of the current open
// instead of growing by the whole metadata at every open.
//
// A record longer than 65535 bytes does not fit the index and is refused.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/file.h"
#include "storage/mmap.h"
#include "util/json.h"

namespace tolvane::inline storage {

inline constexpr size_t kEdgeMetaMaxRecord = 65535;

// Refuses a metadata value whose compact JSON is longer than a record may be.
Status edge_meta_acceptable(const Json& value);

class EdgeMetaFile {
 public:
  // Opens "edge_meta.bin" in dir, creating it when missing, and empties it.
  static Result<std::unique_ptr<EdgeMetaFile>> open(std::shared_ptr<Env> env,
                                                    const std::string& dir);

  // Appends the value's compact JSON; returns its metadata id. A failed or
  // impossible write throws StorageFailure "tolvane: edge meta disk write failed: ...".
  int32_t store(const Json& value);
  // The value under id; none when unknown, unreadable or not JSON.
  std::optional<Json> get(int32_t id) const;
  // Maps every record written so far.
  void remap();

  size_t count() const { return index_.size(); }
  uint64_t end() const { return end_; }

 private:
  struct Entry {
    uint64_t offset;
    uint16_t len;
  };
  EdgeMetaFile(std::shared_ptr<Env> env, File f) : env_(std::move(env)), file_(std::move(f)) {}

  std::shared_ptr<Env> env_;
  File file_;
  std::vector<Entry> index_;
  uint64_t end_ = 0;
  std::optional<MmapView> map_;
};

}  // namespace tolvane::storage
