// The checksums of an image's files: block checksums built in pieces, reads
// of "payloads.bin" checked block by block (each block once), whole-file
// checks of a file's first bytes, and the test that "wal.log" is still the
// log an image folded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/compaction_files.h"
#include "engine/image_checks.h"
#include "storage/block_checks.h"
#include "storage/payload_file.h"
#include "util/crc32c.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// The checksum block size; block b covers bytes [b * kB, (b + 1) * kB). The failure text below
// names block 1 at offset 65536, so this is 64 KiB.
constexpr uint64_t kB = kCheckBlockSize;

// Deterministic filler from a xorshift32 step per byte, each byte being the low 8 bits of the new
// state; a nonzero seed is needed, since zero stays zero.
std::string bytes_of(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    c = char(seed);
  }
  return s;
}

// An environment whose random words are the given ones, in turn.
class ScriptedRandomEnv : public Env {
 public:
  explicit ScriptedRandomEnv(std::vector<uint32_t> words) : words_(std::move(words)) {}

 protected:
  // Hands out the scripted words in order across every call; at() throws once the script runs out,
  // so a test must list every word it draws.
  uint32_t sys_random_u32() override { return words_.at(next_++); }

 private:
  std::vector<uint32_t> words_;
  size_t next_ = 0;
};

// One add of the whole buffer, the reference the piecewise builds are compared with.
BlockCrcs crcs_of(std::string_view bytes) {
  BlockCrcBuilder b;
  b.add(bytes);
  return b.finish();
}

class ImageChecksTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place; dir_ keeps a copy because tmpl dies with this call.
  void SetUp() override {
    char tmpl[] = "/tmp/image_checks_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = make_posix_env();
  }
  // Removes the directory with everything the test put in it, fifos included.
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, std::string_view bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }

  std::string dir_;
  std::shared_ptr<Env> env_;
};

}  // namespace

TEST(BlockCrcs, BuiltInAnyPiecesAsWhole) {
  // 3 * kB + 17 bytes make four blocks, the last covering only 17 bytes.
  const std::string data = bytes_of(3 * kB + 17, 7);
  const BlockCrcs whole = crcs_of(data);
  ASSERT_EQ(whole.crc32c.size(), 4u);
  EXPECT_TRUE(whole.consistent());
  EXPECT_EQ(whole.size, data.size());
  for (uint64_t b = 0; b < 4; ++b) {
    EXPECT_EQ(whole.crc32c[b], crc32c(std::string_view(data).substr(b * kB, kB))) << b;
    EXPECT_EQ(whole.covered_len(b), b < 3 ? kB : 17u);
  }
  // Piece sizes of 1, 1000, kB and kB + 1 split blocks at every kind of boundary, and the result
  // must equal the one-piece build.
  for (size_t piece : {size_t(1), size_t(1000), size_t(kB), size_t(kB + 1)}) {
    BlockCrcBuilder b;
    for (size_t at = 0; at < data.size(); at += piece) b.add(std::string_view(data).substr(at, piece));
    EXPECT_EQ(b.finish(), whole) << piece;
  }
  EXPECT_EQ(crcs_of(""), BlockCrcs{});
  EXPECT_EQ(crcs_of(std::string(kB, 'x')).crc32c.size(), 1u);
  // A block's bytes match with more after them, not with fewer or others.
  EXPECT_TRUE(whole.matches(3, data.substr(3 * kB) + "more"));
  EXPECT_FALSE(whole.matches(3, std::string_view(data).substr(3 * kB, 16)));
  EXPECT_FALSE(whole.matches(0, std::string_view(data).substr(1, kB)));
  // Block 4 lies past the covered size, so any bytes match it.
  EXPECT_TRUE(whole.matches(4, "past the covered part"));
}

