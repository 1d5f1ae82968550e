// The payload block cache over a fake remote object: range reads, the RAM and
// disk tiers and their eviction order, adoption of block files by a later
// cache of the same image, the checks on what it finds in its directory, and
// the remote payload backend's errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/block_cache.h"
#include "engine/payload_remote.h"
#include "failure_text.h"
#include "support/fault_env.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kB = kCacheBlockSize;
const std::string kId = "00112233445566aa";
const std::string kOtherId = "ffeeddccbbaa9988";

// A remote object whose every block holds different bytes, and a fetcher
// over it that logs each ranged read and fails on demand.
struct FakeRemote {
  std::string object;
  std::vector<std::pair<uint64_t, uint64_t>> calls;  // (offset, len)
  std::string fail_with;                              // non-empty: every fetch fails with it
  size_t cut = 0;                                     // > 0: answers lose this many bytes

  explicit FakeRemote(uint64_t size) : object(size, '\0') {
    uint32_t x = 2463534242u;
    for (auto& c : object) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = char(x);
    }
  }
  RangeFetcher fetcher() {
    return [this](uint64_t off, uint64_t len) -> Result<std::string> {
      calls.emplace_back(off, len);
      if (!fail_with.empty()) return Error::io(fail_with);
      std::string s = object.substr(off, len);
      if (cut) s.resize(s.size() > cut ? s.size() - cut : 0);
      return s;
    };
  }
  // The block numbers fetched so far, in order.
  std::vector<uint64_t> fetched_blocks() const {
    std::vector<uint64_t> out;
    for (auto [off, len] : calls) out.push_back(off / kB);
    return out;
  }
  std::string block(uint64_t b) const { return object.substr(b * kB, kB); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/block_cache_test_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A cache over `remote`; with a directory when `dir` is set.
  std::unique_ptr<BlockCache> make(FakeRemote& remote, uint64_t ram_blocks, uint64_t disk_blocks,
                                   bool dir, const std::string& id = kId,
                                   std::shared_ptr<Env> env = nullptr) {
    auto c = BlockCache::create(remote.fetcher(), remote.object.size(), disk_blocks * kB,
                                dir ? std::optional<fs::path>(cache_dir()) : std::nullopt, id,
                                ram_blocks * kB, std::move(env));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
    return c.ok() ? std::move(*c) : nullptr;
  }
  fs::path cache_dir() const { return fs::path(root_) / "cache"; }
  fs::path block_dir(const std::string& id = kId) const { return cache_dir() / "payloads" / id; }
  // The names in the image directory, sorted.
  std::set<std::string> files(const std::string& id = kId) const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(block_dir(id))) out.insert(e.path().filename().string());
    return out;
  }
  // Reads block b whole and checks its bytes.
  void read_block(BlockCache& c, const FakeRemote& remote, uint64_t b) {
    auto r = c.get_raw_at(b * kB, kB);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, remote.block(b)) << "block " << b;
  }

  std::string root_;
};

}  // namespace

TEST_F(BlockCacheTest, RangeReadsAcrossBlocksAndAtTheEnd) {
  const uint64_t size = 3 * kB + 1000;  // the last block is short
  struct Case {
    const char* what;
    uint64_t offset, len;
    std::vector<uint64_t> blocks;  // fetched, in order
  };
  const Case cases[] = {
      {"inside one block", 100, 50, {0}},
      {"10 bytes from 4 before a boundary", kB - 4, 10, {0, 1}},
      {"over three blocks", kB - 1, kB + 2, {0, 1, 2}},
      {"the whole object", 0, size, {0, 1, 2, 3}},
      {"the last byte", size - 1, 1, {3}},
      {"running past the end", size - 10, 100, {3}},
      {"far past the end from inside", 2 * kB, ~uint64_t(0) >> 1, {2, 3}},
      {"length 0 past the end", size + 5, 0, {}},
      {"at the end", size, 1, {}},
      {"past the end", size + kB, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRemote remote(size);
    auto cache = make(remote, 16, 0, false);
    auto r = cache->get_raw_at(c.offset, c.len);
    ASSERT_TRUE(r.ok()) << r.error().text;
    std::string want = c.offset < size ? remote.object.substr(c.offset, c.len) : "";
    EXPECT_EQ(*r, want);
    EXPECT_EQ(remote.fetched_blocks(), c.blocks);
    // Every block is fetched whole: 64 KiB, or the rest of the object.
    for (auto [off, len] : remote.calls) EXPECT_EQ(len, std::min(kB, size - off));
  }

  FakeRemote empty(0);
  auto cache = make(empty, 16, 0, false);
  for (uint64_t off : {uint64_t(0), uint64_t(7)}) {
    auto r = cache->get_raw_at(off, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");
  }
  EXPECT_TRUE(empty.calls.empty());
}

TEST_F(BlockCacheTest, RamTierEvictsTheLeastRecentlyUsed) {
  FakeRemote remote(8 * kB);
  auto c = make(remote, 2, 0, false);
  read_block(*c, remote, 0);
  read_block(*c, remote, 1);
  read_block(*c, remote, 0);  // 1 is now the least recently used
  read_block(*c, remote, 2);  // evicts 1
  EXPECT_EQ(c->ram_blocks(), 2u);
  EXPECT_LE(c->ram_used(), 2 * kB);
  read_block(*c, remote, 0);  // still held
  read_block(*c, remote, 1);  // gone without a directory: fetched again, evicts 2
  read_block(*c, remote, 2);
  EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{0, 1, 2, 1, 2}));
  // RAM holds 1 then 2. A small read inside 1 counts as a use of it, so
  // reading 3 evicts 2.
  ASSERT_TRUE(c->get_raw_at(kB + 5, 3).ok());
  read_block(*c, remote, 3);
  remote.calls.clear();
  read_block(*c, remote, 1);
  read_block(*c, remote, 2);
  EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{2}));
}

