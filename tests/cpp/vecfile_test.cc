#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "storage/disk_stores.h"
#include "storage/file_pool.h"
#include "storage/vecfile.h"
#include "storage/vecstore.h"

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
    EXPECT_TRUE(is_vector_file_name(c.file));
    EXPECT_FALSE(is_hashed_vector_file_name(c.file));
  }
  // Not a name vector_file_name gives: malformed escapes, other spellings
  // of a field (lower-case or needless escapes), the empty field's plain form.
  for (const char* bad : {"vectors_.bin", "vectors_x.tmp", "other.bin", "vectors_%2.bin",
                          "vectors_%zz.bin", "vectors_%c3%a9.bin", "vectors_%41.bin",
                          "vectors_%H0123.bin", "vectors_%H0123456789abcdef.bin",
                          "vectors_%S0123456789ABCDEF.bin"}) {
    EXPECT_FALSE(vector_field_of_file_name(bad).has_value()) << bad;
    EXPECT_FALSE(is_vector_file_name(bad)) << bad;
  }
}

TEST(VecFileRules, NamesTooLongForAFileAndTheEmptyNameAreHashed) {
  const std::string at_limit(239, 'a');  // "vectors_" + 239 + ".bin.tmp" is 255 bytes
  const std::string over = at_limit + "a";
  const std::string escaped_over(80, '/');  // 240 bytes once escaped
  EXPECT_EQ(vector_file_name(at_limit), "vectors_" + at_limit + ".bin");
  absl::flat_hash_map<std::string, std::string> recorded;
  for (const std::string& field :
       {over, escaped_over, std::string(), std::string(65535, '\xff'), std::string(250, 'x')}) {
    // The name new files get, and the one older builds gave.
    const std::string older = older_hashed_vector_file_name(field);
    for (const std::string& name : {vector_file_name(field), older}) {
      EXPECT_EQ(name.size(), name == older ? 30u : 78u);  // "vectors_%H" + 16 or "%S" + 64 + ".bin"
      EXPECT_TRUE(is_hashed_vector_file_name(name));
      EXPECT_TRUE(is_vector_file_name(name));
      // The name alone does not give the field; what was recorded beside it does.
      EXPECT_FALSE(vector_field_of_file_name(name).has_value());
      EXPECT_FALSE(vector_field_of_file_name(name, recorded).has_value());
      recorded[name] = field;
      EXPECT_EQ(vector_field_of_file_name(name, recorded), field);
    }
    EXPECT_NE(vector_file_name(field), older);
  }
  // A record that names a field of another file is not taken, in either form.
  for (const std::string& name : {vector_file_name(over), older_hashed_vector_file_name(over)}) {
    recorded[name] = "short";
    EXPECT_FALSE(vector_field_of_file_name(name, recorded).has_value());
    recorded[name] = escaped_over;
    EXPECT_FALSE(vector_field_of_file_name(name, recorded).has_value());
  }
  // Escaped names read without any record.
  EXPECT_EQ(vector_field_of_file_name("vectors_a%2Fb.bin", recorded), "a/b");
}

TEST_F(VecFileTest, EscapedFieldStaysInsideTheDirectory) {
  auto f = open("../escape");
  f->put(1, std::vector<float>{1});
  EXPECT_TRUE(fs::exists(dir_ + "/vectors_..%2Fescape.bin"));
}

// ---- the descriptor pool: many files, a few descriptors.

