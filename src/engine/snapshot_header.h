// The 16-byte header of "snapshot.json" and the newer-format refusal.
//
// Header (little-endian): "TVSNAP" 00 00 | u32 format version | u32 body
// checksum. The JSON body follows at byte 16. A file shorter than 16 bytes,
// or whose first 8 bytes are not the magic, is a headerless file of version
// 1 whose body starts at byte 0.
//
// The last word is the CRC-32C of the body, never 0 when present; older
// writers left it 0, and such a body is read without a check (unless the
// body records the checksums of its files, which only writers that also
// fill this word do: then its 0 is damage).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::inline engine {

inline constexpr uint32_t kSnapshotVersion = 3;
inline constexpr size_t kSnapshotHeaderSize = 16;

struct SnapshotProbe {
  uint32_t version = 1;
  uint64_t body_offset = 0;
  uint32_t body_crc32c = 0;  // 0: none recorded
};

std::string snapshot_header_bytes(uint32_t version, uint32_t body_crc32c = 0);
// Looks at no more than the first 16 bytes; never fails.
SnapshotProbe snapshot_probe(std::string_view first_bytes);
// The three-line refusal for a file written by a newer version.
std::string newer_format_msg(std::string_view what, uint32_t found, uint32_t supported);

}  // namespace tolvane::engine
