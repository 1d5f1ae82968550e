// The exact nearest-neighbour scan over a vector store, against brute force
// over a model of the store, through writes of every kind on the in-memory
// and the file form; and the batch cosine kernel against the single one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "storage/disk_stores.h"
#include "storage/vecfile.h"
#include "storage/vecstore.h"
#include "storage/vecstore_nearest.h"
#include "vector/distance.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

using Model = std::map<uint64_t, std::vector<float>>;

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// The k nearest of the model's ids that `keep` accepts: cosine distance,
// NaN last, ties by ascending id.
template <class Keep>
std::vector<uint64_t> brute_nearest(const Model& model, const std::vector<float>& q, size_t k,
                                    Keep keep) {
  std::vector<std::pair<float, uint64_t>> all;
  for (const auto& [id, v] : model) {
    if (keep(id)) all.emplace_back(cosine_distance(q, v), id);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// Components from a few small integers: many vectors share a distance.
std::vector<float> small_vector(std::mt19937_64& rng, size_t dim) {
  std::vector<float> v(dim);
  for (float& x : v) x = float(int(rng() % 5) - 2);
  return v;
}

// Checks every reader of the store against the model: scan and gather give
// exactly the stored vectors, and the exact search, over the whole store and
// over lists with repeats and ids without a vector, gives brute force's ids.
void check_store(const VectorStore& store, const Model& model, std::mt19937_64& rng, size_t dim,
                 const std::string& ctx) {
  Model scanned;
  size_t seen = 0;
  store.scan([&](const VectorBatch& b) {
    ASSERT_EQ(b.ids.size(), b.rows.size());
    ASSERT_LE(b.ids.size(), kVectorBatch);
    for (size_t i = 0; i < b.ids.size(); ++i) {
      scanned[b.ids[i]].assign(b.rows[i], b.rows[i] + b.len);
      ++seen;
    }
  });
  EXPECT_EQ(seen, model.size()) << ctx;
  EXPECT_EQ(scanned, model) << ctx;

  std::vector<uint64_t> ids;
  for (const auto& [id, v] : model) {
    if (rng() % 3 != 0) ids.push_back(id);
    if (rng() % 7 == 0) ids.push_back(id);  // listed twice
  }
  for (int i = 0; i < 5; ++i) ids.push_back(1'000'000 + rng() % 1000);  // no vector
  std::shuffle(ids.begin(), ids.end(), rng);
  if (rng() % 2) std::sort(ids.begin(), ids.end());
  std::vector<uint64_t> gathered, expected;
  for (uint64_t id : ids) {
    if (model.contains(id)) expected.push_back(id);
  }
  store.gather(ids, [&](const VectorBatch& b) {
    for (size_t i = 0; i < b.ids.size(); ++i) {
      gathered.push_back(b.ids[i]);
      EXPECT_EQ(std::vector<float>(b.rows[i], b.rows[i] + b.len), model.at(b.ids[i])) << ctx;
    }
  });
  EXPECT_EQ(gathered, expected) << ctx;

  const std::vector<uint64_t> listed(ids.begin(), ids.end());
  for (size_t k : {size_t(1), size_t(3), size_t(10), size_t(70), size_t(100000)}) {
    const std::vector<float> q = small_vector(rng, dim);
    EXPECT_EQ(nearest_exact(store, q, k, nullptr),
              brute_nearest(model, q, k, [](uint64_t) { return true; }))
        << ctx << " k " << k;
    EXPECT_EQ(nearest_exact(store, q, k, &listed),
              brute_nearest(model, q, k,
                            [&](uint64_t id) {
                              return std::find(listed.begin(), listed.end(), id) != listed.end();
                            }))
        << ctx << " among, k " << k;
  }
  const std::vector<float> q = small_vector(rng, dim);
  EXPECT_TRUE(nearest_exact(store, q, 0, nullptr).empty()) << ctx;
  const std::vector<uint64_t> none;
  EXPECT_TRUE(nearest_exact(store, q, 5, &none).empty()) << ctx;
}

class VecNearestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vecnearest_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = make_posix_env();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<FileVectorStore> open_file() {
    auto f = VectorFile::open(env_, dir_, "emb");
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().text);
    return std::make_unique<FileVectorStore>(std::move(*f));
  }
  std::string dir_;
  std::shared_ptr<Env> env_;
};

}  // namespace

