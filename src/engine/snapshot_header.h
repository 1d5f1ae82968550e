// The 16-byte header of "snapshot.json" and the newer-format refusal.
//
// Header (little-endian): "TVSNAP" 00 00 | u32 format version | u32 reserved (0).
// The JSON body follows at byte 16. A file shorter than 16 bytes, or whose
// first 8 bytes are not the magic, is a headerless file of version 1 whose
// body starts at byte 0.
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
};

std::string snapshot_header_bytes(uint32_t version);
// Looks at no more than the first 16 bytes; never fails.
SnapshotProbe snapshot_probe(std::string_view first_bytes);
// The three-line refusal for a file written by a newer version.
std::string newer_format_msg(std::string_view what, uint32_t found, uint32_t supported);

}  // namespace tolvane::engine
