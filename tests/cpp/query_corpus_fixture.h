// The fixture of the statement corpus (query_corpus.h): a collection "p"
// of twenty documents whose members hold values of every kind (numbers in
// every spelling, 2^53 and beyond, -0.0, null beside missing, numbers
// beside strings, arrays, objects, unicode), dates, texts, geometries and
// vectors; a declared table "q" filled by INSERT; a declared table "e" with
// no rows; edges of three types (with and without attributes, parallel
// edges, a self-loop, edges into "q"); and an index of every kind (btree,
// hash, gin, gist, bm25, search, spatial, hnsw). Every write runs under a
// fixed clock, so the reserved time members are the same in every build.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "exec/execute.h"
#include "util/json.h"

namespace tolvane::test_support {

// The time every fixture write is stamped with (2024-01-02T03:04:05.678Z).
inline constexpr int64_t kCorpusClockMs = 1704164645678;

namespace corpus_detail {

inline void must(const Status& s, const std::string& what) {
  if (!s.ok()) throw std::runtime_error(what + ": " + s.error().text);
}

inline void run(CoreDB& db, const std::string& sql, std::vector<Json> params = {}) {
  auto r = exec::execute_params(db, sql, std::move(params));
  if (!r.ok()) throw std::runtime_error(sql + ": " + r.error().text);
}

// The documents of "p", as stored text (number spellings kept).
inline const std::vector<std::string>& p_docs() {
  static const std::vector<std::string> docs = {
      R"({"n":1,"m":3,"x":100,"s":"a","b":true,"z":null,"tags":["x","y"],"o":{"a":1,"b":{"c":"d"}},"d":"2024-03-05T10:20:30Z","name":"Ada Lovelace","body":"The quick brown fox","ü":"grün","geometry":{"type":"Point","coordinates":[0,0]}})",
      R"({"n":1.0,"m":1,"x":1e2,"s":"B","b":false,"tags":[1,2,"x"],"o":{"a":"1"},"d":"2023-12-31T23:59:59+01:00","name":"Bob","body":"quick quick foxes","geometry":{"type":"Point","coordinates":[1,0]}})",
      R"({"n":-0.0,"m":4,"x":100.0,"s":"ab","z":1,"tags":[],"o":{},"d":"2024-03-05","name":"Cy","body":"lazy dog sleeps","geometry":{"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]}})",
      R"({"n":0,"m":1,"x":1E+2,"s":"Ab","b":"true","tags":["x"],"o":{"a":null},"d":"not a date","name":"Di","body":"déjà vu all over","geometry":{"type":"LineString","coordinates":[[0,0],[3,4]]}})",
      R"({"n":2,"m":5,"x":-1.5e-3,"s":"","tags":[1.0],"o":{"a":2,"b":{"c":1}},"d":1709634030000,"name":"Eve","body":"brown dog and quick fox","geometry":{"type":"Point","coordinates":[2.5,1.5]}})",
      R"({"n":2.5,"m":9,"s":"é","b":true,"z":null,"tags":[[1]],"o":{"a":[1,2]},"d":"2024-02-29T00:00:00Z","name":"Émile","body":"the fox jumps","ü":1})",
      R"({"n":-3,"m":2,"x":7,"s":"Émile","b":false,"tags":["y","x"],"o":{"a":{"b":2}},"d":"2020-01-01T00:00:00-05:00","name":"Fay","body":"quack","geometry":{"type":"Point","coordinates":[-1,-1]}})",
      R"({"n":9007199254740992,"m":6,"s":"1","tags":["a","b"],"o":{"a":1.5},"name":"Gus","body":"résumé writing"})",
      R"({"n":9007199254740993,"m":5,"x":7.0,"s":"x y","b":null,"tags":[1,2],"o":{"b":"x"},"name":"Hal","body":"quick brown foxes jump"})",
      R"({"n":9007199254740992.0,"m":3,"s":"a%b","z":false,"tags":"x","o":"text","name":"Ida","body":"xy ab c"})",
      R"({"n":18446744073709551615,"m":8,"s":"a_b","tags":null,"o":[1],"name":"Jo","body":"nothing here"})",
      R"({"n":-9223372036854775808,"m":7,"s":"  pad ","name":"Kim","body":"fox fox fox"})",
      R"({"n":1e300,"m":0,"s":"日本","b":true,"name":"Lu"})",
      R"({"n":1E-5,"s":"a","b":false,"name":"Mo","body":"The Quick Brown Fox"})",
      R"({"n":"1","m":2,"s":1,"tags":["x","y","z"],"name":"Ned"})",
      R"({"n":null,"m":4,"s":null,"name":"Ola"})",
      R"({"m":6,"name":"Pia"})",
      R"({"n":true,"m":1,"s":"B","name":"Quin"})",
      R"({"n":[1,2],"m":3,"s":["a"],"name":"Rex"})",
      R"({"n":{"a":1},"m":9,"s":{"a":"b"},"name":"Sue","_key":"k19x"})",
  };
  return docs;
}