TEST(CosineBatch, EqualsTheSingleFormBitForBit) {
  // Each form of the batch kernel, with the rows' norms summed for it or
  // not, gives for every vector the bits its single form gives: lengths
  // with and without a tail after the 8-float pieces, batches of odd sizes,
  // zero vectors and large components.
  struct Case {
    size_t n;
    size_t count;
  };
  const Case cases[] = {{1, 1}, {3, 5}, {7, 2}, {8, 9}, {9, 4}, {16, 3},
                        {31, 7}, {33, 8}, {128, 11}, {131, 6}};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (const Case& c : cases) {
    std::vector<float> a(c.n);
    for (float& x : a) x = u(rng);
    std::vector<std::vector<float>> rows(c.count, std::vector<float>(c.n));
    for (size_t r = 0; r < c.count; ++r) {
      for (float& x : rows[r]) x = u(rng) * (r % 3 == 2 ? 1e18f : 1.0f);
    }
    std::fill(rows[0].begin(), rows[0].end(), 0.0f);
    if (c.count > 1) rows[1] = a;
    std::vector<const float*> ptrs;
    for (const auto& r : rows) ptrs.push_back(r.data());
    std::vector<float> out(c.count);
    cosine_batch_plain(a.data(), ptrs.data(), c.count, c.n, out.data());
    for (size_t r = 0; r < c.count; ++r)
      EXPECT_EQ(bits(out[r]), bits(cosine_plain(a, rows[r]))) << "plain n " << c.n << " row " << r;
    cosine_batch(a.data(), ptrs.data(), c.count, c.n, out.data());
    for (size_t r = 0; r < c.count; ++r)
      EXPECT_EQ(bits(out[r]), bits(cosine_distance(a, rows[r]))) << "n " << c.n << " row " << r;
    std::vector<float> norms, plain_norms;
    for (const auto& r : rows) {
      norms.push_back(cosine_norm(r));
      plain_norms.push_back(cosine_norm_plain(r));
    }
    cosine_batch_normed(a.data(), ptrs.data(), norms.data(), c.count, c.n, out.data());
    for (size_t r = 0; r < c.count; ++r)
      EXPECT_EQ(bits(out[r]), bits(cosine_distance(a, rows[r]))) << "normed n " << c.n << " row " << r;
    cosine_batch_normed_plain(a.data(), ptrs.data(), plain_norms.data(), c.count, c.n, out.data());
    for (size_t r = 0; r < c.count; ++r)
      EXPECT_EQ(bits(out[r]), bits(cosine_plain(a, rows[r]))) << "normed plain n " << c.n << " row " << r;
    if (cpu_has_avx2_fma()) {
      cosine_batch_avx2(a.data(), ptrs.data(), c.count, c.n, out.data());
      for (size_t r = 0; r < c.count; ++r)
        EXPECT_EQ(bits(out[r]), bits(cosine_avx2(a, rows[r]))) << "avx2 n " << c.n << " row " << r;
      for (size_t r = 0; r < c.count; ++r) norms[r] = cosine_norm_avx2(rows[r]);
      cosine_batch_normed_avx2(a.data(), ptrs.data(), norms.data(), c.count, c.n, out.data());
      for (size_t r = 0; r < c.count; ++r)
        EXPECT_EQ(bits(out[r]), bits(cosine_avx2(a, rows[r]))) << "normed avx2 n " << c.n << " row " << r;
    }
  }
}

TEST(MemoryVectorNearest, FollowsEveryWrite) {
  // Adds, replacements, removals and re-adds over enough vectors to fill
  // several chunks, leaving and refilling holes; vectors of another length
  // join the answers too.
  constexpr size_t kDim = 9;
  std::mt19937_64 rng(11);
  MemoryVectorStore store;
  Model model;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 150; ++i) {
      const uint64_t id = rng() % 400;
      const int op = int(rng() % 10);
      if (op < 6) {
        auto v = small_vector(rng, kDim);
        store.put(id, v);
        model[id] = v;
      } else if (op < 9) {
        store.remove(id);
        model.erase(id);
      } else {
        auto v = small_vector(rng, 4 + rng() % 8);  // of another length, now and then
        store.put(id, v);
        model[id] = v;
      }
    }
    check_store(store, model, rng, kDim, "round " + std::to_string(round));
  }
}

TEST_F(VecNearestTest, FileStoreFollowsEveryWriteCompactAndReopen) {
  // The file form through appends that supersede records, removals,
  // records beyond the map until remap, compaction and reopening.
  constexpr size_t kDim = 9;
  std::mt19937_64 rng(13);
  auto store = open_file();
  Model model;
  // What the file holds: a removal forgets an id until reopening (the
  // database's log replays it), compaction drops its records.
  Model in_file;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 120; ++i) {
      const uint64_t id = rng() % 300;
      if (rng() % 10 < 7) {
        auto v = small_vector(rng, kDim);
        store->put(id, v);
        model[id] = v;
        in_file[id] = v;
      } else {
        store->remove(id);
        model.erase(id);
      }
    }
    store->remap();
    check_store(*store, model, rng, kDim, "round " + std::to_string(round));
    if (round % 3 == 1) {
      ASSERT_TRUE(store->compact().ok());
      in_file = model;
      check_store(*store, model, rng, kDim, "compacted, round " + std::to_string(round));
    }
    if (round % 3 == 2) {
      store.reset();
      store = open_file();
      model = in_file;
      check_store(*store, model, rng, kDim, "reopened, round " + std::to_string(round));
    }
  }
}

TEST_F(VecNearestTest, FileStoreScansOnlyWhatTheMapShows) {
  // Records appended since the last remap are left out of scan and gather
  // alike, as get leaves them out.
  auto store = open_file();
  store->put(1, {1, 0, 0});
  store->put(2, {0, 1, 0});
  store->remap();
  store->put(3, {0, 0, 1});
  store->put(1, {1, 1, 0});  // supersedes a mapped record
  std::vector<uint64_t> scanned, gathered;
  store->scan([&](const VectorBatch& b) { scanned.insert(scanned.end(), b.ids.begin(), b.ids.end()); });
  const std::vector<uint64_t> ids = {1, 2, 3};
  store->gather(ids, [&](const VectorBatch& b) {
    gathered.insert(gathered.end(), b.ids.begin(), b.ids.end());
  });
  EXPECT_EQ(scanned, std::vector<uint64_t>{2});
  EXPECT_EQ(gathered, std::vector<uint64_t>{2});
  store->remap();
  EXPECT_EQ(nearest_exact(*store, std::vector<float>{1, 0, 0}, 3, nullptr),
            (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(nearest_exact(*store, std::vector<float>{0, 0, 1}, 2, &ids),
            (std::vector<uint64_t>{3, 1}));
}