TEST_F(BlockCacheTest, DiskTierSpillsAndDeletesTheLeastRecentlyUsedFile) {
  FakeRemote remote(8 * kB);
  auto c = make(remote, 1, 2, true);
  for (uint64_t b : {0, 1, 2, 3}) read_block(*c, remote, b);
  // RAM holds 3; 0, 1, 2 were spilled in that order and the budget of two
  // files dropped the oldest.
  EXPECT_EQ(files(), (std::set<std::string>{"1.blk", "2.blk"}));
  EXPECT_EQ(read_file(block_dir() / "1.blk"), remote.block(1));
  EXPECT_EQ(read_file(block_dir() / "2.blk"), remote.block(2));
  EXPECT_EQ(c->disk_used(), 2 * kB);

  remote.calls.clear();
  read_block(*c, remote, 1);  // from its file; 3 is spilled
  EXPECT_TRUE(remote.calls.empty());
  EXPECT_EQ(c->stats().disk_reads, 1u);
  // 1 is in RAM again and keeps its file, so only 2 could make room for 3.
  EXPECT_EQ(files(), (std::set<std::string>{"1.blk", "3.blk"}));
  EXPECT_EQ(c->disk_used(), 2 * kB);

  read_block(*c, remote, 2);  // its file was deleted: fetched
  EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{2}));
  // Spilling 1 again reuses its file: counted once in the disk tier.
  EXPECT_EQ(files(), (std::set<std::string>{"1.blk", "3.blk"}));
  EXPECT_EQ(c->disk_used(), 2 * kB);
  EXPECT_EQ(c->stats().spills, 4u);  // 0, 1, 2, 3; not 1 a second time
}

TEST_F(BlockCacheTest, DiskOrderFollowsUseNotFileAge) {
  FakeRemote remote(10 * kB);
  auto c = make(remote, 1, 3, true);
  for (uint64_t b : {0, 1, 2, 3}) read_block(*c, remote, b);  // files 0, 1, 2
  read_block(*c, remote, 0);  // from its file; spilling 3 deletes 1
  EXPECT_EQ(files(), (std::set<std::string>{"0.blk", "2.blk", "3.blk"}));
  read_block(*c, remote, 4);  // 0 leaves RAM: its file, the oldest, is now the most recent
  read_block(*c, remote, 5);  // spilling 4 deletes 2
  EXPECT_EQ(files(), (std::set<std::string>{"0.blk", "3.blk", "4.blk"}));
  read_block(*c, remote, 6);  // spilling 5 deletes 3
  EXPECT_EQ(files(), (std::set<std::string>{"0.blk", "4.blk", "5.blk"}));
  read_block(*c, remote, 7);  // spilling 6 deletes 0 at last
  EXPECT_EQ(files(), (std::set<std::string>{"4.blk", "5.blk", "6.blk"}));
  EXPECT_EQ(c->disk_used(), 3 * kB);
  EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(BlockCacheTest, ZeroDiskBudgetKeepsOnlyTheLastSpilledBlock) {
  FakeRemote remote(8 * kB);
  auto c = make(remote, 1, 0, true);
  for (uint64_t b : {0, 1, 2, 3}) read_block(*c, remote, b);
  EXPECT_EQ(files(), (std::set<std::string>{"2.blk"}));
  EXPECT_EQ(c->disk_used(), kB);
}

TEST_F(BlockCacheTest, SecondCacheAdoptsSpilledBlocksOfTheSameImageOnly) {
  FakeRemote remote(6 * kB + 123);
  {
    auto c = make(remote, 1, 100, true);
    for (uint64_t b : {0, 1, 2, 3, 4, 5, 6}) {
      auto r = c->get_raw_at(b * kB, kB);
      ASSERT_TRUE(r.ok());
    }
  }
  const std::set<std::string> spilled = files();
  EXPECT_EQ(spilled.size(), 6u);  // 0 to 5; 6 was in RAM at the end

  remote.calls.clear();
  auto same = make(remote, 1, 100, true);
  EXPECT_EQ(same->stats().adopted, 6u);
  EXPECT_EQ(same->disk_used(), 6 * kB);
  auto all = same->get_raw_at(0, 6 * kB);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, remote.object.substr(0, 6 * kB));
  EXPECT_TRUE(remote.calls.empty());

  auto other = make(remote, 1, 100, true, kOtherId);
  EXPECT_EQ(other->stats().adopted, 0u);
  read_block(*other, remote, 2);
  EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(files(), spilled);  // the other image's directory left alone
}