namespace {

size_t open_descriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

TEST_F(VecFileTest, ManyFilesShareABoundedPoolOfDescriptors) {
  const size_t before = open_descriptors();
  auto pool = FilePool::open_dir(env_, dir_, 4);
  ASSERT_TRUE(pool.ok());
  std::vector<std::unique_ptr<VectorFile>> files;
  for (int i = 0; i < 40; ++i) {
    auto f = VectorFile::open(*pool, "f" + std::to_string(i));
    ASSERT_TRUE(f.ok()) << f.error().text;
    files.push_back(std::move(*f));
  }
  // Two rounds of writes (the second supersedes the first), each file in turn.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      files[size_t(i)]->put(7, std::vector<float>{float(i), float(round)});
      files[size_t(i)]->remap();
      ASSERT_LE((*pool)->open_count(), 4u);
    }
  }
  EXPECT_LE(open_descriptors(), before + 5);  // the pool's four and the directory
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(files[size_t(i)]->compact().ok());
    EXPECT_EQ(files[size_t(i)]->end(), 20u);
    EXPECT_EQ(vec(files[size_t(i)]->get(7)), (std::vector<float>{float(i), 1}));
  }
  EXPECT_LE(open_descriptors(), before + 5);
  files.clear();
  EXPECT_EQ((*pool)->open_count(), 0u);
  // Reopened from their files.
  for (int i = 0; i < 40; i += 13) {
    auto f = VectorFile::open(*pool, "f" + std::to_string(i));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(vec((*f)->get(7)), (std::vector<float>{float(i), 1}));
  }
}

