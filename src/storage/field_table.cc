// FieldTable and its three files. File access goes through the
// Env seam of storage/file.h.
#include "storage/field_table.h"

#include <fcntl.h>

#include <cstring>
#include <limits>

#include "storage/file.h"

#include "util/utf8.h"
#include "util/crc32.h"
#include "util/coding.h"

namespace tolvane::inline storage {

uint32_t FieldTable::intern(std::string_view name) {
  // A name already present keeps its id, so interning the same name twice adds nothing.
  if (auto id = id_of(name)) return *id;
  // The new id is the count before the append: with three names held, a fourth gets id 3, which
  // keeps ids dense from 0.
  uint32_t id = uint32_t(names.size());
  names.emplace_back(name);
  ids.emplace(std::string(name), id);
  return id;
}

std::string FieldTable::to_frame() const {
  // The body is built first because the header's CRC covers the body bytes alone.
  std::string body;
  put_uv(body, names.size());
  for (const auto& n : names) {
    put_uv(body, n.size());
    body += n;
  }
  // The magic has no terminating NUL, so its length of 4 is given explicitly.
  std::string out(kFieldTableMagic, 4);
  out.push_back(char(kFieldTableVersion));
  put_le32(out, crc32(body));
  out += body;
  return out;
}

std::optional<FieldTable> FieldTable::from_frame(std::string_view bytes) {
  // The 9-byte header plus at least one body byte for the name count means that 8 bytes or fewer
  // can never be a valid file.
  if (bytes.size() <= 8 || std::memcmp(bytes.data(), kFieldTableMagic, 4) != 0 ||
      static_cast<uint8_t>(bytes[4]) != kFieldTableVersion)
    return std::nullopt;
  const uint32_t stored = load_le32(bytes.data() + 5);
  std::string_view body = bytes.substr(kFieldTableHeaderSize);
  if (crc32(body) != stored) return std::nullopt;
  size_t pos = 0;
  // get_uv advances pos past the count and yields none when the varint is cut off or malformed.
  auto count = get_uv(body, pos);
  // Every name takes at least its one length byte, and every id fits the
  // 32 bits of a field id.
  if (!count || *count > body.size() - pos ||
      *count > uint64_t(std::numeric_limits<uint32_t>::max()) + 1)
    return std::nullopt;
  FieldTable t;
  t.names.reserve(size_t(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = get_uv(body, pos);
    // Comparing against the remaining bytes, rather than adding len to pos, keeps a huge length
    // from wrapping around.
    if (!len || *len > body.size() - pos) return std::nullopt;
    std::string_view name = body.substr(pos, size_t(*len));
    pos += size_t(*len);
    if (!is_valid_utf8(name)) return std::nullopt;
    t.names.emplace_back(name);
    // A repeated name, e.g. "a" at ids 0 and 2, leaves both entries in names and maps "a" to 2.
    t.ids.insert_or_assign(std::string(name), uint32_t(i));  // later id wins
  }
  // Bytes left after the last name are not examined.
  return t;
}

namespace {

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole(Env& env, const std::string& path) {
  auto f = env.open(path, O_RDONLY);
  if (!f.ok()) return std::nullopt;
  auto size = env.size(*f);
  if (!size.ok()) return std::nullopt;
  // The buffer is sized from fstat; if fewer bytes can then be read from offset 0, the file counts
  // as unreadable.
  std::string out(size_t(*size), '\0');
  // An empty file skips the read and yields an empty string, which from_frame then rejects.
  if (!out.empty() && !env.read_exact_at(*f, out.data(), out.size(), 0)) return std::nullopt;
  return out;
}

// Writes "<path>.tmp", syncs it, renames it over path and syncs the directory.
Status replace_file(Env& env, const std::string& dir, const std::string& path,
                    std::string_view bytes) {
  // Writing beside the target and renaming over it means a reader sees either the old file or the
  // whole new one.
  std::string tmp = path + ".tmp";
  {
    auto f = env.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f.ok()) return f.error();
    Status st = env.write_at(*f, bytes.data(), bytes.size(), 0);
    if (!st.ok()) st = file_error("writing", tmp, st.error());
    if (st.ok()) {
      st = env.sync_all(*f);
      if (!st.ok()) st = file_error("syncing", tmp, st.error());
    }
    // On a failed write or sync, the descriptor is closed before the temporary file is removed,
    // and the target stays untouched.
    if (!st.ok()) {
      f->close();
      (void)env.remove(tmp);
      return st;
    }
  }
  Status st = env.rename(tmp, path);
  if (!st.ok()) {
    (void)env.remove(tmp);
    return st;
  }
  // Syncing the directory makes the rename itself durable; an empty dir stands for the current
  // directory.
  return env.sync_dir(dir.empty() ? "." : dir);
}

}  // namespace

FieldTable load_field_table(Env& env, const std::string& dir) {
  for (const char* name : kFieldTableFiles) {
    auto bytes = read_whole(env, path_join(dir, name));
    // A missing file, an unreadable file and one that from_frame rejects all move on to the next
    // copy.
    if (!bytes) continue;
    if (auto t = FieldTable::from_frame(*bytes)) return std::move(*t);
  }
  return FieldTable{};
}

Status save_field_table(Env& env, const std::string& dir, const FieldTable& table) {
  std::string frame = table.to_frame();
  // TV_TRY returns at the first failing file, so the copies after it keep their old contents.
  for (const char* name : kFieldTableFiles) TV_TRY(replace_file(env, dir, path_join(dir, name), frame));
  return {};
}

}  // namespace tolvane::storage