TEST_F(BlockCacheTest, AdoptionTakesOnlyCanonicalFilesOfTheRightLength) {
  FakeRemote remote(12 * kB);
  fs::create_directories(block_dir());
  const std::string garbage(kB, 'g');
  const fs::path outside = fs::path(root_) / "outside";
  write_file(outside, garbage);
  struct Planted {
    std::string name;
    bool kept;  // still there after adoption
  };
  const Planted planted[] = {
      {"07.blk", true},  {"+8.blk", true},        {"9.BLK", true},
      {"10.blk.tmp", true}, {".blk", true},       {"18446744073709551616.blk", true},
      {"x1.blk", true},  {"99.blk", false},  // past the object's end
      {"5.blk", false},  // wrong length
  };
  for (const Planted& p : planted) {
    write_file(block_dir() / p.name, p.name == "5.blk" ? std::string(100, 'g') : garbage);
  }
  fs::create_directory(block_dir() / "3.blk");
  fs::create_symlink(outside, block_dir() / "4.blk");
  write_file(block_dir() / "2.blk", remote.block(2));

  auto c = make(remote, 1, 100, true);
  EXPECT_EQ(c->stats().adopted, 1u);
  EXPECT_EQ(c->disk_used(), kB);
  for (const Planted& p : planted) EXPECT_EQ(fs::exists(block_dir() / p.name), p.kept) << p.name;

  // Only block 2 is served from disk; the lookalikes are fetched.
  for (uint64_t b : {2, 7, 8, 9, 10, 5, 4, 3}) read_block(*c, remote, b);
  EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{7, 8, 9, 10, 5, 4, 3}));
  // Block 4 was spilled over the link: the link is replaced, its target untouched.
  EXPECT_EQ(read_file(outside), garbage);
  EXPECT_FALSE(fs::is_symlink(block_dir() / "4.blk"));
  EXPECT_EQ(read_file(block_dir() / "4.blk"), remote.block(4));
}

TEST_F(BlockCacheTest, DamagedBlockFileIsDroppedAndFetchedAgain) {
  FakeRemote remote(8 * kB);
  const fs::path outside = fs::path(root_) / "outside";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 100); }},
      {"grown", [](const fs::path& p) { fs::resize_file(p, kB + 1); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"replaced by a link",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(outside, p);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(cache_dir());
    write_file(outside, std::string(kB, 'g'));
    {
      auto c = make(remote, 1, 100, true);
      read_block(*c, remote, 0);
      read_block(*c, remote, 1);  // spills 0
    }
    auto c = make(remote, 1, 100, true);
    ASSERT_EQ(c->stats().adopted, 1u);
    k.damage(block_dir() / "0.blk");
    remote.calls.clear();
    read_block(*c, remote, 0);
    EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(c->disk_used(), 0u);
    EXPECT_EQ(read_file(outside), std::string(kB, 'g'));
    read_block(*c, remote, 1);  // spills 0 again, whole
    EXPECT_EQ(read_file(block_dir() / "0.blk"), remote.block(0));
    EXPECT_EQ(c->disk_used(), kB);
  }
}

