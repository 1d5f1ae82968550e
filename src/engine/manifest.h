// The manifest of a remote image ("manifest.json"): the list of the image's
// objects with their sizes and CRC-32 checksums, written by whatever
// publishes the image.
//
// JSON form: {"version": u32, "generation": u64, "segments": [...],
// "created_unix": u64}, each segment {"name": text, "size": u64,
// "crc32": u32} (the CRC as zlib's crc32 computes it). Every key is
// required; members come in any order, unknown ones are skipped, a repeated
// one is refused ("duplicate field `K`"), as is a missing one ("missing
// field `K`"), a value of another type or out of its integer range, and a
// manifest or segment written as an array.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tolvane::inline engine {

inline constexpr std::string_view kManifestName = "manifest.json";
// The manifest is read whole up to this size; a longer one is refused.
inline constexpr uint64_t kMaxManifestBytes = uint64_t(16) << 20;

struct ManifestSegment {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct Manifest {
  uint32_t version = 0;
  uint64_t generation = 0;
  std::vector<ManifestSegment> segments;
  uint64_t created_unix = 0;

  // The first segment of that exact name, nullptr when none is listed.
  const ManifestSegment* find(std::string_view name) const;
};

// Reads the JSON form; the error is the JSON reader's text ("missing field
// `crc32` at line 1 column 40"), without prefix.
Result<Manifest> read_manifest(std::string_view bytes);
// The JSON form (compact, keys in the order above), as a publisher writes it.
std::string write_manifest(const Manifest& m);

}  // namespace tolvane::engine
