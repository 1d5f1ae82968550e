/*
 * Tests EdgeMetaFile, which stores JSON metadata records under consecutive ids in edge_meta.bin.
 * The fixture gives each test a fresh temporary directory and a POSIX env, and size() reads the
 * file's byte length. The tests check that records are written as compact dumps with sorted keys,
 * laid end to end. They check reads before and after remap(), that every open starts from an empty
 * file, and that a record over 65535 bytes is refused whole.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/edge_meta_file.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

class EdgeMetaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char tmpl[] = "/tmp/edge_meta_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = make_posix_env();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<EdgeMetaFile> open() {
    auto f = EdgeMetaFile::open(env_, dir_);
    EXPECT_TRUE(f.ok());
    return std::move(*f);
  }
  uint64_t size() { return fs::file_size(dir_ + "/edge_meta.bin"); }
  std::string dir_;
  std::shared_ptr<Env> env_;
};

Json parse(std::string_view s) { return *Json::parse(s); }

}  // namespace

TEST_F(EdgeMetaFileTest, StoresCompactSortedRecords) {
  auto f = open();
  EXPECT_EQ(f->store(parse("{\"b\": 1, \"a\": [true]}")), 0);
  EXPECT_EQ(f->store(Json()), 1);
  // Two records end to end with no separator: 19 bytes of object plus 4 of null.
  EXPECT_EQ(size(), std::string("{\"a\":[true],\"b\":1}null").size());
  // Before the remap, reads are positioned reads; after it, from the map.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(f->get(0)->dump(), "{\"a\":[true],\"b\":1}");
    auto null_meta = f->get(1);
    ASSERT_TRUE(null_meta.has_value());  // JSON null, not none
    EXPECT_TRUE(null_meta->is_null());
    EXPECT_FALSE(f->get(2).has_value());
    EXPECT_FALSE(f->get(-1).has_value());
    f->remap();
  }
  f->store(parse("\"late\""));
  EXPECT_EQ(f->get(2)->str(), "late");
}

TEST_F(EdgeMetaFileTest, ReopenDoesNotGrowTheFile) {
  for (int open_no = 0; open_no < 5; ++open_no) {
    auto f = open();
    // Each open finds the file empty, so repeated opens storing the same ten records end at 70
    // bytes, not 350.
    EXPECT_EQ(size(), 0u);
    // What every open re-stores from the image and the log.
    for (int i = 0; i < 10; ++i) f->store(parse("{\"w\":" + std::to_string(i) + "}"));
    f->remap();
    EXPECT_EQ(f->get(9)->dump(), "{\"w\":9}");
  }
  EXPECT_EQ(size(), 10 * std::string("{\"w\":0}").size());
}

TEST_F(EdgeMetaFileTest, OversizedRecordsAreRefusedNotCut) {
  // The largest accepted dump is 65535 bytes, and one more character makes 65536.
  Json fits = Json(std::string(65533, 'x'));  // 65535 bytes with its quotes
  Json too_big = Json(std::string(65534, 'x'));
  EXPECT_TRUE(edge_meta_acceptable(fits).ok());
  auto st = edge_meta_acceptable(too_big);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("too large"), std::string::npos);
  auto f = open();
  EXPECT_EQ(f->store(fits), 0);
  EXPECT_EQ(f->get(0)->str().size(), 65533u);
  // The refusal throws before writing, so the count stays 1 and the size stays 65535.
  EXPECT_THROW(f->store(too_big), StorageFailure);
  EXPECT_EQ(f->count(), 1u);
  EXPECT_EQ(size(), 65535u);
}