// With the image's block checksums: a block file of the right length but
// other bytes (planted, or changed) is dropped and the block fetched again;
// a fetched block that differs from the image is an error naming its offset,
// cached nowhere, and tried again by the next read. The last block is
// checked over the bytes the checksums cover only.
TEST_F(BlockCacheTest, BlocksAreCheckedAgainstTheImage) {
  FakeRemote remote(3 * kB + 100);
  BlockCrcBuilder crcs;
  crcs.add(std::string_view(remote.object).substr(0, 3 * kB + 50));  // the last 50 bytes are not covered
  const BlockCrcs image = crcs.finish();
  {
    auto c = make(remote, 1, 100, true);
    for (uint64_t b = 0; b < 4; ++b) read_block(*c, remote, b);  // spills 0, 1, 2
  }
  for (uint64_t b = 0; b < 3; ++b) write_file(block_dir() / (std::to_string(b) + ".blk"), std::string(kB, 'P'));
  auto c = make(remote, 1, 100, true);
  c->check_blocks(image);
  ASSERT_EQ(c->stats().adopted, 3u);
  remote.calls.clear();
  for (uint64_t b = 0; b < 3; ++b) read_block(*c, remote, b);
  EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(c->stats().dropped_files, 3u);

  // The object changed under the image: refused at every read, never cached.
  const std::string original = remote.object;
  remote.object[kB + 7] ^= 1;
  auto fresh = make(remote, 4, 0, false);
  fresh->check_blocks(image);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = fresh->get_raw_at(kB, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "the 64 KiB block at offset 65536 does not match the checksum its image recorded");
  }
  EXPECT_EQ(fresh->ram_blocks(), 0u);
  // Bytes past the covered part are not checked; a block restored reads.
  remote.object = original;
  remote.object[3 * kB + 80] ^= 1;
  auto r = fresh->get_raw_at(3 * kB, 100);
  ASSERT_TRUE(r.ok()) << r.error().text;
  remote.object = original;
  read_block(*fresh, remote, 1);
}

TEST_F(BlockCacheTest, CacheDirectoriesArePrivateAndNeverLinks) {
  FakeRemote remote(kB);
  {
    auto c = make(remote, 1, 10, true);
    read_block(*c, remote, 0);
    EXPECT_EQ(c->block_dir(), block_dir().string());
  }
  for (const fs::path& d : {cache_dir(), cache_dir() / "payloads", block_dir()}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }

  const fs::path elsewhere = fs::path(root_) / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string says;
  };
  const Case cases[] = {
      {"payloads is a link",
       [&] {
         fs::create_directories(cache_dir());
         fs::create_directory_symlink(elsewhere, cache_dir() / "payloads");
       },
       "/payloads: a symbolic link"},
      {"the image directory is a link",
       [&] {
         fs::create_directories(cache_dir() / "payloads");
         fs::create_directory_symlink(elsewhere, block_dir());
       },
       "/" + kId + ": a symbolic link"},
      {"payloads is a file",
       [&] {
         fs::create_directories(cache_dir());
         write_file(cache_dir() / "payloads", "x");
       },
       "/payloads: not a directory"},
      {"a dangling link",
       [&] {
         fs::create_directories(cache_dir());
         fs::create_directory_symlink(fs::path(root_) / "nowhere", cache_dir() / "payloads");
       },
       "/payloads: a symbolic link"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(cache_dir());
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    k.plant();
    auto c = BlockCache::create(remote.fetcher(), remote.object.size(), kB, cache_dir(), kId, kB);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text.rfind("creating cache dir: ", 0), 0u) << c.error().text;
    EXPECT_NE(c.error().text.find(k.says), std::string::npos) << c.error().text;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(fs::path(root_) / "nowhere"));
  }

  // An id that is not the cache's own form never becomes a path.
  for (const std::string& id : {std::string("../../escape00000"), std::string(""), std::string("ABCDEF0123456789")}) {
    auto c = BlockCache::create(remote.fetcher(), remote.object.size(), kB, cache_dir(), id, kB);
    ASSERT_FALSE(c.ok()) << id;
    EXPECT_EQ(c.error().text.rfind("creating cache dir: ", 0), 0u);
  }
}

