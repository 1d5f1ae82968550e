// Golden compacted image: a fixed history that writes every part of an
// image (documents of several collections, one under a slug that is not
// "<collection>/<key>", replaced and removed ones, edges of several types
// with and without properties (one to a slug that is no node), vectors
// under an HNSW index, b-tree, hash, GIN, GiST, spatial, BM25 and search
// indexes, ALTER TABLE, a renamed and a dropped table, a dropped index, a
// COMMIT), then COMPACT. Replayed by the
// current build, it must give the files of tests/data/golden_image byte for
// byte: a change to the core that keeps the formats keeps these bytes.
//
// Nothing in the image depends on the process: the write time is the
// database's fixed clock (every "_created_unix" and "_updated_unix"), the new
// log's generation comes from an environment whose random words are fixed,
// and the history uses neither NOW() nor a UUID default, whose values are
// drawn as they are written. Lists kept in hash tables are written in a fixed
// order by compaction, so two processes (whose hash seeds differ) write the
// same bytes: the test replays the history in two child processes and
// compares both with the golden files.
//
// The HNSW graph in "snapshot.json" is built with the vector kernels of the
// machine; the vectors are far enough apart that no neighbour order hangs on
// the last bit of a distance.
//
// Regenerating the golden files (only when the format or the history changes
// on purpose; say so in the commit):
//   rm -rf tests/data/golden_image
//   TOLVANE_GOLDEN_OUT=$PWD/tests/data/golden_image <build dir>/tolvane_tests
//       --gtest_filter=GoldenImage.WriteHistory
// Without TOLVANE_GOLDEN_OUT, GoldenImage.WriteHistory is skipped.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "exec/dispatch.h"
#include "exec/execute.h"
#include "exec/open_database.h"
#include "query/result_set.h"
#include "storage/file.h"
#include "core_access.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

constexpr const char* kGoldenDir = TOLVANE_GOLDEN_IMAGE;
constexpr const char* kOutVar = "TOLVANE_GOLDEN_OUT";
// 2026-01-02T03:04:05.678Z, the write time of every document.
constexpr int64_t kClockMs = 1767323045678;

// The system environment, but random words 2, 3, 4, ...: the generation of
// the log a compaction starts is 2.
class FixedRandomEnv : public Env {
 protected:
  uint32_t sys_random_u32() override { return next_++; }

 private:
  uint32_t next_ = 2;
};

void run(CoreDB& db, const std::string& sql, std::vector<Json> params = {}) {
  auto r = exec::execute_params(db, sql, std::move(params));
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text);
}

void put(CoreDB& db, const std::string& slug, const std::string& json) {
  EXPECT_TRUE(db.put(slug, json).ok()) << slug << " " << json;
}

Json vec(std::initializer_list<double> xs) {
  JsonArray a;
  for (double x : xs) a.push_back(Json(x));
  return Json::array(std::move(a));
}

