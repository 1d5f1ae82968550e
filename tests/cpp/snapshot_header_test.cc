/*
 * These tests check the fixed 16-byte snapshot header. It holds an 8-byte magic, the format
 * version as a little-endian u32 at offset 8, and the body checksum as a little-endian u32 at
 * offset 12. snapshot_probe reads those words back and reports the body offset. Input too short or
 * without the magic is headerless: version 1, offset 0. A second test pins the exact text refusing
 * a newer format.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/snapshot_header.h"

using namespace tolvane;

TEST(SnapshotHeader, BytesAndProbe) {
  std::string h = snapshot_header_bytes(3);
  EXPECT_EQ(h, std::string("TVSNAP\0\0\x03\0\0\0\0\0\0\0", 16));
  auto p = snapshot_probe(h + "{}");
  EXPECT_EQ(p.version, 3u);
  EXPECT_EQ(p.body_offset, 16u);
  EXPECT_EQ(p.body_crc32c, 0u);
  // The last word is the body's checksum.
  std::string v4 = snapshot_header_bytes(4, 0x52030201);
  // With a checksum of 0x52030201, bytes 12 to 15 are 01 02 03 52, least significant first.
  EXPECT_EQ(v4.substr(12), std::string("\x01\x02\x03\x52", 4));
  EXPECT_EQ(snapshot_probe(v4).version, 4u);
  EXPECT_EQ(snapshot_probe(v4).body_crc32c, 0x52030201u);
  // Headerless: too short, or not the magic.
  for (const std::string& b : {std::string("{\"version\":3}"), h.substr(0, 15),
                               std::string("TVSNAQ\0\0\x03\0\0\0\0\0\0\0", 16), std::string()}) {
    auto q = snapshot_probe(b);
    EXPECT_EQ(q.version, 1u);
    EXPECT_EQ(q.body_offset, 0u);
  }
}

TEST(SnapshotHeader, NewerFormatMessage) {
  EXPECT_EQ(newer_format_msg("snapshot", 4, 3),
            "this database was written by a newer tolvane (snapshot format v4; this build "
            "supports up to v3). Your data is intact \xE2\x80\x94 this is a version check, not "
            "corruption.\n  \xE2\x86\x92 Upgrade tolvane to the version that wrote it, then open "
            "normally.\n  \xE2\x86\x92 Or open it with that newer tolvane and run `tolvane "
            "migrate <db>` to rewrite it in a format this build can read.");
}
