#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/vecfile.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

class VecFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vecfile_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = make_posix_env();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<VectorFile> open(std::string_view field = "emb", bool truncate = false) {
    auto f = VectorFile::open(env_, dir_, field, truncate);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().text);
    return std::move(*f);
  }
  std::string bytes(std::string_view field = "emb") {
    std::ifstream in(dir_ + "/" + vector_file_name(field), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
  std::shared_ptr<Env> env_;
};

std::vector<float> vec(std::optional<std::span<const float>> s) {
  if (!s) return {};
  return std::vector<float>(s->begin(), s->end());
}

}  // namespace

TEST_F(VecFileTest, RecordLayout) {
  std::vector<float> v = {1.0f, 2.0f, 3.0f};
  std::string rec = encode_vector_record(5, v);
  const unsigned char expect[] = {0x05, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0,
                                  0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40};
  ASSERT_EQ(rec.size(), 24u);
  EXPECT_EQ(rec, std::string(reinterpret_cast<const char*>(expect), 24));
  auto f = open();
  f->put(5, v);
  EXPECT_EQ(f->dim(), 3u);
  EXPECT_EQ(f->end(), 24u);
  EXPECT_EQ(bytes(), rec);
}

TEST_F(VecFileTest, NewRecordsInvisibleUntilRemap) {
  auto f = open();
  f->put(5, std::vector<float>{1, 2, 3});
  EXPECT_FALSE(f->get(5).has_value());
  f->remap();
  EXPECT_EQ(vec(f->get(5)), (std::vector<float>{1, 2, 3}));
  f->put(5, std::vector<float>{4, 5, 6});
  EXPECT_FALSE(f->get(5).has_value());  // the new record lies beyond the map
  f->remap();
  EXPECT_EQ(vec(f->get(5)), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(f->end(), 48u);
  ASSERT_TRUE(f->compact().ok());
  EXPECT_EQ(f->end(), 24u);
  EXPECT_EQ(fs::file_size(dir_ + "/vectors_emb.bin"), 24u);
  EXPECT_EQ(vec(f->get(5)), (std::vector<float>{4, 5, 6}));
}

TEST_F(VecFileTest, ReopenIndexesLatestAndCutsTornTail) {
  {
    auto f = open();
    f->put(1, std::vector<float>{1, 1});
    f->put(2, std::vector<float>{2, 2});
    f->put(1, std::vector<float>{3, 3});
  }
  {
    auto f = open();
    f->remap();
    EXPECT_EQ(vec(f->get(1)), (std::vector<float>{3, 3}));
    EXPECT_EQ(vec(f->get(2)), (std::vector<float>{2, 2}));
  }
  // A record torn by a crash: only part of it reached the file.
  std::string full = bytes();
  std::string torn = encode_vector_record(9, std::vector<float>{9, 9}).substr(0, 13);
  {
    std::ofstream out(dir_ + "/vectors_emb.bin", std::ios::binary | std::ios::app);
    out << torn;
  }
  {
    auto f = open();
    EXPECT_EQ(f->end(), full.size());
    EXPECT_EQ(bytes(), full);  // the torn bytes were cut off
    f->put(3, std::vector<float>{7, 7});
    f->remap();
    EXPECT_EQ(f->count(), 3u);
  }
  auto f = open();
  f->remap();
  EXPECT_EQ(vec(f->get(3)), (std::vector<float>{7, 7}));
  EXPECT_FALSE(f->get(9).has_value());
}

TEST_F(VecFileTest, RemoveForgetsAndCompactDrops) {
  auto f = open();
  f->put(1, std::vector<float>{1});
  f->put(2, std::vector<float>{2});
  f->remove(1);
  f->remap();
  EXPECT_FALSE(f->get(1).has_value());
  std::vector<uint64_t> ids;
  f->for_each([&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  EXPECT_EQ(ids, (std::vector<uint64_t>{2}));
  f->remove(2);
  ASSERT_TRUE(f->compact().ok());
  EXPECT_EQ(f->end(), 0u);
  EXPECT_EQ(fs::file_size(dir_ + "/vectors_emb.bin"), 0u);
  ids.clear();
  f->for_each([&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  EXPECT_TRUE(ids.empty());
}

TEST_F(VecFileTest, TruncateOpenStartsEmpty) {
  open()->put(1, std::vector<float>{1, 2});
  auto f = open("emb", true);
  EXPECT_EQ(f->end(), 0u);
  EXPECT_EQ(f->count(), 0u);
  EXPECT_EQ(f->dim(), 0u);
}

TEST(VecFileRules, Acceptable) {
  std::vector<float> ok = {1, 2, 3};
  EXPECT_TRUE(vector_acceptable("f", 0, ok).ok());
  EXPECT_TRUE(vector_acceptable("f", 3, ok).ok());
  auto st = vector_acceptable("f", 4, ok);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "vector dimension mismatch for field 'f': expected 4, got 3");
  EXPECT_FALSE(vector_acceptable("f", 0, std::vector<float>{}).ok());
  EXPECT_FALSE(vector_acceptable("f", 0, std::vector<float>(65536, 1.0f)).ok());
  EXPECT_TRUE(vector_acceptable("f", 0, std::vector<float>(65535, 1.0f)).ok());
  EXPECT_FALSE(vector_acceptable("f", 0, std::vector<float>{1, INFINITY}).ok());
  EXPECT_FALSE(vector_acceptable("f", 0, std::vector<float>{NAN}).ok());
}

TEST(VecFileRules, FieldNamesBecomeSafeFileNames) {
  struct Case {
    const char* field;
    const char* file;
  };
  std::vector<Case> cases = {
      {"emb", "vectors_emb.bin"},
      {"a.b-c_D9", "vectors_a.b-c_D9.bin"},
      {"../../etc/x", "vectors_..%2F..%2Fetc%2Fx.bin"},
      {"with space%", "vectors_with%20space%25.bin"},
      {"\xC3\xA9", "vectors_%C3%A9.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vector_file_name(c.field), c.file);
    auto back = vector_field_of_file_name(c.file);
    ASSERT_TRUE(back.has_value()) << c.file;
    EXPECT_EQ(*back, c.field);
  }
  for (const char* bad : {"vectors_.bin", "vectors_x.tmp", "other.bin", "vectors_%2.bin",
                          "vectors_%zz.bin"})
    EXPECT_FALSE(vector_field_of_file_name(bad).has_value()) << bad;
}

TEST_F(VecFileTest, EscapedFieldStaysInsideTheDirectory) {
  auto f = open("../escape");
  f->put(1, std::vector<float>{1});
  EXPECT_TRUE(fs::exists(dir_ + "/vectors_..%2Fescape.bin"));
}
