// The saved GIN and search index images: written through the file layer,
// read back from bytes, refused when damaged, checked for completeness.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/index_images.h"
#include "engine/synced_file.h"
#include "support/fault_env.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Builds a GIN index from (document id, text) pairs; the name is passed last, so the index's own
// name can differ from the entry name an image stores it under.
GINIndex gin(std::string name, std::vector<std::pair<uint64_t, std::string>> docs) {
  return GINIndex::build(docs, std::move(name));
}

// Gives the documents ids from 100 upward in input order, so the second document is 101, and pairs
// each document's texts with `fields` by position.
SearchIndex search_index(std::vector<std::string> fields, const std::vector<std::vector<std::string>>& texts) {
  std::vector<SearchIndex::Doc> docs;
  for (size_t d = 0; d < texts.size(); ++d) {
    SearchIndex::Doc doc;
    doc.id = 100 + d;
    for (const auto& t : texts[d]) doc.texts.push_back(t);
    docs.push_back(std::move(doc));
  }
  return SearchIndex::build(std::move(fields), docs);
}

// Encodes `v` as four little-endian bytes, matching the header count: 2 becomes bytes 02 00 00 00.
std::string u32le(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  return s;
}

// Yields the exact bytes one GIN record occupies inside an image, so tests can size images or
// splice records by hand; a failed write marks the test failed but still returns what was
// appended.
std::string gin_record(const GINIndex& g) {
  std::string out;
  EXPECT_TRUE(g.write_binary(out).ok());
  return out;
}

// Builds one search image entry the way the reader expects it: a two-byte little-endian name
// length, the name, then the index's own record. For "docs" the prefix is 04 00 followed by the
// four name bytes.
std::string search_entry(std::string_view name, const SearchIndex& ix) {
  std::string out;
  out.push_back(char(name.size() & 0xFF));
  out.push_back(char(name.size() >> 8));
  out.append(name);
  EXPECT_TRUE(ix.write_binary(out).ok());
  return out;
}

// Images iterate as (name, index) pairs; this keeps only the names, in image order, so tests can
// compare order and duplicates in one assertion.
template <typename Index>
std::vector<std::string> names_of(const IndexImage<Index>& image) {
  std::vector<std::string> out;
  for (const auto& [n, _] : image) out.push_back(n);
  return out;
}

class IndexImagesTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh directory; `mkdtemp` fills in the template in place, and `dir_`
  // copies it before the array goes out of scope.
  void SetUp() override {
    char tmpl[] = "/tmp/index_images_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = std::make_shared<FaultEnv>();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) { return dir_ + "/" + name; }
  // Reads through the same fault environment the writers use; on failure it records a test failure
  // and returns an empty string so later comparisons fail instead of crashing.
  std::string bytes_of(const char* name) {
    auto b = read_whole_file(*env_, path(name));
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : std::string();
  }
  std::string dir_;
  std::shared_ptr<FaultEnv> env_;
};

}  // namespace

// Non-ASCII text in the title index checks that the round trip keeps UTF-8 bytes intact.
TEST_F(IndexImagesTest, GinImageRoundTrip) {
  const GINIndex title = gin("title", {{1, "the quick brown fox"}, {7, "lazy dogs"}, {3, "Zoë écrit"}});
  const GINIndex body = gin("body", {{2, "hello world"}, {9, "yellow"}});
  std::vector<ImageEntry<GINIndex>> entries = {{"title", &title}, {"body", &body}};
  auto report = write_gin_image(*env_, path("gin.bin.tmp"), entries);
  ASSERT_TRUE(report.ok()) << report.error().text;
  EXPECT_EQ(report->written, 2u);
  // The report counts written entries and names skipped ones; nothing is skipped here.
  EXPECT_TRUE(report->left_out.empty());
  // Written where asked; nothing renamed.
  EXPECT_FALSE(fs::exists(path("gin.bin")));
  auto image = read_gin_image(bytes_of("gin.bin.tmp"));
  ASSERT_TRUE(image.ok()) << image.error().text;
  // Entries come back in the order they were written, not sorted by name.
  ASSERT_EQ(names_of(*image), (std::vector<std::string>{"title", "body"}));
  EXPECT_TRUE((*image)[0].second == title);
  EXPECT_TRUE((*image)[1].second == body);
  // Equality alone could hide a query difference, so a pattern search is also compared against the
  // original index.
  EXPECT_EQ((*image)[0].second.candidates("%brown%", false), title.candidates("%brown%", false));
}

