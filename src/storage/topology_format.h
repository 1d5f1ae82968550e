// Constants of the nine topology files and the little-endian
// helpers their writer and readers share.
//
// Every file starts with a 16-byte header: 8-byte magic (ASCII padded with
// zero bytes), u32 version (written as 2), u32 reserved (0). All integers are
// little-endian. Bodies:
//   nodes.bin    u64 n; n records of 32 bytes at 24 + 32i: u64 node id,
//                u64 payload offset, u32 payload length, i32 collection id,
//                i32 spatial index, 4 zero bytes. (Versions 0 and 1: 24-byte
//                records without the node id.)
//   adj_*.bin    u64 n; u64 block start (40 + 8n); n + 1 u64 absolute block
//                offsets at 32 + 8i; blocks: LEB128 k, stream-vbyte deltas of
//                the neighbour indexes, k u32 edge type ids, k i32 meta ids.
//   idx.bin      u64 n; n pairs (u64 node id, u64 node index) sorted by id.
//   slugs.bin, edgemeta.bin, collections.bin: blob tables: u64 c; c + 1 u64
//                absolute offsets at 24 + 8k; blob k = [off k, off k+1).
//   dict.bin     two name tables (collections, edge types): u32 count, then
//                per name u16 length and the bytes.
//   spatial.bin  u64 s; s records of six f64 at 24 + 48k.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "util/coding.h"
#include "util/result.h"

namespace tolvane::inline storage::topology {

inline constexpr size_t kHeaderSize = 16;
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kNodeRecordSize = 32;       // version 2
inline constexpr size_t kNodeRecordSizeV1 = 24;     // versions 0 and 1
// A dictionary name's length is a u16: longer names cannot be written.
inline constexpr size_t kMaxDictNameBytes = 65535;

inline constexpr std::string_view kMagicNodes{"TVNODE\0\0", 8};
inline constexpr std::string_view kMagicAdjFwd{"TVADJF\0\0", 8};
inline constexpr std::string_view kMagicAdjRev{"TVADJR\0\0", 8};
inline constexpr std::string_view kMagicIdx{"TVIDX\0\0\0", 8};
inline constexpr std::string_view kMagicSlugs{"TVSLUG\0\0", 8};
inline constexpr std::string_view kMagicDict{"TVDICT\0\0", 8};
inline constexpr std::string_view kMagicSpatial{"TVSPAT\0\0", 8};
inline constexpr std::string_view kMagicEdgeMeta{"TVEMET\0\0", 8};
inline constexpr std::string_view kMagicCollections{"TVCOLL\0\0", 8};

// File names of the nine sections, in TopologyBlob member order.
inline constexpr const char* kSectionFiles[9] = {
    "nodes.bin", "adj_fwd.bin", "adj_rev.bin",  "idx.bin",        "slugs.bin",
    "dict.bin",  "spatial.bin", "edgemeta.bin", "collections.bin"};

// Error texts of check_header.
inline constexpr const char* kBadMagicText = "topology: bad or missing magic";

// Bounds-checked reads: none when [at, at + size) is not inside s.
inline std::optional<uint64_t> read_u64(std::string_view s, uint64_t at) {
  if (at > s.size() || s.size() - at < 8) return std::nullopt;
  return load_le(s.data() + at, 8);
}
inline std::optional<uint32_t> read_u32(std::string_view s, uint64_t at) {
  if (at > s.size() || s.size() - at < 4) return std::nullopt;
  return uint32_t(load_le(s.data() + at, 4));
}
inline std::optional<uint16_t> read_u16(std::string_view s, uint64_t at) {
  if (at > s.size() || s.size() - at < 2) return std::nullopt;
  return uint16_t(load_le(s.data() + at, 2));
}

// Appends the 16-byte header.
void put_header(std::string& out, std::string_view magic8);

// Nothing when the section starts with the magic and has a version of at
// most 2; otherwise an I/O error "topology: bad or missing magic" (shorter
// than 16 bytes or other magic) or "topology: version {v} newer than
// supported 2".
Status check_header(std::string_view section, std::string_view magic8);
// The header's version (the section must be at least 16 bytes).
uint32_t header_version(std::string_view section);

}  // namespace tolvane::storage::topology

namespace tolvane::inline storage {

// A collection or edge-type name must fit the 16-bit length of "dict.bin".
// Nothing when it does; otherwise an I/O error naming the limit, e.g.
// "collection name too long: 70000 bytes (limit 65535 bytes)". The write
// paths call this before anything is logged (upsert, link); `what` names the
// kind of name in the text.
Status check_dictionary_name(std::string_view name, std::string_view what = "name");

}  // namespace tolvane::storage