TEST_F(VecFileTest, AFileReplacedBehindTheStoreIsNotWrittenTo) {
  auto pool = FilePool::open_dir(env_, dir_, 1);
  ASSERT_TRUE(pool.ok());
  auto a = VectorFile::open(*pool, "a");
  auto b = VectorFile::open(*pool, "b");
  ASSERT_TRUE(a.ok() && b.ok());
  (*a)->put(1, std::vector<float>{1, 2});
  (*a)->remap();
  (*b)->put(1, std::vector<float>{3, 4});  // takes the pool's one descriptor
  {
    std::ofstream out(dir_ + "/other", std::ios::binary);
    out << "not a vector file";
  }
  fs::rename(dir_ + "/other", dir_ + "/vectors_a.bin");
  try {
    (*a)->put(2, std::vector<float>{5, 6});
    FAIL() << "a write into a file that replaced the store's own";
  } catch (const StorageFailure& e) {
    EXPECT_NE(std::string(e.what()).find("another file has taken its name"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(bytes("a"), "not a vector file");
  EXPECT_EQ(vec((*a)->get(1)), (std::vector<float>{1, 2}));  // still read through its map
}

TEST_F(VecFileTest, LinksAreNotFollowed) {
  const std::string target = dir_ + "/target";
  { std::ofstream out(target, std::ios::binary); }
  fs::create_symlink(target, dir_ + "/vectors_emb.bin");
  auto f = VectorFile::open(env_, dir_, "emb");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().text.find("vectors_emb.bin"), std::string::npos) << f.error().text;
  EXPECT_EQ(fs::file_size(target), 0u);
}

// ---- view epochs. A graph caches spans of the store's vectors and refreshes
// them all only when the epoch moved: an unmoved epoch must leave every span
// of an id other than the one written or removed readable and unchanged.

namespace {

enum class Op { PutNew, PutOver, Remove, RemoveAbsent, Remap, Compact };

struct EpochCase {
  const char* name;
  Op op;
  // Whether the epoch must move (memory store, file store); none: either
  // may hold (a remap that may or may not leave the map where it was).
  std::optional<bool> memory_moves, file_moves;
};

// Stores ids 1..40 (dimension 4), applies the op to id 7 (PutNew: id 99),
// remaps as the database does after every write, and checks the contract;
// returns whether the epoch moved.
bool apply_and_check(VectorStore& store, Op op) {
  for (uint64_t id = 1; id <= 40; ++id) {
    store.put(id, std::vector<float>{float(id), 1, 2, 3});
  }
  store.remap();
  std::map<uint64_t, std::pair<const float*, std::vector<float>>> before;
  for (uint64_t id = 1; id <= 40; ++id) {
    auto v = store.get(id);
    EXPECT_TRUE(v.has_value());
    before[id] = {v->data(), std::vector<float>(v->begin(), v->end())};
  }
  const uint64_t epoch = store.view_epoch();
  uint64_t touched = 7;
  switch (op) {
    case Op::PutNew: touched = 99, store.put(99, std::vector<float>{9, 9, 9, 9}); break;
    case Op::PutOver: store.put(7, std::vector<float>{7, 7, 7, 7}); break;
    case Op::Remove: store.remove(7); break;
    case Op::RemoveAbsent: touched = 1000, store.remove(1000); break;
    case Op::Remap: break;
    case Op::Compact: EXPECT_TRUE(store.compact().ok()); break;
  }
  store.remap();
  const bool moved = store.view_epoch() != epoch;
  if (!moved && op == Op::PutOver && !store.on_disk()) {
    // Overwritten in place: the span handed out before shows the new values.
    EXPECT_EQ(store.get(7)->data(), before[7].first);
    EXPECT_EQ(std::vector<float>(before[7].first, before[7].first + 4),
              (std::vector<float>{7, 7, 7, 7}));
  }
  if (!moved) {
    for (const auto& [id, held] : before) {
      if (id == touched) continue;
      auto now = store.get(id);
      EXPECT_TRUE(now.has_value()) << id;
      if (!now) continue;
      EXPECT_EQ(now->data(), held.first) << id;
      EXPECT_EQ(std::vector<float>(held.first, held.first + 4), held.second) << id;
    }
  }
  return moved;
}

}  // namespace

TEST_F(VecFileTest, ViewEpochMovesExactlyWhenEarlierSpansMayDie) {
  const EpochCase cases[] = {
      {"put of a new id", Op::PutNew, false, std::nullopt},
      {"put over an id", Op::PutOver, false, std::nullopt},  // memory: in place
      {"remove", Op::Remove, false, false},  // only the removed id's span dies
      {"remove of an absent id", Op::RemoveAbsent, false, false},
      {"remap with nothing appended", Op::Remap, false, false},
      {"compact", Op::Compact, false, true},
  };
  for (const EpochCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryVectorStore memory;
    const bool memory_moved = apply_and_check(memory, c.op);
    if (c.memory_moves) {
      EXPECT_EQ(memory_moved, *c.memory_moves);
    }
    FileVectorStore file(open("emb", /*truncate=*/true));
    const bool file_moved = apply_and_check(file, c.op);
    if (c.file_moves) {
      EXPECT_EQ(file_moved, *c.file_moves);
    }
  }
}

TEST_F(VecFileTest, ViewEpochsOfDistinctStoresNeverMeet) {
  // A graph handed a replacement store must see another epoch, whatever
  // either store did.
  MemoryVectorStore a, b;
  FileVectorStore c(open());
  const uint64_t epochs[] = {a.view_epoch(), b.view_epoch(), c.view_epoch()};
  EXPECT_NE(epochs[0], epochs[1]);
  EXPECT_NE(epochs[1], epochs[2]);
  EXPECT_NE(epochs[0], epochs[2]);
  a.put(1, {1});
  a.put(1, {2});
  MemoryVectorStore d;
  EXPECT_NE(d.view_epoch(), a.view_epoch());
}

TEST_F(VecFileTest, RemapOfAGrowingFileKeepsEveryRecordReadable) {
  // Appends and remaps interleaved: every record stays readable through the
  // map, and the vector of each id is its latest.
  auto f = open();
  std::map<uint64_t, float> latest;
  std::set<uint64_t> epochs;
  for (uint64_t i = 0; i < 2000; ++i) {
    const uint64_t id = (i * 7919) % 300;
    f->put(id, std::vector<float>{float(i), float(id)});
    if (i % 3 == 0) {
      f->remap();
      latest[id] = float(i);
      epochs.insert(f->view_epoch());
    } else if (!latest.contains(id)) {
      // Appended since the last remap: not visible yet, though the map
      // reaches past the file's end.
      EXPECT_FALSE(f->get(id).has_value()) << id;
    }
    if (i % 3 != 0) latest[id] = float(i);
  }
  // The map grows by doubling: the vectors moved a logarithmic number of
  // times, not once per remap.
  EXPECT_LE(epochs.size(), 16u);
  f->remap();
  for (const auto& [id, first] : latest) {
    EXPECT_EQ(vec(f->get(id)), (std::vector<float>{first, float(id)})) << id;
  }
  size_t seen = 0;
  f->for_each([&](uint64_t id, std::span<const float> v) {
    ++seen;
    EXPECT_EQ(v[0], latest.at(id));
  });
  EXPECT_EQ(seen, latest.size());
}

TEST(MemoryVectorStore, RowsStayPutAlignedAndAreReused) {
  // Vectors of the store's dimension lie in 64-byte aligned rows that never
  // move, however many chunks the store grows by; a removed vector's row
  // serves the next new id.
  MemoryVectorStore store;
  constexpr size_t kDim = 37;
  auto vec_of = [](uint64_t id) {
    std::vector<float> v(kDim);
    for (size_t j = 0; j < kDim; ++j) v[j] = float(id) + float(j) / 64.0f;
    return v;
  };
  std::vector<const float*> first;
  for (uint64_t id = 0; id < 20000; ++id) {
    store.put(id, vec_of(id));
    if (id < 100) first.push_back(store.get(id)->data());
  }
  EXPECT_EQ(store.size(), 20000u);
  EXPECT_EQ(store.dimension(), kDim);
  for (uint64_t id = 0; id < 20000; ++id) {
    auto v = store.get(id);
    ASSERT_TRUE(v.has_value()) << id;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v->data()) % 64, 0u) << id;
    EXPECT_EQ(vec(v), vec_of(id)) << id;
    if (id < 100) {
      EXPECT_EQ(v->data(), first[id]) << id;
    }
  }
  const float* freed = store.get(7)->data();
  store.remove(7);
  EXPECT_FALSE(store.get(7).has_value());
  store.put(123456, vec_of(5));
  EXPECT_EQ(store.get(123456)->data(), freed);
  size_t seen = 0;
  store.for_each([&](uint64_t id, std::span<const float> v) {
    ++seen;
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), vec_of(id == 123456 ? 5 : id)) << id;
  });
  EXPECT_EQ(seen, 20000u);
}

