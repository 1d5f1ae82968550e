// Snapshot header bytes, probe and newer-format message.
#include "engine/snapshot_header.h"

#include <cstring>

#include "util/coding.h"

namespace tolvane::inline engine {

namespace {
// The eight magic bytes are compared as raw memory, so both trailing zero bytes must match as
// well.
constexpr char kMagic[8] = {'T', 'V', 'S', 'N', 'A', 'P', 0, 0};
}

// The result is always kSnapshotHeaderSize bytes, so snapshot_probe of it reads back the same
// version and checksum; the default checksum of 0 writes the "none recorded" word.
std::string snapshot_header_bytes(uint32_t version, uint32_t body_crc32c) {
  std::string h(kMagic, 8);
  put_le32(h, version);
  put_le32(h, body_crc32c);
  return h;
}

SnapshotProbe snapshot_probe(std::string_view b) {
  // Returning {} yields SnapshotProbe's defaults (version 1, body at offset 0, checksum 0), which
  // is how a short or unmarked file is read whole as its body.
  if (b.size() < kSnapshotHeaderSize || std::memcmp(b.data(), kMagic, 8) != 0) return {};
  return {load_le32(b.data() + 8), kSnapshotHeaderSize, load_le32(b.data() + 12)};
}

// For example, what = "snapshot", found = 4 and supported = 3 produce "(snapshot format v4; this
// build supports up to v3)" in the first line.
std::string newer_format_msg(std::string_view what, uint32_t found, uint32_t supported) {
  std::string m = "this database was written by a newer tolvane (";
  m += what;
  m += " format v" + std::to_string(found) + "; this build supports up to v" +
       std::to_string(supported) +
       "). Your data is intact \xE2\x80\x94 this is a version check, not corruption.\n"
       "  \xE2\x86\x92 Upgrade tolvane to the version that wrote it, then open normally.\n"
       "  \xE2\x86\x92 Or open it with that newer tolvane and run `tolvane migrate <db>` to "
       "rewrite it in a format this build can read.";
  return m;
}

}  // namespace tolvane::engine
