// The saved index images: "gin.bin" holds the trigram (GIN) indexes,
// "search.bin" the typo-tolerant search indexes. Both are derived files: the
// schemas say which indexes must exist, and an image that is missing,
// damaged or incomplete is answered by rebuilding those indexes.
//
// Layout (little-endian, no padding, no checksum; bytes after the last
// record are ignored):
//   "gin.bin":    "TVGIN001" | u32 count | count GIN records of version 2,
//                 each carrying its own name (text_index/gin_format.h)
//   "search.bin": "TVSRCH01" | u32 count | count entries, each
//                 u16 name length | name (UTF-8) | one search index record
//                 (search/disk.h)
//
// The writers stream through an 8 KiB buffer (one record at a time in
// memory), fsync and close the file; they do not rename it, the caller moves
// it into place. An index whose record cannot hold it (a name, or a search
// term or field name, longer than 65,535 bytes) is left out of the image
// rather than failing the write; the completeness check then makes the next
// load rebuild that kind.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "search/index.h"
#include "storage/file.h"
#include "text_index/gin.h"
#include "util/result.h"

namespace tolvane::inline engine {

inline constexpr std::string_view kGinImageMagic = "TVGIN001";
inline constexpr std::string_view kSearchImageMagic = "TVSRCH01";
inline constexpr size_t kIndexImageHeaderSize = 12;
inline constexpr size_t kMaxIndexImageName = 65535;

// An index to save, under the name the database keeps it by (a GIN index's
// field, a search index's table).
template <typename Index>
struct ImageEntry {
  std::string_view name;
  const Index* index;
};

// The indexes of a read image, in file order; a name appears once (a later
// record of the same name replaced the earlier one in its place).
template <typename Index>
using IndexImage = std::vector<std::pair<std::string, Index>>;
using GinImage = IndexImage<GINIndex>;
using SearchImage = IndexImage<SearchIndex>;

// What a writer put in the image.
struct ImageWriteReport {
  uint32_t written = 0;
  std::vector<std::string> left_out;  // names whose record could not hold them
};

// Writes the image to `path` (created or truncated), fsyncs and closes it;
// the I/O error of the first failing step, naming the file, otherwise. A
// GIN record carries the index's own name: an entry whose name differs from
// it is left out too. With no entry, the image is the 12-byte header with
// count 0.
Result<ImageWriteReport> write_gin_image(Env& env, const std::string& path,
                                         std::span<const ImageEntry<GINIndex>> indexes);
Result<ImageWriteReport> write_search_image(Env& env, const std::string& path,
                                            std::span<const ImageEntry<SearchIndex>> indexes);

// Reads a whole image. Refused (with a text that says why, starting with the
// file's name) when shorter than its header, with another magic, when a
// record or entry is damaged, or when the count promises more records than
// the bytes hold.
Result<GinImage> read_gin_image(std::string_view bytes);
Result<SearchImage> read_search_image(std::string_view bytes);

// Completeness: every required name (the declared fulltext fields for
// "gin.bin", the tables that declare a search index for "search.bin") must
// be in the image. The error names the file and the first missing name.
// Names in the image that nothing requires pass.
template <typename Index, typename Names>
Status check_image_complete(std::string_view file, const IndexImage<Index>& image,
                            const Names& required) {
  absl::flat_hash_set<std::string_view> have;
  have.reserve(image.size());
  for (const auto& [name, _] : image) have.insert(name);
  for (const auto& name : required) {
    if (!have.contains(std::string_view(name)))
      return Error::io(std::string(file) + " lacks the index of `" + std::string(name) + "`");
  }
  return {};
}

}  // namespace tolvane::engine