TEST(MemoryVectorStore, VectorsOfAnotherLengthKeepTheirOwnLength) {
  // The first non-empty vector fixes the dimension; a vector of another
  // length is still stored and read back whole. The epoch moves when an
  // id's vector changes length (its old storage is given up), not when a
  // vector of the same length is overwritten.
  MemoryVectorStore store;
  store.put(1, {});
  EXPECT_EQ(store.dimension(), 0u);
  store.put(2, {1, 2, 3, 4});
  EXPECT_EQ(store.dimension(), 4u);
  store.put(3, {5, 6});
  EXPECT_EQ(vec(store.get(1)), std::vector<float>{});
  EXPECT_TRUE(store.get(1).has_value());
  EXPECT_EQ(vec(store.get(3)), (std::vector<float>{5, 6}));
  const uint64_t e0 = store.view_epoch();
  const float* at = store.get(3)->data();
  store.put(3, {7, 8});
  EXPECT_EQ(store.view_epoch(), e0);
  EXPECT_EQ(store.get(3)->data(), at);
  EXPECT_EQ(vec(store.get(3)), (std::vector<float>{7, 8}));
  store.put(3, {1, 1, 1, 1});  // now of the dimension
  const uint64_t e1 = store.view_epoch();
  EXPECT_NE(e1, e0);
  EXPECT_EQ(vec(store.get(3)), (std::vector<float>{1, 1, 1, 1}));
  store.put(2, {9});  // and the other way
  EXPECT_NE(store.view_epoch(), e1);
  EXPECT_EQ(vec(store.get(2)), std::vector<float>{9});
  EXPECT_EQ(store.size(), 3u);
  std::map<uint64_t, std::vector<float>> all;
  store.for_each([&](uint64_t id, std::span<const float> v) { all[id].assign(v.begin(), v.end()); });
  EXPECT_EQ(all, (std::map<uint64_t, std::vector<float>>{
                     {1, {}}, {2, {9}}, {3, {1, 1, 1, 1}}}));
  store.remove(2);
  store.remove(3);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.get(2).has_value());
  EXPECT_FALSE(store.get(3).has_value());
}

