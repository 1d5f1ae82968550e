// The log codec of changes: the frames a change is logged as are the frames
// of the entries it stands for, item by item, in both encodings, and an
// entry read back is the change that writes the same frame again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/change_codec.h"
#include "util/overload.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// The bool parameter is the encoding flag given to open_with_format. The instantiation names true
// "binary" and false "json", so every test runs against both encodings.
class ChangeCodecTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. Each test
    // gets a fresh directory that TearDown removes.
    char tmpl[] = "/tmp/change_codec_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto w = WalWriter::open_with_format(make_posix_env(), dir_ + "/wal.log", GetParam());
    ASSERT_TRUE(w.ok()) << w.error().text;
    wal_ = std::move(*w);
  }
  void TearDown() override {
    wal_.reset();
    fs::remove_all(dir_);
  }
  // The frames of `entries` one after the other, as the writer frames a WalEntry.
  std::string frames_of(const std::vector<WalEntry>& entries) const {
    std::string out;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    for (const WalEntry& e : entries) EXPECT_TRUE(wal_->encode_frame_to(e, out).ok());
    return out;
  }

  std::string dir_;
  std::unique_ptr<WalWriter> wal_;
};

// The second slug holds quotes, so the JSON encoding must escape them.
const std::string kSlugs[] = {"a/1", "b/\"2\""};
// The three writes map to Link (no metadata), LinkMeta (metadata given) and Unlink (last flag
// true), as the "edges" case expects.
const EdgeWrite kEdges[] = {{"a/1", "b/2", "knows", std::nullopt, false},
                            {"a/1", "b/2", "rated", R"({"stars":4})", false},
                            {"a/1", "b/2", "knows", std::nullopt, true}};
const std::string kFields[] = {"name", "age"};

// A change, the entries it stands for, and whether each entry is an item
// of its own (the document of an upsert is not: its caller closes it).
struct EncodeCase {
  std::string name;
  // The writer pointer may be null; frames are appended to the LogFrames passed in.
  std::function<Status(const WalWriter*, LogFrames&)> encode;
  std::vector<WalEntry> entries;
  // When false, the change must leave frames.ends empty.
  bool items = true;
};

std::vector<EncodeCase> encode_cases() {
  // These have static storage so the capture-less lambdas below can name them. The pointer &op
  // also stays valid after encode_cases returns.
  static const TableSchema schema{"t", {}, {}};
  static const AlterTableOp op{AlterTableOp::RenameColumn{"a", "b"}};
  static std::vector<VectorWrite> vectors = {{"a/1", "v", {1.0f, -2.5f}},
                                             {"a/2", "w", {}}};
  return {
      {"remove", [](auto w, auto& f) { return encode_change(change::Remove{kSlugs}, w, f); },
       {wal::Remove{kSlugs[0]}, wal::Remove{kSlugs[1]}}},
      {"edges", [](auto w, auto& f) { return encode_change(change::Edges{kEdges}, w, f); },
       {wal::Link{"a/1", "b/2", "knows"}, wal::LinkMeta{"a/1", "b/2", "rated", R"({"stars":4})"},
        wal::Unlink{"a/1", "b/2", "knows"}}},
      {"vector",
       [](auto w, auto& f) { return encode_change(change::PutVector{"a/1", "v", {0.5f}}, w, f); },
       {wal::PutVector{"a/1", "v", {0.5f}}}},
      {"vectors", [](auto w, auto& f) { return encode_vectors(vectors, w, f); },
       {wal::PutVector{"a/1", "v", {1.0f, -2.5f}}, wal::PutVector{"a/2", "w", {}}}},
      {"create table",
       [](auto w, auto& f) { return encode_change(change::CreateTable{schema}, w, f); },
       {wal::CreateTable{"t", schema.to_json()}}},
      {"drop table", [](auto w, auto& f) { return encode_change(change::DropTable{"t"}, w, f); },
       {wal::DropTable{"t"}}},
      {"alter table",
       [](auto w, auto& f) { return encode_change(change::AlterTable{"t", &op}, w, f); },
       {wal::AlterTable{"t", op.to_json()}}},
      {"create index",
       [](auto w, auto& f) {
         // The enum index method is logged as its lower-case name, "btree" here and "hnsw" below.
         return encode_change(change::CreateIndex{"t", IndexMethod::Btree, kFields}, w, f);
       },
       {wal::CreateIndex{"t", "btree", {"name", "age"}}}},
      {"drop index",
       [](auto w, auto& f) {
         return encode_change(change::DropIndex{"t", IndexMethod::Hnsw, "v"}, w, f);
       },
       {wal::DropIndex{"t", "hnsw", "v"}}},
      {"logical update",
       [](auto w, auto& f) { return encode_change(LogicalUpdate{"[]", "{\"a\":1}", -5}, w, f); },
       {wal::Update{"[]", "{\"a\":1}", -5}}},
      {"document",
       [](auto w, auto& f) { return encode_document("a/1", R"({"x":"é\n"})", w, f); },
       {wal::Put{"a/1", R"({"x":"é\n"})"}},
       false},
      {"group begin", [](auto w, auto& f) { return encode_change(GroupMarker::Begin, w, f); },
       {wal::TxnBegin{}}},
      {"group end", [](auto w, auto& f) { return encode_change(GroupMarker::End, w, f); },
       {wal::TxnEnd{}}},
  };
}

