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
  std::string v4 = snapshot_header_bytes(4);
  v4[12] = 'R';  // the reserved word is not looked at
  EXPECT_EQ(snapshot_probe(v4).version, 4u);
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