TEST_F(VecFileTest, AGrowingFileKeepsItsVectorsWhereTheyAre) {
  // Opened over records (and, the second time, empty), then grown to many
  // times its size with remaps between: no vector moves, so the view epoch
  // stays and every span handed out before still reads its vector. A
  // proximity graph over the file then never reads every vector again.
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty at open" : "records at open");
    {
      auto f = open("emb", /*truncate=*/true);
      if (!empty) {
        for (uint64_t id = 0; id < 100; ++id) f->put(id, std::vector<float>(16, float(id)));
      }
    }
    auto f = open();
    if (empty) {
      f->put(0, std::vector<float>(16, 0.0f));
      f->remap();
    }
    const uint64_t epoch = f->view_epoch();
    const float* first = f->get(0)->data();
    for (uint64_t id = 1000; id < 9000; ++id) {
      f->put(id, std::vector<float>(16, float(id)));
      if (id % 97 == 0) {
        f->remap();
        ASSERT_EQ(f->view_epoch(), epoch) << id;
      }
    }
    f->remap();
    EXPECT_EQ(f->view_epoch(), epoch);
    EXPECT_EQ(f->get(0)->data(), first);
    EXPECT_EQ(vec(f->get(0)), std::vector<float>(16, 0.0f));
    EXPECT_EQ(vec(f->get(8999)), std::vector<float>(16, 8999.0f));
  }
}

