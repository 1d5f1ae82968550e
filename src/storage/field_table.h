// FieldTable: the per-database field names that binary (tvbin) records refer
// to by number. A name's position in `names` is its field id;
// ids are dense from 0 and the table only grows.
//
// File "field_table.bin" (and its byte-identical copies "field_table.bin.1",
// "field_table.bin.2"):
//   0-3  "TVFT"
//   4    version, 1
//   5-8  CRC-32 (ISO-HDLC) of bytes 9.., u32 little-endian
//   9-   LEB128 name count, then per name: LEB128 byte length, UTF-8 bytes
//
// Nothing in the system writes these files any more (compaction writes JSON
// records); the open still reads them, because binary
// records written by older images must stay readable.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "util/result.h"

namespace tolvane::inline storage {

class Env;

inline constexpr char kFieldTableMagic[4] = {'T', 'V', 'F', 'T'};
inline constexpr uint8_t kFieldTableVersion = 1;
inline constexpr size_t kFieldTableHeaderSize = 9;
// The three file names, in the order the open tries them.
inline constexpr const char* kFieldTableFiles[3] = {"field_table.bin", "field_table.bin.1",
                                                    "field_table.bin.2"};

struct FieldTable {
  std::vector<std::string> names;                    // id -> name
  absl::flat_hash_map<std::string, uint32_t> ids;  // name -> id (later id wins)

  size_t size() const { return names.size(); }
  bool empty() const { return names.empty(); }
  std::optional<uint32_t> id_of(std::string_view name) const {
    auto it = ids.find(absl::string_view(name.data(), name.size()));
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  // The existing id of the name, or appends it and returns the new id.
  uint32_t intern(std::string_view name);

  // The file bytes ("TVFT", version, CRC, body).
  std::string to_frame() const;
  // None unless the bytes are a well-formed file: longer than 8 bytes, magic,
  // version 1, CRC match, every name within the input and valid UTF-8.
  // Bytes after the last name are ignored; a repeated name stays twice in
  // `names` and `ids` keeps the later id.
  static std::optional<FieldTable> from_frame(std::string_view bytes);

  friend bool operator==(const FieldTable& a, const FieldTable& b) { return a.names == b.names; }
};

// Reads "field_table.bin", then ".1", then ".2" from the directory and returns
// the first that from_frame accepts; an empty table when none does (missing,
// unreadable or damaged files are not errors).
FieldTable load_field_table(Env& env, const std::string& dir);

// Writes to_frame() of the table to the three files in order, each replaced
// atomically ("<name>.tmp", fsync, rename, directory fsync). Compaction does
// not call this; tests and tools use it.
Status save_field_table(Env& env, const std::string& dir, const FieldTable& table);

}  // namespace tolvane::storage
