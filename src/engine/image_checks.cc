/*
 * Computes the size and CRC-32C of a file, or of its first bytes, and keeps an image's per-file
 * checks in a vector sorted by name. read_through opens the file without following symlinks and
 * refuses one shorter than the size asked for. It hands the bytes to a callback, either as one
 * mapped slice or in chunks of at most 1 MiB. file_check folds those pieces into a running
 * checksum and byte count, and file_block_crcs feeds them to a BlockCrcBuilder. find and set both
 * binary-search the vector, so lookups depend on it staying sorted.
 */
#include "engine/image_checks.h"

#include <fcntl.h>

#include <algorithm>

#include "storage/mmap.h"
#include "util/crc32c.h"

namespace tolvane::inline engine {

namespace {

// Caps the buffer when no map can be made: a 2.5 MiB file is read as 1 MiB, 1 MiB, then 0.5 MiB.
constexpr size_t kReadChunk = size_t(1) << 20;

// Hands the first `size` bytes of the file (all of it without a size) to
// `each` in order, through a map when one can be made.
template <class Each>
Status read_through(Env& env, const std::string& path, std::optional<uint64_t> size, Each&& each) {
  auto f = env.open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  auto len = env.size(*f);
  if (!len.ok()) return file_error("reading the size of", path, len.error());
  // A longer file passes; only its first `size` bytes are read.
  if (size && *len < *size) {
    return Error::io(path + " is shorter (" + std::to_string(*len) + " bytes) than the image made it (" +
                     std::to_string(*size) + " bytes)");
  }
  const uint64_t want = size.value_or(*len);
  // An empty range never calls `each`, so file_check returns the default check: size 0, CRC 0.
  if (want == 0) return {};
  if (auto map = MmapView::try_new(*f, want)) {
    each(*map->slice(0, want));
    return {};
  }
  std::string buf;
  for (uint64_t at = 0; at < want;) {
    buf.resize(size_t(std::min<uint64_t>(kReadChunk, want - at)));
    // A read that comes up short fails the whole check, so a partial chunk is never hashed.
    if (!env.read_exact_at(*f, buf.data(), buf.size(), at)) {
      return Error::io("reading " + path + ": the file ended or could not be read");
    }
    each(std::string_view(buf));
    at += buf.size();
  }
  return {};
}

}  // namespace

const FileCheck* ImageChecks::find(std::string_view name) const {
  // Finds the first entry whose name is not less than `name`; the equality test then separates a
  // match from an insertion point.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != files.end() && it->first == name ? &it->second : nullptr;
}

void ImageChecks::set(std::string_view name, FileCheck check) {
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it != files.end() && it->first == name) {
    it->second = check;
  } else {
    // Inserting at the lower bound keeps the order: with "a" and "c" present, set("b") lands
    // between them.
    files.emplace(it, std::string(name), check);
  }
}

uint64_t ImageChecks::files_size() const {
  uint64_t total = 0;
  for (const auto& [name, check] : files) total += check.size;
  return total;
}

FileCheck check_of(std::string_view bytes) { return {bytes.size(), util::crc32c(bytes)}; }

Result<FileCheck> file_check(Env& env, const std::string& path, std::optional<uint64_t> size) {
  FileCheck c;
  TV_TRY(read_through(env, path, size, [&](std::string_view bytes) {
    // The running value goes back in as the seed, carrying the checksum from one piece to the
    // next.
    c.crc32c = util::crc32c(bytes, c.crc32c);
    c.size += bytes.size();
  }));
  return c;
}

Result<BlockCrcs> file_block_crcs(Env& env, const std::string& path, uint64_t size) {
  BlockCrcBuilder b;
  TV_TRY(read_through(env, path, size, [&](std::string_view bytes) { b.add(bytes); }));
  return b.finish();
}

std::string damaged_text(std::string_view path, const FileCheck& want,
                         const std::optional<FileCheck>& found) {
  std::string t(path);
  if (!found) return t + " is missing, but the image holds it (" + std::to_string(want.size) + " bytes)";
  // Reached only when the file exists; a size mismatch is reported before the checksum mismatch.
  if (found->size != want.size) {
    return t + " is damaged: " + std::to_string(found->size) + " bytes where the image wrote " +
           std::to_string(want.size);
  }
  return t + " is damaged: its bytes do not match the checksum the image recorded";
}

}  // namespace tolvane::engine
