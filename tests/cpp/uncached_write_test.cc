// Whole files written around the page cache (UncachedFileWriter): the bytes
// on disk are exactly those given at every size and alignment, whatever the
// file held before; the whole blocks stay out of the cache where the file
// system writes around it; a write the file system refuses for its
// alignment goes through the cache instead; failures name the file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>

#include "engine/synced_file.h"
#include "util/crc32c.h"
#include "support/fault_env.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Bytes that differ from block to block and within each block, so that a
// block written twice, skipped or shifted shows.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 24);
  }
  return s;
}

// How many of the file's pages the page cache holds.
size_t resident_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  const size_t size = size_t(fs::file_size(path));
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  std::vector<unsigned char> in_core((size + page - 1) / page);
  size_t n = 0;
  if (::mincore(map, size, in_core.data()) == 0) {
    for (unsigned char c : in_core) n += c & 1;
  }
  ::munmap(map, size);
  return n;
}

class UncachedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uncached_write_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Whether this directory's file system says it takes writes around the
  // cache at the writer's alignment (asked here, not through the writer).
  bool direct_writes_here() {
    std::ofstream(path("probe")) << "x";
    struct statx st {};
    if (::statx(AT_FDCWD, path("probe").c_str(), 0, STATX_DIOALIGN, &st) != 0) return false;
    return (st.stx_mask & STATX_DIOALIGN) && st.stx_dio_offset_align != 0 &&
           st.stx_dio_mem_align != 0 && kDirectWriteAlign % st.stx_dio_offset_align == 0 &&
           kDirectWriteAlign % st.stx_dio_mem_align == 0;
  }

  std::string dir_;
};

}  // namespace

TEST_F(UncachedWriteTest, FileHoldsExactlyTheBytesAtEverySize) {
  constexpr size_t kBlock = kDirectWriteAlign;
  constexpr size_t kChunk = UncachedFileWriter::kChunk;
  const size_t sizes[] = {0,          1,          kBlock - 1,      kBlock,
                          kBlock + 1, 3 * kBlock, kChunk - 1,      kChunk,
                          kChunk + 7, 2 * kChunk + kBlock + 5,     5 * kBlock + 123};
  auto env = make_posix_env();
  // One writer from file to file, as a compaction uses it; each file is
  // written over a longer one first, which must not show through.
  UncachedFileWriter writer;
  uint32_t seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string target = path("f" + std::to_string(size));
    std::ofstream(target, std::ios::binary) << pattern(size + 2 * kBlock + 9, 99);
    const std::string bytes = pattern(size, seed++);
    ASSERT_TRUE(writer.write(*env, target, bytes).ok());
    EXPECT_EQ(fs::file_size(target), size);
    EXPECT_TRUE(read_file(target) == bytes);
  }
}

TEST_F(UncachedWriteTest, WholeBlocksStayOutOfThePageCache) {
  if (!direct_writes_here()) GTEST_SKIP() << "the file system here writes through its cache only";
  auto env = make_posix_env();
  const std::string bytes = pattern(2 * UncachedFileWriter::kChunk + 3 * kDirectWriteAlign + 77, 5);
  const size_t pages = (bytes.size() + size_t(::sysconf(_SC_PAGESIZE)) - 1) /
                       size_t(::sysconf(_SC_PAGESIZE));
  // The same bytes through the cache: every page is there (mincore sees it).
  ASSERT_TRUE(write_synced_file(*env, path("cached"), bytes).ok());
  EXPECT_EQ(resident_pages(path("cached")), pages);
  UncachedFileWriter writer;
  ASSERT_TRUE(writer.write(*env, path("uncached"), bytes).ok());
  // At most the last, partial block went through the cache.
  EXPECT_LE(resident_pages(path("uncached")), 1u);
  EXPECT_TRUE(read_file(path("uncached")) == bytes);
}

TEST_F(UncachedWriteTest, ShortWritesAndFailures) {
  const std::string bytes = pattern(3 * kDirectWriteAlign + 5, 7);
  {
    // Writes cut to a few bytes are refused for their alignment while the
    // file writes around the cache; the rest goes through the cache.
    auto env = std::make_shared<FaultEnv>();
    env->max_write_chunk = 7;
    UncachedFileWriter writer;
    ASSERT_TRUE(writer.write(*env, path("short"), bytes).ok());
    EXPECT_TRUE(read_file(path("short")) == bytes);
    EXPECT_GE(env->writes, bytes.size() / 7);
  }
  struct Case {
    const char* name;
    uint64_t FaultEnv::*fail_at;
    const char* text;
  };
  const Case cases[] = {
      {"first write", &FaultEnv::fail_write_at, "writing "},
      {"sync", &FaultEnv::fail_sync_at, "syncing "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<FaultEnv>();
    (*env).*c.fail_at = 1;
    UncachedFileWriter writer;
    auto st = writer.write(*env, path("failing"), bytes);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text.rfind(std::string(c.text) + path("failing") + ": ", 0), 0u)
        << st.error().text;
    EXPECT_EQ(env->syncs, c.fail_at == &FaultEnv::fail_sync_at ? 1u : 0u);
  }
}

// A file streamed in pieces of any size holds their bytes in order, with
// the size and CRC-32C of all of them, whether the pieces cross the
// buffer's and the blocks' bounds or not; the writer then starts afresh on
// the next file.
TEST_F(UncachedWriteTest, StreamedPiecesMakeTheFile) {
  constexpr size_t kBlock = kDirectWriteAlign;
  constexpr size_t kBuffer = 2 * kBlock;
  const std::vector<std::vector<size_t>> cases = {
      {},
      {0, 0},
      {1, kBuffer - 1},                         // fills the buffer exactly
      {kBuffer - 1, 2},                         // crosses it by one
      {kBuffer, kBuffer, 3},                    // whole buffers, then a tail
      {5 * kBuffer + kBlock + 17},              // one piece of several buffers
      {7, kBlock, 3 * kBuffer - 5, kBlock, 1},  // mixed
  };
  auto env = make_posix_env();
  UncachedFileWriter writer(kBuffer);
  uint32_t seed = 11;
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const std::string target = path("s" + std::to_string(c));
    std::ofstream(target, std::ios::binary) << pattern(8 * kBuffer, 3);
    std::string all;
    ASSERT_TRUE(writer.open(*env, target).ok());
    for (size_t size : cases[c]) {
      const std::string piece = pattern(size, seed++);
      ASSERT_TRUE(writer.append(piece).ok());
      all += piece;
    }
    ASSERT_TRUE(writer.finish().ok());
    EXPECT_EQ(writer.size(), all.size());
    EXPECT_EQ(writer.crc32c(), util::crc32c(all));
    EXPECT_TRUE(read_file(target) == all);
    EXPECT_FALSE(writer.append("x").ok());  // closed by finish
  }
}

// A write failing in the middle of a stream is an error naming the file,
// and the writer refuses to go on with it.
TEST_F(UncachedWriteTest, StreamedWriteFailureNamesTheFile) {
  auto env = std::make_shared<FaultEnv>();
  env->fail_write_at = 2;
  UncachedFileWriter writer(kDirectWriteAlign);
  ASSERT_TRUE(writer.open(*env, path("failing")).ok());
  const std::string bytes = pattern(3 * kDirectWriteAlign, 4);
  auto st = writer.append(bytes);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text.rfind("writing " + path("failing") + ": ", 0), 0u) << st.error().text;
  EXPECT_FALSE(writer.append("x").ok());
  EXPECT_FALSE(writer.finish().ok());
  EXPECT_EQ(env->syncs, 0u);
}