TEST_F(BlockCacheTest, BlockFilesArePrivateAndWrittenWhole) {
  FakeRemote remote(4 * kB);
  auto c = make(remote, 1, 10, true);
  for (uint64_t b : {0, 1, 2}) read_block(*c, remote, b);
  EXPECT_EQ(files(), (std::set<std::string>{"0.blk", "1.blk"}));  // no temporary file left
  for (const char* name : {"0.blk", "1.blk"}) {
    struct stat st;
    ASSERT_EQ(::lstat((block_dir() / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(BlockCacheTest, FailedSpillLeavesNoFileAndTheBlockUncached) {
  struct Case {
    const char* what;
    std::function<void(FaultEnv&)> arm;
  };
  const Case cases[] = {
      {"write", [](FaultEnv& e) { e.fail_write_at = 1; }},
      {"sync", [](FaultEnv& e) { e.fail_sync_at = 1; }},
      {"rename", [](FaultEnv& e) { e.fail_rename_at = 1; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(cache_dir());
    FakeRemote remote(4 * kB);
    auto env = std::make_shared<FaultEnv>();
    k.arm(*env);
    auto c = make(remote, 1, 10, true, kId, env);
    read_block(*c, remote, 0);
    read_block(*c, remote, 1);  // the spill of 0 fails
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(c->disk_used(), 0u);
    read_block(*c, remote, 0);  // fetched again; the spill of 1 works
    EXPECT_EQ(remote.fetched_blocks(), (std::vector<uint64_t>{0, 1, 0}));
    EXPECT_EQ(files(), (std::set<std::string>{"1.blk"}));
  }
}

TEST_F(BlockCacheTest, FetchFailuresReachTheCallerAndAreRetried) {
  FakeRemote remote(3 * kB);
  auto c = make(remote, 4, 0, false);
  remote.fail_with = "HTTP 503 (SlowDown)";
  auto r = c->get_raw_at(kB - 2, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 503 (SlowDown)");

  remote.fail_with.clear();
  remote.cut = 1;  // an answer one byte short is a failure, not a short record
  r = c->get_raw_at(kB - 2, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("answered with 65535 bytes"), std::string::npos) << r.error().text;

  remote.cut = 0;
  r = c->get_raw_at(kB - 2, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, remote.object.substr(kB - 2, 4));
  EXPECT_EQ(c->ram_blocks(), 2u);
}

TEST_F(BlockCacheTest, RemotePayloadsThrowOnFailedReadsAndRefuseWrites) {
  FakeRemote remote(2 * kB);
  auto cache = make(remote, 4, 0, false);
  RemotePayloads store(std::move(cache));
  EXPECT_EQ(store.end(), 2 * kB);

  remote.fail_with = "could not connect";
  EXPECT_EQ(failure_text([&] { (void)store.read(10, 20); }),
            "tolvane: remote read failed \xE2\x80\x94 fetching payloads.bin: could not connect");
  remote.fail_with.clear();
  auto r = store.read(10, 20);  // the database stays usable: tried again
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, remote.object.substr(10, 20));

  remote.calls.clear();
  EXPECT_FALSE(store.read(2 * kB - 5, 10).has_value());  // runs past the object
  EXPECT_FALSE(store.read(2 * kB, 1).has_value());
  EXPECT_EQ(store.read(5 * kB, 0), std::optional<std::string>(""));
  EXPECT_TRUE(remote.calls.empty());
  EXPECT_EQ(store.stats().fetches, 2u);

  PayloadStore payloads(std::make_unique<RemotePayloads>(
      BlockCache::create(remote.fetcher(), remote.object.size(), 0, std::nullopt, kId).value()));
  const std::string read_only = "tolvane: cannot write to remote payload store (read-only)";
  EXPECT_EQ(failure_text([&] { payloads.append("{}"); }), read_only);
  EXPECT_EQ(failure_text([&] { payloads.append_batch({"{}", "{}"}); }), read_only);
}

TEST(RemoteImageId, EveryPartChangesTheId) {
  struct Parts {
    std::string endpoint, bucket, key;
    uint64_t generation, size;
    uint32_t crc;
  };
  const Parts base{"http://127.0.0.1:9000", "bucket", "img/payloads.bin", 7, 1000, 0xdeadbeef};
  std::vector<Parts> variants = {base};
  auto add = [&](auto change) {
    Parts p = base;
    change(p);
    variants.push_back(p);
  };
  add([](Parts& p) { p.endpoint = ""; });
  add([](Parts& p) { p.endpoint = "http://127.0.0.1:9001"; });
  add([](Parts& p) { p.bucket = "bucket2"; });
  add([](Parts& p) { p.key = "payloads.bin"; });
  add([](Parts& p) { p.generation = 8; });
  add([](Parts& p) { p.size = 1001; });
  add([](Parts& p) { p.crc = 0xdeadbeee; });
  // The texts are delimited: moving a byte from one to the next is another image.
  add([](Parts& p) { p.endpoint = "http://127.0.0.1:900"; p.bucket = "0bucket"; });
  add([](Parts& p) { p.bucket = "bucke"; p.key = "timg/payloads.bin"; });

  std::set<std::string> ids;
  for (const Parts& p : variants) {
    std::string id = remote_image_id(p.endpoint, p.bucket, p.key, p.generation, p.size, p.crc);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id, remote_image_id(p.endpoint, p.bucket, p.key, p.generation, p.size, p.crc));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), variants.size());
}