TEST_F(VecFileTest, RecordArrayDoublesAcrossItsGrowthPointsAndKeepsEveryRecord) {
  // Puts, updates and removes past the points where the array of records
  // leaves the heap (256 KiB) and moves to huge pages (2 MiB), with a
  // compaction and a reopen midway: the array's room at least doubles each
  // time it grows (a put never copies the records before it one more time),
  // and every id reads its latest vector, as a map of them says.
  std::map<uint64_t, float> latest;
  auto check = [&](VectorFile& f, const char* when) {
    SCOPED_TRACE(when);
    f.remap();
    ASSERT_EQ(f.count(), latest.size());
    size_t seen = 0;
    f.for_each([&](uint64_t id, std::span<const float> v) {
      ++seen;
      ASSERT_TRUE(latest.contains(id)) << id;
      EXPECT_EQ(v[0], latest.at(id)) << id;
      EXPECT_EQ(v[1], float(id)) << id;
    });
    EXPECT_EQ(seen, latest.size());
    for (uint64_t id : {uint64_t(0), uint64_t(7), uint64_t(99'991), uint64_t(150'000)}) {
      auto v = f.get(id);
      ASSERT_EQ(v.has_value(), latest.contains(id)) << id;
      if (v) {
        EXPECT_EQ((*v)[0], latest.at(id)) << id;
      }
    }
  };
  auto f = open("emb", /*truncate=*/true);
  size_t growths = 0, short_growths = 0;
  auto put = [&](uint64_t id, float x) {
    const size_t before = f->record_capacity();
    f->put(id, std::vector<float>{x, float(id)});
    latest[id] = x;
    const size_t after = f->record_capacity();
    if (after != before) ++growths;
    if (after != before && after < 2 * before) ++short_growths;
  };
  for (uint64_t id = 0; id < 90'000; ++id) put(id, float(id));
  for (uint64_t id = 0; id < 90'000; id += 3) put(id, -float(id));  // updates
  for (uint64_t id = 1; id < 90'000; id += 5) {
    f->remove(id);
    latest.erase(id);
  }
  check(*f, "before compaction");
  ASSERT_TRUE(f->compact().ok());
  check(*f, "after compaction");
  for (uint64_t id = 90'000; id < 160'000; ++id) put(id, float(id) + 0.5f);
  check(*f, "grown past 2 MiB of records");
  EXPECT_EQ(short_growths, 0u);
  EXPECT_LE(growths, 40u);
  f.reset();
  auto g = open();
  check(*g, "reopened");
  EXPECT_GE(g->record_capacity(), g->count());
  EXPECT_LE(g->record_capacity(), 4 * g->count());
}

namespace {

// Puts of new ids (half the writes), updates and removes (a quarter each)
// while the store's map of ids grows in steps, checking every id against an
// oracle right after each growth starts, in its middle and after it ends:
// no id lost, none answered twice, none answered after its removal.
template <class Store>
void exercise_stepped_index(Store& store, std::map<uint64_t, float>& latest, uint64_t first_id,
                            size_t writes, size_t min_growths) {
  auto check = [&](const char* when, size_t i) {
    SCOPED_TRACE(std::string(when) + " at write " + std::to_string(i));
    store.remap();
    size_t seen = 0;
    std::set<uint64_t> ids;
    store.for_each([&](uint64_t id, std::span<const float> v) {
      ++seen;
      ids.insert(id);
      ASSERT_TRUE(latest.contains(id)) << id;
      EXPECT_EQ(v[0], latest.at(id)) << id;
    });
    EXPECT_EQ(seen, latest.size());
    EXPECT_EQ(ids.size(), latest.size());
    for (const auto& [id, x] : latest) {
      auto v = store.get(id);
      ASSERT_TRUE(v.has_value()) << id;
      ASSERT_EQ((*v)[0], x) << id;
    }
  };
  std::mt19937_64 rng(5);
  std::vector<uint64_t> held;
  for (const auto& [id, x] : latest) held.push_back(id);
  std::vector<uint64_t> gone;
  uint64_t next = first_id;
  size_t growths = 0, mid = 0;
  bool was = store.index_growing();
  for (size_t i = 0; i < writes; ++i) {
    const int roll = int(rng() % 4);
    if (roll == 0 && held.size() > 100) {
      const size_t at = rng() % held.size();
      const uint64_t id = held[at];
      held[at] = held.back();
      held.pop_back();
      store.remove(id);
      latest.erase(id);
      gone.push_back(id);
    } else if (roll == 1 && !held.empty()) {
      const uint64_t id = held[rng() % held.size()];
      store.put(id, std::vector<float>{float(i) + 0.25f, float(id)});
      latest[id] = float(i) + 0.25f;
    } else {
      const uint64_t id = next++ * 3;
      store.put(id, std::vector<float>{float(i), float(id)});
      latest[id] = float(i);
      held.push_back(id);
    }
    const bool now = store.index_growing();
    if (now != was) {
      growths += now;
      check(now ? "a growth started" : "a growth ended", i);
    } else if (now && ++mid % 64 == 0) {
      check("mid-growth", i);
    }
    was = now;
  }
  EXPECT_GE(growths, min_growths);
  check("at the end", writes);
  for (uint64_t id : gone) {
    if (!latest.contains(id)) {
      EXPECT_FALSE(store.get(id).has_value()) << id;
    }
  }
}

}  // namespace

TEST_F(VecFileTest, IdMapGrowsInStepsAndKeepsEveryIdOnce) {
  std::map<uint64_t, float> latest;
  auto f = open("emb", /*truncate=*/true);
  exercise_stepped_index(*f, latest, 0, 40'000, 8);
  // A compaction rebuilds the map; a reopen refiles every record (the file
  // keeps removed ids' records until a compaction drops them).
  ASSERT_TRUE(f->compact().ok());
  exercise_stepped_index(*f, latest, 1'000'000, 30'000, 1);
  ASSERT_TRUE(f->compact().ok());
  f.reset();
  auto g = open();
  exercise_stepped_index(*g, latest, 2'000'000, 70'000, 1);
}

TEST(MemoryVectorStore, IdMapGrowsInStepsAndKeepsEveryIdOnce) {
  std::map<uint64_t, float> latest;
  MemoryVectorStore store;
  exercise_stepped_index(store, latest, 0, 60'000, 8);
}
