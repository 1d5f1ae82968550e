/*
 * Writes and reads the two index image files: a magic string, a little-endian u32 record count,
 * then the records. write_image writes the header with the number of entries it was given and
 * appends each record the per-kind serializer accepts. If any entry was left out, it rewrites the
 * count at offset 0 before finishing, so the header matches the records written. The readers check
 * the header and parse `count` records from the remaining bytes. They pass each record to keep,
 * which stores a name once, in its first-seen position, with its last index.
 */
#include "engine/index_images.h"

#include <absl/container/flat_hash_map.h>

#include "engine/synced_file.h"
#include "util/utf8.h"
#include "util/coding.h"

namespace tolvane::inline engine {

namespace {

std::string image_header(std::string_view magic, uint32_t count) {
  std::string h(magic);
  // An 8-byte magic plus this u32 makes the 12-byte header.
  put_le32(h, count);
  return h;
}

// Header first with the count of entries given; when some are left out, the
// count is written again at the end.
template <typename Index, typename Serialize>
Result<ImageWriteReport> write_image(Env& env, const std::string& path, std::string_view magic,
                                     std::span<const ImageEntry<Index>> indexes, Serialize&& serialize) {
  ImageWriteReport report;
  // The count field is a u32, so more entries than that cannot be declared.
  if (indexes.size() > UINT32_MAX) return Error::io("writing " + path + ": too many indexes");
  auto w = SyncedFileWriter::create(env, path);
  if (!w.ok()) return w.error();
  const uint32_t declared = uint32_t(indexes.size());
  TV_TRY(w->append(image_header(magic, declared)));
  std::string record;
  for (const auto& e : indexes) {
    // The record buffer is reused for every entry. Clearing it drops bytes a refused entry left
    // behind, such as a search entry's name.
    record.clear();
    if (!serialize(e, record)) {
      report.left_out.emplace_back(e.name);
      continue;
    }
    TV_TRY(w->append(record));
    ++report.written;
  }
  // Five entries with one left out are first declared as 5, then the header is rewritten to 4.
  if (report.written != declared) TV_TRY(w->overwrite(0, image_header(magic, report.written)));
  TV_TRY(w->finish());
  return report;
}

struct Cursor {
  std::string_view in;
  // Reads a little-endian u16 and advances; with fewer than 2 bytes left it returns false and
  // consumes nothing.
  bool u16(uint16_t& v) {
    if (in.size() < 2) return false;
    v = load_le16(in.data());
    in.remove_prefix(2);
    return true;
  }
};

// Checks the header; the count, and the records left in `rest`.
Result<uint32_t> read_header(std::string_view file, std::string_view magic, std::string_view bytes,
                             std::string_view& rest) {
  if (bytes.size() < kIndexImageHeaderSize)
    return Error::io(std::string(file) + ": shorter than its 12-byte header");
  // The magic is compared on its own length, and the count follows at offset 8.
  if (bytes.substr(0, magic.size()) != magic) return Error::io(std::string(file) + ": bad magic");
  const uint32_t count = load_le32(bytes.data() + 8);
  rest = bytes.substr(kIndexImageHeaderSize);
  return count;
}

// Records are numbered from 1 in the text: i = 0 reads "record 1 of N".
Error record_error(std::string_view file, uint32_t i, uint32_t count, const Error& e) {
  return Error::io(std::string(file) + ": record " + std::to_string(i + 1) + " of " +
                   std::to_string(count) + ": " + e.text);
}

// Adds a read index; a name seen before has its index replaced in place.
template <typename Index>
void keep(IndexImage<Index>& out, absl::flat_hash_map<std::string, size_t>& at, std::string name,
          Index index) {
  // A new name gets the next slot in `out`. Records a, b, a yield [a (third record's index), b].
  auto [it, fresh] = at.try_emplace(name, out.size());
  if (fresh) out.emplace_back(std::move(name), std::move(index));
  else out[it->second].second = std::move(index);
}

}  // namespace

Result<ImageWriteReport> write_gin_image(Env& env, const std::string& path,
                                         std::span<const ImageEntry<GINIndex>> indexes) {
  return write_image(env, path, kGinImageMagic, indexes,
                     [](const ImageEntry<GINIndex>& e, std::string& out) {
                       // A GIN record stores the index's own name, which the reader keys by, so an
                       // entry filed under another name is left out.
                       if (e.name != e.index->name()) return false;
                       return e.index->write_binary(out, gin_format::kGinVersion).ok();
                     });
}

Result<ImageWriteReport> write_search_image(Env& env, const std::string& path,
                                            std::span<const ImageEntry<SearchIndex>> indexes) {
  return write_image(env, path, kSearchImageMagic, indexes,
                     [](const ImageEntry<SearchIndex>& e, std::string& out) {
                       // The name length must fit the u16 prefix.
                       if (e.name.size() > kMaxIndexImageName) return false;
                       const uint16_t n = uint16_t(e.name.size());
                       put_le16(out, n);
                       out.append(e.name);
                       // Refused (a term or field name too long, too many
                       // fields) with nothing appended.
                       return e.index->write_binary(out).ok();
                     });
}

Result<GinImage> read_gin_image(std::string_view bytes) {
  constexpr std::string_view kFile = "gin.bin";
  std::string_view rest;
  auto count = read_header(kFile, kGinImageMagic, bytes, rest);
  if (!count.ok()) return count.error();
  GinImage out;
  absl::flat_hash_map<std::string, size_t> at;
  for (uint32_t i = 0; i < *count; ++i) {
    auto r = GINIndex::read_binary(rest, gin_format::kGinVersion);
    if (!r.ok()) return record_error(kFile, i, *count, r.error());
    keep(out, at, std::move(r->first), std::move(r->second));
  }
  return out;
}

Result<SearchImage> read_search_image(std::string_view bytes) {
  constexpr std::string_view kFile = "search.bin";
  std::string_view rest;
  auto count = read_header(kFile, kSearchImageMagic, bytes, rest);
  if (!count.ok()) return count.error();
  SearchImage out;
  absl::flat_hash_map<std::string, size_t> at;
  for (uint32_t i = 0; i < *count; ++i) {
    // The cursor works on a copy: `rest` advances only once the whole entry has been read.
    Cursor c{rest};
    uint16_t len = 0;
    // The length is checked before taking the name, so a truncated entry fails instead of reading
    // past the end.
    if (!c.u16(len) || c.in.size() < len)
      return record_error(kFile, i, *count, Error::io("unexpected end of file"));
    std::string_view name = c.in.substr(0, len);
    if (!is_valid_utf8(name)) return record_error(kFile, i, *count, Error::io(utf8_error_text(name)));
    c.in.remove_prefix(len);
    auto ix = SearchIndex::read_binary(c.in);
    if (!ix.ok()) return record_error(kFile, i, *count, ix.error());
    rest = c.in;
    keep(out, at, std::string(name), std::move(*ix));
  }
  return out;
}

}  // namespace tolvane::engine