TEST(BlockVerifier, EachBlockOfAReadIsCheckedOnce) {
  const std::string data = bytes_of(4 * kB, 9);
  std::string stored = data;
  stored[2 * kB + 5] ^= 1;
  BlockVerifier v(crcs_of(data));
  std::vector<uint64_t> asked;
  auto bytes = [&](uint64_t b) -> std::optional<std::string_view> {
    asked.push_back(b);
    return std::string_view(stored).substr(b * kB, kB);
  };
  // check returns the offset of the first damaged block in [offset, offset + len), or nullopt;
  // bytes 10 to kB + 9 touch blocks 0 and 1.
  EXPECT_EQ(v.check(10, kB, bytes), std::nullopt);  // blocks 0 and 1
  // This range touches blocks 0 and 1 again, which already passed, so the callback is not asked
  // again.
  EXPECT_EQ(v.check(kB - 1, 2, bytes), std::nullopt);
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 1}));
  // Block 1 passed earlier, block 2 fails and the check stops there, so block 3 is not fetched
  // until the next call.
  EXPECT_EQ(v.check(kB, 3 * kB, bytes), 2 * kB);  // block 2 is damaged
  EXPECT_EQ(v.check(3 * kB, 10, bytes), std::nullopt);
  // A failed block is not remembered as checked: it is fetched again and reported again.
  EXPECT_EQ(v.check(2 * kB + 100, 1, bytes), 2 * kB);  // found again: damage stays damage
  EXPECT_EQ(v.check(4 * kB, 100, bytes), std::nullopt);  // past the covered part
  EXPECT_EQ(v.check(5, 0, bytes), std::nullopt);
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 1, 2, 3, 2}));
  // Bytes that cannot be read are damage too.
  BlockVerifier unreadable(crcs_of(data));
  // A block whose bytes the callback cannot supply is reported at its own offset, here 0.
  EXPECT_EQ(unreadable.check(0, 1, [](uint64_t) { return std::optional<std::string_view>(); }), 0u);
}

// Reads through the map and through positioned reads (the map stops short,
// or records were appended later) are checked alike; bytes past the covered
// part are not.
TEST_F(ImageChecksTest, PayloadReadsAreCheckedBlockByBlock) {
  const std::string data = bytes_of(3 * kB, 3);
  std::string stored = data;
  stored[kB + 10] ^= 0x40;
  put("payloads.bin", stored);
  // With 3 * kB mapped, every read goes through the map; with 0, every read is positioned, and
  // both must refuse the same damage.
  for (uint64_t mapped : {uint64_t(3 * kB), uint64_t(0)}) {
    SCOPED_TRACE(mapped);
    auto p = FilePayloads::open_existing(env_, path("payloads.bin"), mapped);
    ASSERT_TRUE(p.ok());
    (*p)->check_blocks(crcs_of(data));
    auto first = (*p)->read(5, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, data.substr(5, 100));
    EXPECT_EQ(*(*p)->read(2 * kB, 50), data.substr(2 * kB, 50));
    // Each read touches block 1: inside it, straddling from block 0, and straddling into block 2;
    // all name offset 65536.
    for (uint64_t at : {kB + 10, kB - 5, 2 * kB - 1}) {
      try {
        (void)(*p)->read(at, 10);
        ADD_FAILURE() << "read at " << at << " was not refused";
      } catch (const StorageFailure& e) {
        EXPECT_EQ(std::string(e.what()), "tolvane: " + path("payloads.bin") +
                                             " is damaged: the 64 KiB block at offset 65536 does "
                                             "not match its checksum");
      }
    }
    // Appended after the image: not covered.
    const uint64_t at = (*p)->append("{\"late\":1}");
    EXPECT_EQ(*(*p)->read(at, 10), "{\"late\":1}");
  }
}

TEST_F(ImageChecksTest, FileChecksOfTheFirstBytes) {
  put("f.bin", "hello world");
  // FileCheck holds a length and the crc32c of that many leading bytes; without a length the whole
  // file is taken.
  EXPECT_EQ(*file_check(*env_, path("f.bin")), (FileCheck{11, crc32c("hello world")}));
  EXPECT_EQ(*file_check(*env_, path("f.bin"), 5), (FileCheck{5, crc32c("hello")}));
  EXPECT_EQ(*file_check(*env_, path("f.bin"), 0), (FileCheck{0, 0}));
  // Asking for more bytes than the file holds is an error, not a shorter check.
  auto longer = file_check(*env_, path("f.bin"), 12);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().text,
            path("f.bin") + " is shorter (11 bytes) than the image made it (12 bytes)");
  EXPECT_FALSE(file_check(*env_, path("missing.bin")).ok());
  ASSERT_EQ(::mkfifo(path("fifo.bin").c_str(), 0600), 0);
  EXPECT_FALSE(file_check(*env_, path("fifo.bin")).ok());  // refused, without blocking
  const std::string big = bytes_of(3 * kB + 5, 11);
  put("big.bin", big);
  EXPECT_EQ(*file_block_crcs(*env_, path("big.bin"), 2 * kB + 1), crcs_of(big.substr(0, 2 * kB + 1)));

  ImageChecks c;
  c.set("nodes.bin", {1, 2});
  c.set("adj_fwd.bin", {3, 4});
  // Setting a name again replaces its check, so the count stays at two; adj_fwd.bin sits first
  // though it was set second.
  c.set("nodes.bin", {5, 6});
  EXPECT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[0].first, "adj_fwd.bin");
  EXPECT_EQ(*c.find("nodes.bin"), (FileCheck{5, 6}));
  EXPECT_EQ(c.find("idx.bin"), nullptr);
  // The text depends on the case: no file, a different length, or a same-length crc mismatch.
  EXPECT_EQ(damaged_text("/d/x.bin", {10, 1}, std::nullopt),
            "/d/x.bin is missing, but the image holds it (10 bytes)");
  EXPECT_EQ(damaged_text("/d/x.bin", {10, 1}, FileCheck{9, 1}),
            "/d/x.bin is damaged: 9 bytes where the image wrote 10");
  EXPECT_EQ(damaged_text("/d/x.bin", {10, 1}, FileCheck{10, 2}),
            "/d/x.bin is damaged: its bytes do not match the checksum the image recorded");
}

