/*
 * Tests the write-ahead log file: WalWriter, which creates or reopens a log and appends framed
 * entries; WalReader with the grouped replay that reads them back; and wal_cut_back, which
 * truncates the log after damage or an open transaction. Each test works on wal.log in a fresh
 * temporary directory. The fixture's helpers write raw bytes, read the whole file, open a writer
 * in a requested format, and replay the log into a list of Put slugs and dash-prefixed Remove
 * slugs. Together the tests pin down the 8-byte header, frame damage handling, the size limit, the
 * zero space reserved at the end of the file while a writer is open, held frames, and refusal of a
 * file that is not a log.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/wal.h"
#include "hex_util.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Each test gets its own mkdtemp directory, so files left by one case never reach another;
// TearDown removes the whole directory, including any .cut files.
class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wal_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/wal.log";
    env_ = make_posix_env();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read_file() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // binary is only a request: an existing log keeps its own format, as
  // ExistingFormatWinsOverRequested shows.
  std::unique_ptr<WalWriter> writer(bool binary = true) {
    auto w = WalWriter::open_with_format(env_, path_, binary);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().text);
    return std::move(*w);
  }
  // Slugs of the Puts applied by a grouped replay.
  std::vector<std::string> replay(WalReplayResult* out = nullptr) {
    auto r = WalReader::open(env_, path_);
    EXPECT_TRUE(r.ok());
    std::vector<std::string> slugs;
    // Removes are recorded with a leading dash so that tests see the order of Puts and Removes
    // together; other kinds are not recorded. Only entries the grouped replay applies reach the
    // callback, so entries of an unterminated group never appear.
    auto res = wal_replay_grouped(*r, [&](WalEntry&& e) {
      if (auto* p = std::get_if<wal::Put>(&e)) slugs.push_back(p->slug);
      if (auto* p = std::get_if<wal::Remove>(&e)) slugs.push_back("-" + p->slug);
    });
    // The result is copied out only when asked for; it carries corrupted, open_txn, data_changed
    // and the cut_to offset.
    if (out) *out = res;
    return slugs;
  }

  std::string dir_, path_;
  std::shared_ptr<Env> env_;
};

// A Put with a fixed payload, so slugs of equal length give frames of equal size;
// DamageStopsReplay relies on this to find frames by division.
wal::Put put(std::string slug) { return wal::Put{std::move(slug), "{\"a\":1}"}; }

}  // namespace

// Pins the frame of the one-byte TxnBegin entry, and shows that a written log is the 8 header
// bytes from NewLogIsBinaryHeaderOnly followed directly by that same frame once the writer is
// dropped.
TEST_F(WalTest, TxnBeginFrameBytes) {
  EXPECT_EQ(hex(wal_frame(binary_encode(wal::TxnBegin{}))), "25 07 90 6C 01 00 00 00 0B");
  auto w = writer();
  ASSERT_TRUE(w->append(wal::TxnBegin{}).ok());
  w.reset();
  EXPECT_EQ(hex(read_file()), "54 56 57 42 01 00 00 00 25 07 90 6C 01 00 00 00 0B");
}

// A new log gets the binary header before any append, and wal_detect_format then reports true,
// meaning binary.
TEST_F(WalTest, NewLogIsBinaryHeaderOnly) {
  auto w = writer();
  EXPECT_TRUE(w->binary());
  w.reset();
  EXPECT_EQ(read_file(), std::string("TVWB\x01\x00\x00\x00", 8));
  auto fmt = wal_detect_format(*env_, path_);
  ASSERT_TRUE(fmt.ok());
  EXPECT_TRUE(*fmt);
}

// A log created as JSON stays JSON when reopened with binary requested, so one file never mixes
// formats; its first four bytes remain the JSON marker.
TEST_F(WalTest, ExistingFormatWinsOverRequested) {
  {
    auto w = writer(false);
    ASSERT_TRUE(w->append(put("j/1")).ok());
  }
  auto w = writer(true);
  EXPECT_FALSE(w->binary());
  ASSERT_TRUE(w->append(put("j/2")).ok());
  w.reset();
  EXPECT_EQ(read_file().substr(0, 4), "TVWJ");
  EXPECT_EQ(replay(), (std::vector<std::string>{"j/1", "j/2"}));
}

// Frames with no header at all are read as JSON, and a writer opened on such a file goes on
// appending JSON.
TEST_F(WalTest, HeaderlessJsonLogReplays) {
  std::string frames = wal_frame("{\"op\":\"put\",\"slug\":\"h/1\",\"payload\":\"{}\"}") +
                       wal_frame("{\"op\":\"remove\",\"slug\":\"h/1\"}");
  write_file(frames);
  EXPECT_EQ(replay(), (std::vector<std::string>{"h/1", "-h/1"}));
  auto w = writer(true);
  EXPECT_FALSE(w->binary());  // keeps its JSON form
}

// An empty file and a header cut off during creation both count as an empty log, not as damage:
// replay yields nothing and reports no corruption, and a writer then lays down a full binary
// header.
TEST_F(WalTest, EmptyAndTornHeaders) {
  write_file("");
  WalReplayResult res;
  EXPECT_TRUE(replay(&res).empty());
  EXPECT_FALSE(res.corrupted);
  EXPECT_FALSE(res.cut_to.has_value());
  writer().reset();
  // Exactly the header: the reserved space was given back when the writer was dropped.
  EXPECT_EQ(read_file().size(), 8u);

  write_file("TVW");  // a header torn while the log was created
  EXPECT_TRUE(replay(&res).empty());
  EXPECT_FALSE(res.corrupted);
  auto w = writer(true);
  ASSERT_TRUE(w->append(put("t/1")).ok());
  w.reset();
  EXPECT_EQ(read_file().substr(0, 4), "TVWB");
  EXPECT_EQ(replay(), (std::vector<std::string>{"t/1"}));
}

// The four bytes after the marker are a version that the reader ignores; a 7 there still replays.
TEST_F(WalTest, HeaderVersionIsNotRead) {
  write_file(std::string("TVWB\x07\x00\x00\x00", 8) + wal_frame(binary_encode(put("v/1"))));
  EXPECT_EQ(replay(), (std::vector<std::string>{"v/1"}));
}

// 500 small entries plus one larger than the write buffer: order must hold across buffer flushes
// and across the direct write of the large entry.
TEST_F(WalTest, BatchAppendsInOrderThroughTheBuffer) {
  auto w = writer();
  std::vector<WalEntry> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(put("b/" + std::to_string(i)));
  // One entry larger than the buffer goes straight through.
  batch.push_back(wal::Put{"big", std::string(20000, 'x')});
  ASSERT_TRUE(w->append_batch(batch).ok());
  ASSERT_TRUE(w->sync().ok());
  uint64_t end = w->end();
  w.reset();  // gives back the reserved space
  // end() after the sync equals the file size after the drop, because dropping trims the reserved
  // tail and leaves only frames.
  EXPECT_EQ(end, fs::file_size(path_));
  auto slugs = replay();
  ASSERT_EQ(slugs.size(), 501u);
  EXPECT_EQ(slugs.front(), "b/0");
  EXPECT_EQ(slugs[499], "b/499");
  EXPECT_EQ(slugs.back(), "big");
}

// All three frames are the same size, so frame is one frame's byte count and second_end is the
// offset just past d/2. The flips follow the layout the case names assume: a checksum at the start
// of each frame, a length four bytes in, and byte 12 inside the payload.
TEST_F(WalTest, DamageStopsReplayAndIsCutBack) {
  {
    auto w = writer();
    for (const char* s : {"d/1", "d/2", "d/3"}) ASSERT_TRUE(w->append(put(s)).ok());
  }
  std::string whole = read_file();
  size_t frame = (whole.size() - 8) / 3;
  size_t second_end = 8 + 2 * frame;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> applied;
    bool corrupted;
  };
  std::string flip_payload = whole;
  flip_payload[8 + frame + 12] ^= 0x10;
  std::string flip_crc = whole;
  flip_crc[8 + frame] ^= 0x01;
  std::string flip_len = whole;
  flip_len[8 + frame + 4] ^= 0x01;
  std::string huge_len = whole.substr(0, second_end);
  huge_len += std::string("\0\0\0\0\x01\x00\x00\x04", 8);  // 67,108,865
  // A cut inside a frame head counts as a clean torn end, while a cut inside a payload, any
  // flipped bit, a length over the limit or a zero-length frame counts as corruption. In every
  // case replay stops before the bad frame.
  std::vector<Case> cases = {
      {"cut inside a payload", whole.substr(0, whole.size() - 3), {"d/1", "d/2"}, true},
      {"cut inside a frame head", whole.substr(0, second_end + 5), {"d/1", "d/2"}, false},
      {"payload bit flipped", flip_payload, {"d/1"}, true},
      {"checksum bit flipped", flip_crc, {"d/1"}, true},
      {"length bit flipped", flip_len, {"d/1"}, true},
      {"length over the limit", huge_len, {"d/1", "d/2"}, true},
      {"zero-length frame", whole.substr(0, second_end) + wal_frame(""), {"d/1", "d/2"}, true},
  };
  for (const auto& c : cases) {
    write_file(c.bytes);
    WalReplayResult res;
    EXPECT_EQ(replay(&res), c.applied) << c.name;
    EXPECT_EQ(res.corrupted, c.corrupted) << c.name;
    ASSERT_TRUE(res.cut_to.has_value()) << c.name;
    // Worked example: with two good frames, cut_to is 8 + 2 * frame, the header plus both frames.
    EXPECT_EQ(*res.cut_to, 8 + c.applied.size() * frame) << c.name;
    // After the cut, later appends are reachable.
    ASSERT_TRUE(wal_cut_back(*env_, path_, *res.cut_to).ok());
    {
      auto w = writer();
      ASSERT_TRUE(w->append(put("after")).ok());
    }
    auto again = c.applied;
    again.push_back("after");
    // The second replay must be clean, which shows the cut removed the whole bad tail.
    EXPECT_EQ(replay(&res), again) << c.name;
    EXPECT_FALSE(res.corrupted);
    EXPECT_FALSE(res.cut_to.has_value());
  }
}

// Frames with an unassigned tag and with Unknown's own tag are skipped without flagging
// corruption; the group around u/2 still closes, so u/2 is applied and no transaction is left
// open.
TEST_F(WalTest, UnknownEntriesAreSkipped) {
  write_file(std::string("TVWB\x01\x00\x00\x00", 8) + wal_frame(binary_encode(put("u/1"))) +
             wal_frame(std::string("\x0E\x01", 2)) + wal_frame(binary_encode(wal::TxnBegin{})) +
             wal_frame("\xFF") + wal_frame(binary_encode(put("u/2"))) +
             wal_frame(binary_encode(wal::TxnEnd{})));
  WalReplayResult res;
  EXPECT_EQ(replay(&res), (std::vector<std::string>{"u/1", "u/2"}));
  EXPECT_FALSE(res.corrupted);
  EXPECT_FALSE(res.open_txn);
}

// Entries between TxnBegin and TxnEnd are applied only once the end is read. An unterminated group
// is dropped and reported through open_txn, a second TxnBegin throws away the group before it, and
// a TxnEnd with no group is ignored. data_changed is false both for an empty open group and for a
// log that holds only links.
TEST_F(WalTest, TransactionGrouping) {
  struct Case {
    const char* name;
    std::vector<WalEntry> entries;
    std::vector<std::string> applied;
    bool open_txn;
    bool changed;
  };
  std::vector<Case> cases = {
      {"committed group", {wal::TxnBegin{}, put("a"), put("b"), wal::TxnEnd{}}, {"a", "b"}, false, true},
      {"unterminated group", {put("x"), wal::TxnBegin{}, put("a"), put("b")}, {"x"}, true, true},
      {"empty unterminated group", {wal::TxnBegin{}}, {}, true, false},
      {"begin discards an open group", {wal::TxnBegin{}, put("a"), wal::TxnBegin{}, put("b"), wal::TxnEnd{}}, {"b"}, false, true},
      {"stray end ignored", {wal::TxnEnd{}, put("a")}, {"a"}, false, true},
      {"links change no data", {wal::Link{"a", "b", "t"}}, {}, false, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a new file, so frames from earlier cases do not leak in.
    fs::remove(path_);
    {
      auto w = writer();
      for (const auto& e : c.entries) ASSERT_TRUE(w->append(e).ok());
    }
    uint64_t size = fs::file_size(path_);
    WalReplayResult res;
    EXPECT_EQ(replay(&res), c.applied) << c.name;
    EXPECT_EQ(res.open_txn, c.open_txn) << c.name;
    EXPECT_EQ(res.data_changed, c.changed) << c.name;
    EXPECT_FALSE(res.corrupted) << c.name;
    if (c.open_txn) {
      // Cut back to the TxnBegin, so that later appends fall outside the group.
      ASSERT_TRUE(res.cut_to.has_value()) << c.name;
      EXPECT_LT(*res.cut_to, size);
      ASSERT_TRUE(wal_cut_back(*env_, path_, *res.cut_to).ok());
      {
        auto w = writer();
        ASSERT_TRUE(w->append(put("later")).ok());
      }
      auto expect = c.applied;
      expect.push_back("later");
      EXPECT_EQ(replay(&res), expect) << c.name;
      EXPECT_FALSE(res.open_txn);
    } else {
      EXPECT_FALSE(res.cut_to.has_value()) << c.name;
    }
  }
}

// A torn tail inside an open group: replay reports both conditions at once, and the entry before
// TxnBegin is still applied.
TEST_F(WalTest, OpenTransactionAndCorruptionBothReported) {
  {
    auto w = writer();
    ASSERT_TRUE(w->append(put("a")).ok());
    ASSERT_TRUE(w->append(wal::TxnBegin{}).ok());
    ASSERT_TRUE(w->append(put("b")).ok());
  }
  std::string bytes = read_file();
  write_file(bytes.substr(0, bytes.size() - 2));
  WalReplayResult res;
  EXPECT_EQ(replay(&res), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(res.corrupted);
  EXPECT_TRUE(res.open_txn);
}

// A payload of kWalMaxFrame bytes plus the Put's own fields is over the limit. The writer refuses
// it before writing anything, so end() is unchanged and the next append lands where this one would
// have.
TEST_F(WalTest, OversizedEntryRefusedBeforeWriting) {
  auto w = writer();
  uint64_t before = w->end();
  auto st = w->append(wal::Put{"big", std::string(kWalMaxFrame, 'x')});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("too large"), std::string::npos);
  EXPECT_EQ(w->end(), before);
  ASSERT_TRUE(w->append(put("small")).ok());
  w.reset();
  EXPECT_EQ(replay(), (std::vector<std::string>{"small"}));
}

// Frames built into one string are the frames encode_frame gives, one after
// the other, in both log formats; a refused entry leaves the string as it was.
TEST_F(WalTest, FramesAppendedInPlaceMatchSingleFrames) {
  // The entries hold characters that the JSON form must escape, plus an empty payload.
  const std::vector<WalEntry> entries = {
      wal::Put{"t/1", R"({"a":"quote \" and \\ and \u00e9"})"},
      wal::Remove{"t/2"},
      wal::Put{"t/3", ""},
  };
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    auto w = writer(binary);
    // The head prefix checks that encode_frame_to appends after the bytes already present instead
    // of overwriting them; substr(4) strips the prefix before the batch is written.
    std::string batch = "head";
    std::string expected = "head";
    for (const WalEntry& e : entries) {
      ASSERT_TRUE(w->encode_frame_to(e, batch).ok());
      auto single = w->encode_frame(e);
      ASSERT_TRUE(single.ok());
      expected += *single;
    }
    EXPECT_EQ(batch, expected);
    // A refused entry leaves the batch untouched, so a caller can drop that one entry and keep the
    // frames built so far.
    auto st = w->encode_frame_to(wal::Put{"big", std::string(kWalMaxFrame, 'x')}, batch);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text.find("too large"), std::string::npos);
    EXPECT_EQ(batch, expected);
    // The batch replays as the entries.
    ASSERT_TRUE(w->append_frame(std::string_view(batch).substr(4)).ok());
    w.reset();
    EXPECT_EQ(replay(), (std::vector<std::string>{"t/1", "-t/2", "t/3"}));
    // Both formats use the same path, so the file is removed here to let the next writer create a
    // new log in the requested format.
    fs::remove(path_);
  }
}

// A Put frame written from the slug and text is the frame of the entry, in
// both formats, and replays as the same slug and text; one over the limit is
// refused and leaves the string as it was.
TEST_F(WalTest, PutFramesFromTextsMatchTheEntrysFrames) {
  // Every control character from 0x01 to 0x1F, each of which must be escaped inside a JSON string.
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(char(c));
  // Slugs and texts that need escaping: quotes and backslashes, multibyte UTF-8 including a
  // four-byte character, an empty slug and text, and a long payload ending in an escaped quote.
  const std::vector<std::pair<std::string, std::string>> puts = {
      {"t/1", R"({"a":"quote \" and \\ and \u00e9","b":[1,2.5,-0.0]})"},
      {"t/\"odd\\slug\"", "{}"},
      {"t/\xc3\xa9\xf0\x9f\x98\x80", "{\"k\":\"\xc3\xa9 " + controls + "\"}"},
      {"", ""},
      {"t/long", "{\"pad\":\"" + std::string(5000, 'x') + "\\\"" + "\"}"},
  };
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    auto w = writer(binary);
    std::string batch = "head";
    std::string expected = "head";
    for (const auto& [slug, text] : puts) {
      // frame_to writes the Put through an EntryWriter from the raw slug and text, without
      // building a WalEntry; the result must match encode_frame_to on the same entry byte for
      // byte.
      ASSERT_TRUE(w->frame_to(batch, [&](EntryWriter& e) { e.put(slug, text); }).ok());
      ASSERT_TRUE(w->encode_frame_to(wal::Put{slug, text}, expected).ok());
    }
    EXPECT_EQ(batch, expected);
    const std::string big(kWalMaxFrame, 'x');
    auto st = w->frame_to(batch, [&](EntryWriter& e) { e.put("big", big); });
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text.find("too large"), std::string::npos);
    EXPECT_EQ(batch, expected);
    ASSERT_TRUE(w->append_frame(std::string_view(batch).substr(4)).ok());
    w.reset();
    auto r = WalReader::open(env_, path_);
    ASSERT_TRUE(r.ok());
    std::vector<std::pair<std::string, std::string>> back;
    // The log is read here directly rather than through replay(), so that payloads are kept and
    // shown to survive exactly in both formats.
    wal_replay_grouped(*r, [&](WalEntry&& e) {
      if (auto* p = std::get_if<wal::Put>(&e)) back.emplace_back(p->slug, p->payload);
    });
    EXPECT_EQ(back, puts);
    fs::remove(path_);
  }
}

TEST_F(WalTest, LargestAcceptedFrameReplays) {
  // A payload of exactly the limit is read; the Put's own fields take 9 bytes.
  std::string payload = binary_encode(wal::Put{"m", std::string(kWalMaxFrame - 9 - 1, 'y')});
  // Worked sizes: 9 bytes of fields, 1 byte for the slug m, and kWalMaxFrame - 10 bytes of payload
  // add up to exactly kWalMaxFrame; the ASSERT checks that sum.
  ASSERT_EQ(payload.size(), kWalMaxFrame);
  write_file(std::string("TVWB\x01\x00\x00\x00", 8) + wal_frame(payload));
  WalReplayResult res;
  EXPECT_EQ(replay(&res), (std::vector<std::string>{"m"}));
  EXPECT_FALSE(res.corrupted);
}

// The writer grows the file in steps of kWalReserveStep filled with zeros; a single small append
// already makes the file exactly one step long.
TEST_F(WalTest, ReservedSpaceEndsTheLogCleanly) {
  {
    auto w = writer();
    ASSERT_TRUE(w->append(put("r/1")).ok());
    // While the writer lives the file carries reserved zero bytes ...
    EXPECT_EQ(fs::file_size(path_), kWalReserveStep);
    ASSERT_TRUE(w->append(put("r/2")).ok());
  }
  // ... which it gives back when dropped.
  std::string whole = read_file();
  EXPECT_LT(whole.size(), kWalReserveStep);

  // A writer that died without giving them back (a crash) leaves zeros behind.
  write_file(whole + std::string(5000, '\0'));
  // Zeros up to the end of the file read as unused reserve, not as damage: replay is clean but
  // still sets cut_to at the end of the real frames.
  WalReplayResult res;
  EXPECT_EQ(replay(&res), (std::vector<std::string>{"r/1", "r/2"}));
  EXPECT_FALSE(res.corrupted);
  ASSERT_TRUE(res.cut_to.has_value());
  EXPECT_EQ(*res.cut_to, whole.size());

  // Zeros followed by anything else are damage, not reserved space.
  write_file(whole + std::string(5000, '\0') + "x");
  EXPECT_EQ(replay(&res), (std::vector<std::string>{"r/1", "r/2"}));
  EXPECT_TRUE(res.corrupted);
  EXPECT_EQ(*res.cut_to, whole.size());
}

// A file that is not a log must be refused with a message naming the reason, and must be left
// exactly as it was. Every single-bit flip in the first four bytes is refused; one of them turns
// the binary marker into the JSON one, which gives its own reason.
TEST_F(WalTest, UnrecognisedLogsAreRefusedAsTheyAre) {
  {
    auto w = writer();
    for (const char* s : {"m/1", "m/2"}) ASSERT_TRUE(w->append(put(s)).ok());
  }
  const std::string whole = read_file();
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;  // empty: the log is read
  };
  const std::string no_header =
      "it starts with neither log header, and its first bytes are not a log entry";
  std::vector<Case> cases;
  for (int byte = 0; byte < 4; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string b = whole;
      b[byte] ^= char(1 << bit);
      // 'B' and 'J' differ in one bit: the header then names the wrong format.
      std::string why = b.substr(0, 4) == "TVWJ"
                            ? "its header announces JSON entries, but its first entry is not one"
                            : no_header;
      cases.push_back({"byte " + std::to_string(byte) + " bit " + std::to_string(bit), b, why});
    }
  }
  std::string json_log = [&] {
    fs::remove(path_);
    auto w = writer(false);
    EXPECT_TRUE(w->append(put("j/1")).ok());
    w.reset();
    return read_file();
  }();
  std::string as_binary = json_log;
  // Overwriting byte 3 swaps the JSON marker for the binary one, leaving JSON frames under a
  // binary header.
  as_binary[3] = 'B';
  cases.push_back({"JSON entries under a binary header", as_binary,
                   "its header announces binary entries, but its first entry is not one"});
  cases.push_back({"foreign text", "name = value\nother = thing\n", no_header});
  cases.push_back({"foreign text shorter than a frame head", "hello", no_header});
  cases.push_back({"zeros before foreign bytes", std::string(100, '\0') + "x", no_header});
  // A damaged first frame with no header is refused, whereas the same damage behind a valid
  // header, the last case, is read and left to replay's corruption handling.
  cases.push_back({"a damaged first frame without a header", whole.substr(8, 20), no_header});
  // Read, not refused.
  cases.push_back({"headerless JSON log", json_log.substr(8), ""});
  cases.push_back({"empty", "", ""});
  cases.push_back({"creation cut short", "TVW", ""});
  // Zeros after a partial marker are space reserved by a creation that never finished, so this
  // also reads as an empty log.
  cases.push_back({"creation cut short, space reserved", "TV" + std::string(5000, '\0'), ""});
  cases.push_back({"a damaged first frame behind the header", whole.substr(0, 20), ""});
  for (const auto& c : cases) {
    write_file(c.bytes);
    auto r = WalReader::open(env_, path_);
    if (c.why.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, path_ + ": not a write-ahead log of this system (" + c.why +
                                    "); nothing was changed")
          << c.name;
    }
    // Every case, read or refused, must leave the file's bytes untouched by the open.
    EXPECT_EQ(read_file(), c.bytes) << c.name;
  }
}

// cut_to of 0 removes the partial marker and its reserved zeros entirely, so the next writer
// starts the file from the beginning.
TEST_F(WalTest, CreationCutShortReadsAsEmpty) {
  write_file("TV" + std::string(5000, '\0'));
  WalReplayResult res;
  EXPECT_TRUE(replay(&res).empty());
  EXPECT_FALSE(res.corrupted);
  ASSERT_TRUE(res.cut_to.has_value());
  EXPECT_EQ(*res.cut_to, 0u);
}

// With keep set, the removed tail goes into wal.log.cut, replacing any older cut file as a whole
// and leaving no .tmp file; without keep, the log is only truncated.
TEST_F(WalTest, CutBackKeepsWhatItRemoves) {
  {
    auto w = writer();
    for (const char* s : {"k/1", "k/2", "k/3"}) ASSERT_TRUE(w->append(put(s)).ok());
  }
  const std::string whole = read_file();
  const std::string cut = wal_cut_path(path_);
  EXPECT_EQ(cut, dir_ + "/wal.log.cut");
  {
    std::ofstream older(cut, std::ios::binary);
    older << "an older cut, longer than the new one will be";
  }
  // After the cut, the log holds exactly its first 20 bytes and the cut file holds exactly the
  // rest.
  const uint64_t at = 20;
  ASSERT_TRUE(wal_cut_back(*env_, path_, at, true).ok());
  EXPECT_EQ(read_file(), whole.substr(0, at));
  std::ifstream in(cut, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), whole.substr(at));
  EXPECT_FALSE(fs::exists(cut + ".tmp"));
  // Without keeping, the older cut file stays as it is.
  ASSERT_TRUE(wal_cut_back(*env_, path_, 8, false).ok());
  EXPECT_EQ(fs::file_size(path_), 8u);
  // The cut file keeps the size from the first cut, whole.size() - 20, because a cut without keep
  // does not touch it.
  EXPECT_EQ(fs::file_size(cut), whole.size() - at);
}

// Held frames wait in the buffer (the file does not grow) until a flush or
// a non-held append; a cut back to a mark among them keeps the ones before
// it; what reaches the file replays in order.
TEST_F(WalTest, HeldFramesWaitAndCutBackKeepsTheEarlierOnes) {
  // Frames 1 to 40 are held, and mark records end() before frame 31, so rolling back to it
  // discards frames 31 to 40 from the buffer while 1 to 30 remain. end() counts held bytes, which
  // is why it moves past start_end while the file still holds only a/0.
  auto w = writer();
  ASSERT_TRUE(w->append(put("a/0")).ok());
  const uint64_t start_end = w->end();
  std::vector<std::string> expected{"a/0"};
  uint64_t mark = 0;
  for (int i = 1; i <= 40; ++i) {
    if (i == 31) mark = w->end();
    auto frame = w->encode_frame(put("a/" + std::to_string(i)));
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(w->append_frame_held(*frame).ok());
    if (i <= 30) expected.push_back("a/" + std::to_string(i));
  }
  EXPECT_EQ(replay(), std::vector<std::string>{"a/0"});  // the file holds the first only
  EXPECT_GT(w->end(), start_end);
  ASSERT_TRUE(w->rollback_to(mark).ok());
  EXPECT_EQ(w->end(), mark);
  ASSERT_TRUE(w->append(put("a/z")).ok());  // writes out what was held, then itself
  expected.push_back("a/z");
  // Frames larger than the hold go straight through, after the held ones.
  auto big = w->encode_frame(wal::Put{"big", std::string(kWalHoldSize, 'b')});
  ASSERT_TRUE(big.ok());
  auto small = w->encode_frame(put("a/y"));
  // The small frame is held first; the big one then pushes it out ahead of itself, so the file
  // holds a/y before big.
  ASSERT_TRUE(w->append_frame_held(*small).ok());
  ASSERT_TRUE(w->append_frame_held(*big).ok());
  expected.push_back("a/y");
  expected.push_back("big");
  ASSERT_TRUE(w->sync().ok());
  w.reset();
  EXPECT_EQ(replay(), expected);
}