TEST_F(IndexImagesTest, SearchImageRoundTrip) {
  // The second document's empty title exercises an empty field text in the record.
  const SearchIndex a = search_index({"title", "body"}, {{"Quick brown fox", "The lazy dog"}, {"", "brown éléphant"}});
  const SearchIndex b = search_index({"t"}, {{"alpha beta"}, {"gamma"}});
  std::vector<ImageEntry<SearchIndex>> entries = {{"docs", &a}, {"notes", &b}};
  auto report = write_search_image(*env_, path("search.bin.tmp"), entries);
  ASSERT_TRUE(report.ok()) << report.error().text;
  EXPECT_EQ(report->written, 2u);
  auto image = read_search_image(bytes_of("search.bin.tmp"));
  ASSERT_TRUE(image.ok()) << image.error().text;
  ASSERT_EQ(names_of(*image), (std::vector<std::string>{"docs", "notes"}));
  EXPECT_TRUE((*image)[0].second == a);
  EXPECT_TRUE((*image)[1].second == b);
}

// A header is an 8-byte magic plus a little-endian u32 entry count, so an image with no entries is
// exactly 12 bytes and reads back empty.
TEST_F(IndexImagesTest, EmptyImagesAreTheTwelveByteHeader) {
  ASSERT_TRUE(write_gin_image(*env_, path("gin.bin.tmp"), {}).ok());
  ASSERT_TRUE(write_search_image(*env_, path("search.bin.tmp"), {}).ok());
  EXPECT_EQ(bytes_of("gin.bin.tmp"), std::string("TVGIN001") + u32le(0));
  EXPECT_EQ(bytes_of("search.bin.tmp"), std::string("TVSRCH01") + u32le(0));
  EXPECT_TRUE(read_gin_image(bytes_of("gin.bin.tmp"))->empty());
  EXPECT_TRUE(read_search_image(bytes_of("search.bin.tmp"))->empty());
}

TEST_F(IndexImagesTest, IndexesTheRecordCannotHoldAreLeftOut) {
  // Enough before the refused ones that the header has left the buffer when
  // the count is corrected.
  std::vector<std::pair<uint64_t, std::string>> many;
  for (uint64_t i = 0; i < 2000; ++i) many.emplace_back(i, "text number " + std::to_string(i * 7919));
  const GINIndex big = gin("big", many);
  // The big record alone exceeds one 8 KiB write buffer, so it is flushed before later entries are
  // judged.
  ASSERT_GT(gin_record(big).size(), 8192u);
  // 65536 bytes is one more than a two-byte name length can hold (65535), so this entry cannot be
  // recorded.
  const std::string long_name(65536, 'n');
  const GINIndex too_long = gin(long_name, {{1, "abc"}});
  const GINIndex small = gin("small", {{4, "abcd"}});
  // The index is named "other" but is offered as "misnamed"; the writer leaves such an entry out.
  const GINIndex misnamed = gin("other", {{5, "abcde"}});
  std::vector<ImageEntry<GINIndex>> gins = {
      {"big", &big}, {long_name, &too_long}, {"small", &small}, {"misnamed", &misnamed}};
  auto g = write_gin_image(*env_, path("gin.bin.tmp"), gins);
  ASSERT_TRUE(g.ok()) << g.error().text;
  // Of four entries only "big" and "small" are written, and `left_out` lists the refused names in
  // input order.
  EXPECT_EQ(g->written, 2u);
  EXPECT_EQ(g->left_out, (std::vector<std::string>{long_name, "misnamed"}));
  auto gi = read_gin_image(bytes_of("gin.bin.tmp"));
  ASSERT_TRUE(gi.ok()) << gi.error().text;
  EXPECT_EQ(names_of(*gi), (std::vector<std::string>{"big", "small"}));

  const SearchIndex fine = search_index({"t"}, {{"alpha"}});
  const std::string long_word(70000, 'w');
  // The 70000-byte word becomes a term longer than a two-byte length allows; the probe below
  // confirms the record itself refuses it.
  const SearchIndex long_term = search_index({"t"}, {{"short " + long_word}});
  std::string probe;
  ASSERT_FALSE(long_term.write_binary(probe).ok());  // the record refuses the term
  // A field name of 65536 bytes is likewise too long for its length prefix.
  const SearchIndex long_field = search_index({std::string(65536, 'f')}, {{"alpha"}});
  std::vector<ImageEntry<SearchIndex>> searches = {
      {long_name, &fine}, {"a", &fine}, {"terms", &long_term}, {"fields", &long_field}, {"b", &fine}};
  auto s = write_search_image(*env_, path("search.bin.tmp"), searches);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->written, 2u);
  EXPECT_EQ(s->left_out, (std::vector<std::string>{long_name, "terms", "fields"}));
  auto si = read_search_image(bytes_of("search.bin.tmp"));
  ASSERT_TRUE(si.ok()) << si.error().text;
  EXPECT_EQ(names_of(*si), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IndexImagesTest, ImagesAreStreamedAndSynced) {
  std::vector<GINIndex> indexes;
  // Forty indexes of twenty documents each make enough record bytes to span several write buffers.
  for (int i = 0; i < 40; ++i) {
    std::vector<std::pair<uint64_t, std::string>> docs;
    for (uint64_t d = 0; d < 20; ++d) docs.emplace_back(d, "word" + std::to_string(d * 31 + i));
    indexes.push_back(gin("f" + std::to_string(i), docs));
  }
  std::vector<ImageEntry<GINIndex>> entries;
  // The expected file size is the header plus every record's exact size, checked against the file
  // at the end.
  size_t total = kIndexImageHeaderSize;
  for (const auto& g : indexes) {
    entries.push_back({g.name(), &g});
    total += gin_record(g).size();
  }
  // More than four buffers are needed so the write count can separate one write per buffer from
  // one per record or one in total.
  ASSERT_GT(total, 4 * 8192u);
  env_->record = true;
  env_->max_write_chunk = 0;
  ASSERT_TRUE(write_gin_image(*env_, path("gin.bin.tmp"), entries).ok());
  size_t writes = 0;
  for (const auto& op : env_->ops) writes += op.kind == "write";
  // One write per buffer of 8 KiB, not one per record nor one for the whole.
  EXPECT_GE(writes, total / 8192);
  // At least one write per full 8 KiB buffer, yet fewer writes than there are records.
  EXPECT_LT(writes, indexes.size());
  ASSERT_FALSE(env_->ops.empty());
  // The file is created first and synced last, so no write follows the sync.
  EXPECT_EQ(env_->ops.front(), (FaultEnv::Op{"create", path("gin.bin.tmp"), ""}));
  EXPECT_EQ(env_->ops.back(), (FaultEnv::Op{"sync", path("gin.bin.tmp"), ""}));
  EXPECT_EQ(bytes_of("gin.bin.tmp").size(), total);
}