// The history, written into the empty (or missing) directory `dir`.
void write_history(const std::string& dir) {
  auto opened = exec::open_database(dir, std::make_shared<FixedRandomEnv>());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  CoreDB& db = **opened;
  CoreDBTestAccess::set_clock_override_ms(db, kClockMs);

  // A declared table with every kind of index.
  run(db, "CREATE TABLE users (name TEXT, age INTEGER, city TEXT, bio TEXT, emb VECTOR, loc GEO)");
  for (const char* index : {"btree (age)", "hash (city)", "gin (name)", "gist (bio)",
                            "spatial (loc)", "bm25 (bio)", "search (name, bio)", "hnsw (emb)"}) {
    run(db, std::string("CREATE INDEX ON users USING ") + index);
  }
  const char* names[] = {"ada",   "brendan", "cora",  "dmitri", "elena", "farid",
                         "greta", "hiro",    "ines",  "jonas",  "kemal", "lucia"};
  const char* cities[] = {"oslo", "lima", "kyiv"};
  const char* words[] = {"river", "granite", "lantern", "meadow", "cobalt", "harbor"};
  for (int i = 0; i < 12; ++i) {
    const std::string bio = std::string(words[i % 6]) + " " + words[(i * 5 + 1) % 6] + " " +
                            words[(i + 3) % 6] + " notes";
    // Twelve directions in the plane of the first two axes, 30 degrees apart,
    // lifted by a per-row third value.
    const double angle = i * 0.5235987755982988;
    Json loc = *Json::parse(R"({"type":"Point","coordinates":[)" + std::to_string(10 + i) + "," +
                            std::to_string(40 + i % 4) + "]}");
    run(db,
        "INSERT INTO users (_key, name, age, city, bio, emb, loc) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7)",
        {Json("u" + std::to_string(i)), Json(names[i]), Json(int64_t(20 + i * 3)),
         Json(cities[i % 3]), Json(bio),
         vec({std::cos(angle), std::sin(angle), 0.25 * (i % 3), 1.0}), std::move(loc)});
  }

  // Documents without a schema, one under a slug of its own choosing, an
  // array, a nested object and a number too large for a double.
  put(db, "posts/p1", R"({"_collection":"posts","title":"first","tags":["a","b"]})");
  put(db, "posts/p2", R"({"_collection":"posts","title":"second","n":{"x":1.5}})");
  put(db, "archive-2020/odd", R"({"_collection":"posts","_key":"p3","title":"odd"})");
  put(db, "posts/p4", R"({"_collection":"posts","big":123456789012345678901})");
  put(db, "tags/t1", R"({"_collection":"tags","label":"green"})");
  put(db, "tags/t2", R"({"_collection":"tags","label":"blue"})");

  // Replacements and removals.
  run(db, "UPDATE users SET city = 'bern' WHERE age > 45");
  run(db, "UPDATE users SET age = 48 WHERE _key = 'u9'");
  run(db, "UPDATE users SET emb = $1 WHERE _key = 'u4'", {vec({0.0, -1.0, 0.5, 1.0})});
  put(db, "posts/p2", R"({"_collection":"posts","title":"second, again"})");
  run(db, "DELETE FROM users WHERE _key = 'u7'");
  db.remove("tags/t2");

  // Edges of three types, with and without properties; one removed.
  run(db, "INSERT ('users/u0')-[:knows {since: 2019, w: 0.5}]->('users/u1'), "
          "('users/u1')-[:knows {since: 2021}]->('users/u2'), "
          "('users/u2')-[:knows]->('users/u0'), ('users/u3')-[:knows]->('users/u0')");
  run(db, "INSERT ('users/u0')-[:wrote]->('posts/p1'), ('users/u0')-[:wrote]->('posts/p2'), "
          "('users/u5')-[:wrote {draft: true}]->('archive-2020/odd')");
  run(db, "INSERT ('posts/p1')-[:tagged]->('tags/t1'), ('posts/p2')-[:tagged]->('tags/t1')");
  EXPECT_TRUE(
      db.link_meta("users/u8", "users/u9", "follows", R"({"since":2024,"muted":false})").ok());
  run(db, "DELETE ('users/u3')-[:knows]->('users/u0')");
  // An edge to no node, which the snapshot holds rather than the topology.
  run(db, "INSERT ('users/u3')-[:knows {note: 'no such node'}]->('ghosts/g1')");

  // Schema changes: columns added, renamed, retyped and dropped; a table
  // renamed; a table and an index dropped.
  run(db, "ALTER TABLE users ADD COLUMN score REAL");
  run(db, "ALTER TABLE users RENAME COLUMN city TO town");
  run(db, "ALTER TABLE users ALTER COLUMN score TYPE INTEGER");
  run(db, "CREATE TABLE drafts (body TEXT, n INTEGER)");
  run(db, "INSERT INTO drafts (_key, body, n) VALUES ('d1', 'kept', 1), ('d2', 'gone', 2)");
  run(db, "CREATE INDEX ON drafts USING btree (n)");
  run(db, "ALTER TABLE drafts DROP COLUMN body");
  run(db, "ALTER TABLE drafts RENAME TO notes");
  run(db, "DELETE FROM notes WHERE _key = 'd2'");
  run(db, "CREATE TABLE scratch (v INTEGER)");
  run(db, "INSERT INTO scratch (_key, v) VALUES ('s1', 1)");
  run(db, "DROP TABLE scratch");
  run(db, "CREATE INDEX ON users USING btree (score)");
  run(db, "DROP INDEX ON users USING btree (score)");

  // A transaction.
  run(db, "BEGIN");
  run(db, "INSERT INTO users (_key, name, age, town, bio, score) VALUES "
          "('u12', 'mira', 33, 'lima', 'lantern river notes', 7)");
  run(db, "UPDATE users SET score = 9 WHERE _key = 'u1'");
  run(db, "INSERT ('users/u12')-[:knows {since: 2025}]->('users/u1')");
  run(db, "DELETE FROM users WHERE _key = 'u10'");
  run(db, "COMMIT");

  // A statement that failed above would leave a different image.
  ASSERT_FALSE(::testing::Test::HasFailure());
  run(db, "COMPACT");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files of an image directory, by name; the lock file is no part of it.
std::vector<std::string> image_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "db.lock") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every difference between two image directories: files present in one
// only, and the first differing offset of each file that differs.
std::vector<std::string> differences(const fs::path& want, const fs::path& got) {
  std::vector<std::string> out;
  const auto a = image_files(want), b = image_files(got);
  if (a != b) {
    std::string line = "file lists differ:";
    for (const auto& n : a) line += " " + n;
    line += " vs";
    for (const auto& n : b) line += " " + n;
    out.push_back(line);
  }
  for (const auto& name : a) {
    if (!std::binary_search(b.begin(), b.end(), name)) continue;
    const std::string x = read_file(want / name), y = read_file(got / name);
    if (x == y) continue;
    const size_t at = std::mismatch(x.begin(), x.begin() + std::min(x.size(), y.size()), y.begin())
                          .first -
                      x.begin();
    out.push_back(name + ": " + std::to_string(x.size()) + " vs " + std::to_string(y.size()) +
                  " bytes, first difference at offset " + std::to_string(at));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class GoldenImage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/golden_image_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Runs the history in a new process of this program, writing into `dir`.
  void write_in_child(const fs::path& dir) {
    // This process's environment (unistd.h declares `environ` under
    // _GNU_SOURCE, which g++ defines), with the output directory set.
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with(std::string(kOutVar) + "=")) continue;
      env_texts.emplace_back(*e);
    }
    env_texts.push_back(std::string(kOutVar) + "=" + dir.string());
    std::vector<char*> envp;
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=GoldenImage.WriteHistory";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "history run into " << dir;
  }

  fs::path tmp_;
};