inline std::string pkey(size_t i) { return (i < 10 ? "k0" : "k") + std::to_string(i); }

}  // namespace corpus_detail

// Builds the fixture into an empty database.
inline void build_corpus_fixture(CoreDB& db) {
  using namespace corpus_detail;
  CoreDBTestAccess::set_clock_override_ms(db, kCorpusClockMs);
  run(db, "CREATE TABLE q (i INTEGER, r REAL, t TEXT, j JSON, ts TIMESTAMPTZ)");
  run(db, "CREATE TABLE e (a INTEGER, t TEXT)");
  run(db, "CREATE INDEX ON p USING btree (n)");
  run(db, "CREATE INDEX ON p USING hash (s)");
  run(db, "CREATE INDEX ON p USING gin (name)");
  run(db, "CREATE INDEX ON p USING gist (body)");
  run(db, "CREATE INDEX ON p USING bm25 (body)");
  run(db, "CREATE INDEX ON p USING search (name, body)");
  run(db, "CREATE INDEX ON p USING spatial (geometry)");
  run(db, "CREATE INDEX ON q USING btree (i)");
  const std::vector<std::string>& docs = p_docs();
  for (size_t i = 0; i < docs.size(); ++i) {
    std::string doc = docs[i];
    doc.insert(1, R"("_collection":"p",)");
    must(db.put("p/" + pkey(i), doc), "put p/" + pkey(i));
  }
  const std::vector<std::vector<float>> vectors = {
      {1, 0, 0},        {0.6f, 0.8f, 0},  {0, 1, 0},         {0, 0, 1},
      {0.5f, 0.5f, 0.7f}, {0.9f, 0.1f, 0.3f}, {-1, 0, 0},     {0.2f, 0.3f, 0.9f},
      {0.3f, -0.4f, 0.5f}, {0.7f, 0.6f, 0.1f}};
  for (size_t i = 0; i < vectors.size(); ++i) {
    must(CoreDBTestAccess::put_vector(db, "p/" + pkey(i), "emb", vectors[i]), "vector");
  }
  run(db, "CREATE INDEX ON p USING hnsw (emb)");
  run(db,
      "INSERT INTO q (_key, i, r, t, j, ts) VALUES ('a', 1, 1.5, 'one', '{\"k\": 1}', "
      "'2024-03-05T10:20:30Z'), ('b', $1, $2, $3, $4, $5), ('c', 3, 2.0, 'B', '[1, 2]', NULL), "
      "('d', NULL, -0.0, '', NULL, 1709634030000), ('f', 2, 1e-05, 'é', '{\"k\": [1]}', 'x')",
      {Json(9007199254740993ULL), Json(2.5), Json("two"), Json("{\"k\": \"v\"}"),
       Json("2023-01-01T00:00:00Z")});
  run(db, "INSERT INTO q (_key, i, t) VALUES ('g', 2, 'one')");
  struct Edge {
    int from, to;
    const char* type;
    const char* meta;  // nullptr: no attributes
  };
  const Edge edges[] = {
      {0, 1, "knows", R"({"w":1})"},   {0, 1, "knows", R"({"w":2.5})"},
      {1, 2, "knows", R"({"w":3})"},   {2, 0, "knows", nullptr},
      {2, 3, "knows", R"({"w":"x"})"}, {3, 3, "knows", R"({"w":true})"},
      {3, 4, "knows", R"({"w":4})"},   {4, 5, "knows", R"({"w":-1,"v":"a"})"},
      {5, 6, "knows", nullptr},        {6, 7, "knows", R"({"w":9007199254740993})"},
      {7, 8, "knows", R"({"w":0})"},   {8, 0, "knows", R"({"w":1.0})"},
      {10, 11, "knows", nullptr},      {11, 12, "knows", R"({"w":2,"v":null})"},
      {12, 10, "knows", R"({"w":2})"}, {14, 15, "knows", nullptr},
      {1, 9, "knows", R"({"w":0.5})"}, {0, 5, "likes", nullptr},
      {5, 0, "likes", nullptr},        {6, 6, "likes", nullptr},
      {9, 13, "likes", nullptr},       {13, 14, "likes", nullptr},
      {2, 7, "likes", R"({"w":5})"},   {19, 0, "likes", nullptr},
  };
  for (const Edge& e : edges) {
    const std::string from = "p/" + pkey(e.from), to = "p/" + pkey(e.to);
    must(e.meta ? db.link_meta(from, to, e.type, e.meta) : db.link(from, to, e.type), "edge");
  }
  for (const auto& [from, to] : {std::pair{0, "a"}, {1, "b"}, {2, "a"}, {5, "c"}, {7, "g"}}) {
    must(db.link("p/" + pkey(from), std::string("q/") + to, "cites"), "edge");
  }
}

}  // namespace tolvane::test_support