TEST_F(IndexImagesTest, WriteFailuresNameTheFile) {
  const GINIndex g = gin("title", {{1, "abcdef"}});
  std::vector<ImageEntry<GINIndex>> entries = {{"title", &g}};
  // Failing the next write makes the first write of this image fail; the error gives the action,
  // the path and the system error text.
  env_->fail_write_at = env_->writes + 1;
  auto r = write_gin_image(*env_, path("gin.bin.tmp"), entries);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "writing " + path("gin.bin.tmp") + ": Input/output error");
  // Writes now succeed, but the next sync fails, and the error names the sync and the file.
  env_->fail_sync_at = env_->syncs + 1;
  const SearchIndex s = search_index({"t"}, {{"alpha"}});
  std::vector<ImageEntry<SearchIndex>> se = {{"t", &s}};
  auto r2 = write_search_image(*env_, path("search.bin.tmp"), se);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text, "syncing " + path("search.bin.tmp") + ": Input/output error");
  // A missing parent directory makes the open fail before anything is written.
  auto r3 = write_gin_image(*env_, dir_ + "/missing/gin.bin.tmp", entries);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().text, "opening " + dir_ + "/missing/gin.bin.tmp: No such file or directory");
}

TEST(IndexImages, ReadersRefuseDamage) {
  const std::string g1 = gin_record(gin("title", {{1, "abcdef"}}));
  const SearchIndex six = search_index({"t"}, {{"alpha beta"}});
  const std::string s1 = search_entry("docs", six);
  std::string bad_version = g1;
  // A GIN record starts with a two-byte name length and the 5 bytes of "title", so offset 7 is the
  // low byte of the u32 version; setting it to 3 gives version 3, which the reader refuses because
  // it expects 2.
  bad_version[2 + 5] = 3;  // the u32 version after the name "title"
  std::string bad_utf8_name = s1;
  // Offset 2 is the first name byte; 0xFF never occurs in valid UTF-8.
  bad_utf8_name[2] = char(0xFF);
  const std::string gh = "TVGIN001", sh = "TVSRCH01";
  struct Case {
    const char* what;
    bool gin;
    std::string bytes;
    std::string error;
  };
  // Errors carry the file name and, inside records, "record k of n"; the GIN and search readers
  // word a short read differently.
  const std::vector<Case> cases = {
      {"empty", true, "", "gin.bin: shorter than its 12-byte header"},
      {"short header", true, gh + std::string(3, '\0'), "gin.bin: shorter than its 12-byte header"},
      {"bad magic", true, "TVGIN002" + u32le(0), "gin.bin: bad magic"},
      {"search magic in gin", true, sh + u32le(0), "gin.bin: bad magic"},
      {"count beyond records", true, gh + u32le(2) + g1,
       "gin.bin: record 2 of 2: failed to fill whole buffer"},
      {"cut record", true, gh + u32le(1) + g1.substr(0, g1.size() - 1),
       "gin.bin: record 1 of 1: failed to fill whole buffer"},
      {"record version", true, gh + u32le(1) + bad_version,
       "gin.bin: record 1 of 1: gin.bin version 3 != expected 2"},
      {"short search header", false, sh + "\1", "search.bin: shorter than its 12-byte header"},
      {"gin magic in search", false, gh + u32le(0), "search.bin: bad magic"},
      {"search count beyond entries", false, sh + u32le(2) + s1,
       "search.bin: record 2 of 2: unexpected end of file"},
      {"name cut", false, sh + u32le(1) + s1.substr(0, 4), "search.bin: record 1 of 1: unexpected end of file"},
      {"length byte only", false, sh + u32le(1) + s1.substr(0, 1),
       "search.bin: record 1 of 1: unexpected end of file"},
      {"search record cut", false, sh + u32le(1) + s1.substr(0, s1.size() - 1),
       "search.bin: record 1 of 1: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.gin) {
      auto r = read_gin_image(c.bytes);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      auto r = read_search_image(c.bytes);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // Only the prefix is checked, since the UTF-8 error text after it is not fixed here.
  auto r = read_search_image(sh + u32le(1) + bad_utf8_name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("search.bin: record 1 of 1: ", 0), 0u) << r.error().text;
}

TEST(IndexImages, TrailingBytesAreIgnoredAndLaterDuplicatesWin) {
  const GINIndex a1 = gin("a", {{1, "first text"}});
  const GINIndex b = gin("b", {{2, "other text"}});
  const GINIndex a2 = gin("a", {{3, "second text"}});
  // The header counts three records, and the bytes after the third are never read.
  const std::string gbytes =
      "TVGIN001" + u32le(3) + gin_record(a1) + gin_record(b) + gin_record(a2) + "trailing junk";
  auto g = read_gin_image(gbytes);
  ASSERT_TRUE(g.ok()) << g.error().text;
  // A repeated name keeps the place where it first appeared, but its index is replaced by the
  // later record's.
  ASSERT_EQ(names_of(*g), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*g)[0].second == a2);
  EXPECT_TRUE((*g)[1].second == b);
  // A count of zero reads nothing of what follows.
  EXPECT_TRUE(read_gin_image("TVGIN001" + u32le(0) + gin_record(a1))->empty());

  const SearchIndex s1 = search_index({"t"}, {{"one"}});
  const SearchIndex s2 = search_index({"t"}, {{"two"}, {"three"}});
  // An empty name is accepted as an ordinary name, and the second "x" replaces the first.
  const std::string sbytes = "TVSRCH01" + u32le(3) + search_entry("x", s1) + search_entry("", s2) +
                             search_entry("x", s2) + std::string(5, '\0');
  auto s = read_search_image(sbytes);
  ASSERT_TRUE(s.ok()) << s.error().text;
  ASSERT_EQ(names_of(*s), (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE((*s)[0].second == s2);
  EXPECT_TRUE((*s)[1].second == s2);
}

// Checks the required names in the order given and reports the first one the image lacks; extra
// entries in the image do not matter.
TEST(IndexImages, CompletenessNamesTheFirstMissingIndex) {
  GinImage image;
  image.emplace_back("title", gin("title", {}));
  image.emplace_back("extra", gin("extra", {}));
  struct Case {
    std::vector<std::string> required;
    std::string error;  // empty: complete
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"title"}, ""},
      {{"title", "extra"}, ""},
      {{"title", "body"}, "gin.bin lacks the index of `body`"},
      {{"body", "title"}, "gin.bin lacks the index of `body`"},
  };
  for (const auto& c : cases) {
    auto st = check_image_complete("gin.bin", image, c.required);
    EXPECT_EQ(st.ok() ? "" : st.error().text, c.error);
  }
  // An empty image passes only when nothing is required.
  SearchImage none;
  EXPECT_TRUE(check_image_complete("search.bin", none, std::vector<std::string>{}).ok());
  // A hash set of names is accepted as the required list too.
  absl::flat_hash_set<std::string> tables = {"docs"};
  EXPECT_EQ(check_image_complete("search.bin", none, tables).error().text,
            "search.bin lacks the index of `docs`");
}

TEST_F(IndexImagesTest, ReadWholeFile) {
  std::string big(100000, '\0');
  // Because 131 is odd, i*131 runs through every byte value, zero included, in each 256-byte span.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131);
  ASSERT_TRUE(write_synced_file(*env_, path("f"), big).ok());
  EXPECT_EQ(bytes_of("f"), big);
  ASSERT_TRUE(write_synced_file(*env_, path("f"), "short").ok());  // truncates
  EXPECT_EQ(bytes_of("f"), "short");
  // Reading a missing file reports the failed open with the path.
  auto missing = read_whole_file(*env_, path("nothing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "opening " + path("nothing") + ": No such file or directory");
}