TEST_P(ChangeCodecTest, ChangesAreLoggedAsTheirEntriesItemByItem) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    LogFrames frames;
    ASSERT_TRUE(c.encode(wal_.get(), frames).ok());
    // bytes must be the entries' frames concatenated, in order.
    EXPECT_EQ(frames.bytes, frames_of(c.entries));
    std::vector<size_t> ends;
    // ends holds the running byte offset after each entry. For example, two Remove frames of 20
    // and 25 bytes give {20, 45}.
    if (c.items) {
      std::string upto;
      for (const WalEntry& e : c.entries) {
        ASSERT_TRUE(wal_->encode_frame_to(e, upto).ok());
        ends.push_back(upto.size());
      }
    }
    EXPECT_EQ(frames.ends, ends);
    // Without a log, nothing is written and each item still ends (at 0).
    LogFrames none;
    // A null writer is accepted and encodes nothing.
    ASSERT_TRUE(c.encode(nullptr, none).ok());
    EXPECT_EQ(none.bytes, "");
    EXPECT_EQ(none.ends, std::vector<size_t>(ends.size(), 0));
  }
}

TEST_P(ChangeCodecTest, AVectorTheLogCannotCarryIsRefused) {
  const float nan = std::nanf("");
  LogFrames frames;
  // The binary form accepts the NaN component; JSON, which has no NaN literal, refuses it.
  const Status st = encode_change(change::PutVector{"a/1", "v", {nan}}, wal_.get(), frames);
  // Only the JSON log cannot carry a NaN component.
  EXPECT_EQ(st.ok(), GetParam());
}

// The frame a decoded entry's change is logged as.
Status reencode(DecodedEntry& d, const WalWriter* w, LogFrames& out) {
  // Only the Change alternative of logged() can be logged again; markers and other alternatives
  // are reported as errors.
  auto* c = std::get_if<Change>(&d.logged());
  if (!c) return Error::msg("no change");
  // A Put goes through encode_document like an upsert's document. PutRows and Rewrite get errors
  // here, and every other change uses the generic encode_change.
  return std::visit(Overload{[&](change::Put& p) { return encode_document(p.slug, p.json, w, out); },
                             [&](change::PutRows&) { return Status(Error::msg("rows")); },
                             [&](change::Rewrite&) { return Status(Error::msg("rewrite")); },
                             [&](auto& k) { return encode_change(k, w, out); }},
                    *c);
}

TEST_P(ChangeCodecTest, AnEntryReadsBackAsTheChangeThatLogsIt) {
  const TableSchema schema{"t", {}, {}};
  const std::vector<WalEntry> entries = {
      wal::Put{"a/1", R"({"n":1,"_updated_unix":1700000000123})"},
      wal::Remove{"a/1"},
      wal::Link{"a/1", "b/2", "knows"},
      wal::LinkMeta{"a/1", "b/2", "rated", R"({"stars":4})"},
      wal::Unlink{"a/1", "b/2", "knows"},
      wal::CreateTable{"t", schema.to_json()},
      wal::PutVector{"a/1", "v", {1.0f, -2.5f}},
      wal::CreateIndex{"t", "btree", {"name", "age"}},
      wal::DropTable{"t"},
      wal::DropIndex{"t", "hnsw", "v"},
      wal::AlterTable{"t", AlterTableOp{AlterTableOp::DropColumn{"c", true}}.to_json()},
  };
  JsonParseScratch scratch;
  for (const WalEntry& e : entries) {
    SCOPED_TRACE(wal_tag(e));
    // A copy of e is passed, so the entries vector stays intact; the one scratch buffer is reused
    // for every entry.
    DecodedEntry d(WalEntry(e), scratch);
    LogFrames frames;
    ASSERT_TRUE(reencode(d, wal_.get(), frames).ok());
    // Re-encoding the decoded change must give byte-for-byte the frame of the original entry.
    EXPECT_EQ(frames.bytes, frames_of({e}));
  }
  // A document carries the time of its write.
  DecodedEntry put(WalEntry(entries[0]), scratch);
  // time_ms comes from the document's _updated_unix member.
  EXPECT_EQ(std::get<change::Put>(std::get<Change>(put.logged())).time_ms, 1700000000123);
}

TEST_P(ChangeCodecTest, EntriesOfNoChangeReadBackAsWhatTheyAre) {
  // Markers, unknown entries, and payloads that fail to decode (bad JSON, a non-schema, an unknown
  // alter op, an unknown index method) all read back as monostate rather than failing.
  const std::vector<WalEntry> none = {
      wal::TxnBegin{},
      wal::TxnEnd{},
      wal::Unknown{},
      wal::Put{"a/1", "{not json"},
      wal::CreateTable{"t", "not a schema"},
      wal::AlterTable{"t", R"({"op":"explode"})"},
      wal::CreateIndex{"t", "no-such-method", {"f"}},
      wal::DropIndex{"t", "no-such-method", "f"},
  };
  JsonParseScratch scratch;
  for (const WalEntry& e : none) {
    SCOPED_TRACE(wal_tag(e));
    DecodedEntry d(WalEntry(e), scratch);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.logged()));
  }
  // An Update decodes to a LogicalUpdate whose two texts and time are carried verbatim, without
  // parsing.
  DecodedEntry update(WalEntry(wal::Update{"[1]", "[2]", 42}), scratch);
  const auto* u = std::get_if<LogicalUpdate>(&update.logged());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->steps_json, "[1]");
  EXPECT_EQ(u->updates_json, "[2]");
  EXPECT_EQ(u->now_ms, 42);
}

// Suites are named by encoding, so failures show "binary" or "json".
INSTANTIATE_TEST_SUITE_P(Encodings, ChangeCodecTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "binary" : "json"; });

}  // namespace