std::vector<std::string> rows_of(const CoreDB& db, const std::string& sql,
                                 std::vector<Json> params = {}) {
  auto set = exec::read_query_params(db, sql, std::move(params));
  EXPECT_TRUE(set.ok()) << sql << ": " << (set.ok() ? "" : set.error().message());
  if (!set.ok()) return {};
  std::vector<std::string> out;
  for (const query::Hit& h : query::Set::collect(std::move(set.value()))) {
    out.push_back(h.payload ? h.payload->dump() : "None");
  }
  return out;
}

}  // namespace

// The history itself, run by the test below in child processes and by hand
// to regenerate the golden files; skipped otherwise.
TEST_F(GoldenImage, WriteHistory) {
  const char* out = std::getenv(kOutVar);
  if (!out || !*out) GTEST_SKIP() << kOutVar << " is not set";
  ASSERT_FALSE(fs::exists(out) && !fs::is_empty(out)) << out << " is not empty";
  write_history(out);
  fs::remove(fs::path(out) / "db.lock");
}

// Two processes replay the history; each image equals the golden one.
TEST_F(GoldenImage, HistoryReplaysToGoldenBytes) {
  ASSERT_FALSE(image_files(kGoldenDir).empty());
  for (const char* run_name : {"first", "second"}) {
    const fs::path dir = tmp_ / run_name;
    write_in_child(dir);
    const auto diff = differences(kGoldenDir, dir);
    EXPECT_TRUE(diff.empty()) << run_name << " run against " << kGoldenDir << ":\n" << joined(diff);
  }
}