// "wal.log" is the folded log while it holds exactly its bytes, with nothing
// after them but zero bytes the writer had reserved.
TEST_F(ImageChecksTest, FoldedLogIsRecognisedExactly) {
  const std::string log = std::string("TVWB\x01\0\0\0", 8) + "frames of the log";
  put("wal.log", log);
  // With no length the whole file is folded; 77 is carried into the check's third field.
  auto folded = fold_log(*env_, path("wal.log"), std::nullopt, 77);
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(*folded, (LogCheck{log.size(), crc32c(log), 77}));
  // A given length folds just that prefix, here the 8-byte header.
  auto up_to = fold_log(*env_, path("wal.log"), 8, 77);
  EXPECT_EQ(up_to->folded_size, 8u);
  struct Case {
    const char* what;
    std::string bytes;
    bool folded;
  };
  // Only zero bytes may follow the folded bytes; a frame, a nonzero byte after zeros, a shorter
  // file or a changed byte all fail.
  const Case cases[] = {
      {"the same", log, true},
      {"reserved zeros after it", log + std::string(1 << 17, '\0'), true},
      {"a frame after it", log + "more", false},
      {"zeros, then a byte", log + std::string(100, '\0') + "x", false},
      {"shorter", log.substr(0, log.size() - 1), false},
      {"one bit changed", "TVWB\x01\0\0\x01" + log.substr(8), false},
  };
  for (const Case& c : cases) {
    put("wal.log", c.bytes);
    EXPECT_EQ(is_folded_log(*env_, path("wal.log"), *folded), c.folded) << c.what;
  }
  fs::remove(path("wal.log"));
  // A missing file is not a log that had bytes, but it counts as one folded with nothing in it.
  EXPECT_FALSE(is_folded_log(*env_, path("wal.log"), *folded));
  auto none = fold_log(*env_, path("wal.log"), std::nullopt, 5);
  EXPECT_EQ(*none, (LogCheck{0, 0, 5}));
  EXPECT_TRUE(is_folded_log(*env_, path("wal.log"), *none));

  // The header word, of logs only.
  put("a.log", std::string("TVWJ\x78\x56\x34\x12", 8));
  // The word is bytes 4 to 7 read little-endian, as 78 56 34 12 give 0x12345678.
  EXPECT_EQ(log_header_word(*env_, path("a.log")), 0x12345678u);
  put("b.log", "TVWX1234");
  // A wrong fourth header byte, a file shorter than 8 bytes, or a fifo give no word.
  EXPECT_EQ(log_header_word(*env_, path("b.log")), std::nullopt);
  put("c.log", "TVWB");
  EXPECT_EQ(log_header_word(*env_, path("c.log")), std::nullopt);
  ASSERT_EQ(::mkfifo(path("d.log").c_str(), 0600), 0);
  EXPECT_EQ(log_header_word(*env_, path("d.log")), std::nullopt);
  for (uint32_t folded_word : {0u, 1u, 2u}) {
    const uint32_t g = new_log_generation(*env_, folded_word);
    EXPECT_GT(g, 1u);
    EXPECT_NE(g, folded_word);
  }
  // The generation is the environment's first word that is neither 0, 1
  // nor the folded log's word.
  ScriptedRandomEnv scripted({0, 1, 7, 0, 9, 4});
  EXPECT_EQ(new_log_generation(scripted, 7), 9u);
  EXPECT_EQ(new_log_generation(scripted, 7), 4u);
}
