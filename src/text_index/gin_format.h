// Layout of one GIN record (all integers little-endian), as written by
// GINIndex::write_binary and read by GINIndex::read_binary:
//
//   name length   u16    byte length of the field name (at most 65,535)
//   name          bytes  the field name, UTF-8
//   version       u32    record version (kGinVersion today)
//   id count      u64    number of document positions
//   ids           u64 each, the node id at each position, in position order
//   bitmap count  u32    number of (key, bitmap) entries
//   per entry:    key u32 (trigram key), length u32, then `length` bytes of a
//                 Roaring bitmap of positions in the portable format
//
// Entries come in no particular order; a key repeated later replaces the
// earlier bitmap. Positions at or past the id count are ignored.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tolvane::inline text_index::gin_format {

constexpr uint32_t kGinVersion = 2;
constexpr size_t kMaxNameBytes = 0xFFFF;
constexpr size_t kIdBytes = 8;
// Key and length of one bitmap entry, before its bytes.
constexpr size_t kEntryHeaderBytes = 8;

}  // namespace tolvane::text_index::gin_format