// The golden image opens and answers from each of its parts.
TEST_F(GoldenImage, GoldenImageAnswers) {
  const fs::path dir = tmp_ / "image";
  fs::copy(kGoldenDir, dir);
  auto opened = exec::open_database(dir.string());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  const CoreDB& db = **opened;

  // 12 users - u7 - u10 + u12, four posts, one tag, one note.
  EXPECT_EQ(db.node_count(), 17u);
  EXPECT_EQ(db.get("tags/t2"), std::nullopt);
  EXPECT_EQ(db.get("users/u7"), std::nullopt);
  EXPECT_EQ(rows_of(db, "SELECT title FROM posts WHERE _key = 'p3'"),
            std::vector<std::string>{R"({"title":"odd"})"});
  EXPECT_EQ(rows_of(db, "SELECT _updated_unix AS t FROM posts WHERE _key = 'p2'"),
            std::vector<std::string>{R"({"t":1767323045678})"});

  // b-tree, hash, GIN, BM25, search, spatial and HNSW.
  EXPECT_EQ(rows_of(db, "SELECT _key, age FROM users WHERE age > 45 ORDER BY age"),
            (std::vector<std::string>{R"({"_key":"u9","age":48})", R"({"_key":"u11","age":53})"}));
  EXPECT_EQ(rows_of(db, "SELECT _key FROM users WHERE town = 'bern' ORDER BY _key"),
            (std::vector<std::string>{R"({"_key":"u11"})", R"({"_key":"u9"})"}));
  EXPECT_EQ(rows_of(db, "SELECT _key FROM users WHERE name LIKE '%ren%'"),
            std::vector<std::string>{R"({"_key":"u1"})"});
  // Users 1, 3, 4, 7, 9 and 10 were written with "cobalt"; 7 and 10 are gone.
  const std::vector<std::string> cobalt = {R"({"_key":"u1"})", R"({"_key":"u3"})",
                                           R"({"_key":"u4"})", R"({"_key":"u9"})"};
  EXPECT_EQ(rows_of(db, "SELECT _key FROM users WHERE BM25(bio, 'cobalt') > 0 ORDER BY _key"),
            cobalt);
  EXPECT_EQ(rows_of(db, "SELECT _key FROM users WHERE bio LIKE '%obal%' ORDER BY _key"), cobalt);
  EXPECT_EQ(rows_of(db, "SELECT _key FROM users WHERE SEARCH('mira')"),
            std::vector<std::string>{R"({"_key":"u12"})"});
  EXPECT_EQ(rows_of(db, "SELECT _key FROM users WHERE ST_DWITHIN(loc, POINT(10 40), 10)"),
            std::vector<std::string>{R"({"_key":"u0"})"});
  EXPECT_EQ(rows_of(db, "SELECT _key FROM users WHERE VECTOR_NEAR(emb, $1, 1)",
                    {vec({0.0, -1.0, 0.5, 1.0})}),
            std::vector<std::string>{R"({"_key":"u4"})"});

  // Edges with their properties, the transaction's edge included.
  EXPECT_EQ(rows_of(db, "SELECT a._key AS a, e.since AS s FROM MATCH (a:users)-[e:knows]->"
                        "(b:users) WHERE b._key = 'u1' ORDER BY a"),
            (std::vector<std::string>{R"({"a":"u0","s":2019})", R"({"a":"u12","s":2025})"}));
  EXPECT_EQ(rows_of(db, "SELECT COUNT(*) AS n FROM MATCH (p:posts)-[:tagged]->(t:tags)"),
            std::vector<std::string>{R"({"n":2})"});

  // The renamed table and column, the dropped table, the transaction.
  EXPECT_EQ(rows_of(db, "SELECT _key, n FROM notes"),
            std::vector<std::string>{R"({"_key":"d1","n":1})"});
  EXPECT_EQ(rows_of(db, "SELECT COUNT(*) AS n FROM drafts"),
            std::vector<std::string>{R"({"n":0})"});
  EXPECT_EQ(rows_of(db, "SELECT score FROM users WHERE _key = 'u1'"),
            std::vector<std::string>{R"({"score":9})"});
}
