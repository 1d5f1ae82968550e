// The write and schema statement parsers: every statement form compiled to
// its CompiledMutation (shown through a small printer), the exact refusals,
// the end-of-statement rule, the INSERT row limit and the ownership of a
// compiled mutation once the text and the parameters are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plan/step_json.h"
#include "sql/compiled_mutation.h"
#include "sql/insert_parse.h"
#include "sql/mutation_parse.h"
#include "sql/update_delete_parse.h"
#include "util/json.h"
#include "util/seahash.h"

using namespace tolvane;
using namespace tolvane::sql;

namespace {

// Joins the strings with a bare comma and no space, so {"a","b","c"} gives "a,b,c" and an empty
// list gives "". The printer uses it for index field lists, so an expected "(a,b,c)" matches SQL
// written as "(a, b, c)".
std::string join(const std::vector<std::string>& xs) {
  std::string out;
  for (const std::string& x : xs) {
    if (!out.empty()) out += ",";
    out += x;
  }
  return out;
}

// Prints one compiled row as "slug=<slug> <payload>", then one " vec name=<array>" per entry of
// r.vectors. An empty slug still prints "slug=" and a space, which is why keyless rows read "slug=
// {...}".
std::string show_row(const CompiledRow& r) {
  // The value carried beside the payload is the payload itself.
  EXPECT_EQ(r.doc.dump(), r.payload);
  std::string out = "slug=" + r.slug + " " + r.payload;
  // Vectors print in the order r.vectors yields them. Expected texts such as "vec v=... vec w=..."
  // depend on that order.
  for (const auto& [name, xs] : r.vectors) out += " vec " + name + "=" + xs.dump();
  return out;
}

// One line per mutation; Collection hashes appear as numbers (see expand).
std::string show(const CompiledMutation& m) {
  using CM = CompiledMutation;
  // Prints one line per alternative of the mutation variant. A generic lambda with an if constexpr
  // chain picks the branch from the held type. Any type not matched by an earlier branch reaches
  // the final static_assert, so the file compiles only while SetWalSync is the one remaining
  // alternative.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CM::InsertRow>) {
          // A one-row INSERT compiles to InsertRow rather than to InsertRows with a single
          // element, and the expected texts tell the two apart by this word.
          return "InsertRow " + x.table + " " + show_row(x.row);
        } else if constexpr (std::is_same_v<T, CM::InsertRows>) {
          std::string out = "InsertRows " + x.table;
          // Rows print in stored order, each after " | ", so a two-row statement reads "InsertRows
          // t | slug=... | slug=...".
          for (const CompiledRow& r : x.rows) out += " | " + show_row(r);
          return out;
        } else if constexpr (std::is_same_v<T, CM::Delete>) {
          // The steps print through steps_to_json, where the target collection appears as a
          // number. Expected texts therefore write "#t" and rely on expand to turn it into the
          // same number.
          return "Delete " + steps_to_json(x.steps);
        } else if constexpr (std::is_same_v<T, CM::Update>) {
          std::string out = "Update " + steps_to_json(x.steps) + " SET";
          // Assignments print in stored order with no de-duplication. The case "SET a = 1, a = 2"
          // therefore shows both as "a=1 a=2".
          for (const auto& [col, v] : x.assignments) out += " " + col + "=" + v.dump();
          return out;
        } else if constexpr (std::is_same_v<T, CM::InsertEdges>) {
          std::string out = "InsertEdges";
          for (const EdgeInsert& e : x.edges) {
            // The property text is printed after a space only when meta holds a value. The Edges
            // case expects "-[knows]->" for an empty "{}" map, so the parser must leave meta unset
            // there.
            out += " (" + e.from + ")-[" + e.edge_type + (e.meta ? " " + *e.meta : "") + "]->(" +
                   e.to + ")";
          }
          return out;
        } else if constexpr (std::is_same_v<T, CM::DeleteEdges>) {
          std::string out = "DeleteEdges";
          // Edge deletes carry no property text: the grammar refuses a map after the type (see
          // EdgeErrors).
          for (const EdgeDelete& e : x.edges) {
            out += " (" + e.from + ")-[" + e.edge_type + "]->(" + e.to + ")";
          }
          return out;
        } else if constexpr (std::is_same_v<T, CM::MatchInsertEdges>) {
          // MATCH ... INSERT prints the match steps, then the edge type, the optional property
          // text and the single target slug.
          return "MatchInsertEdges " + steps_to_json(x.steps) + " -[" + x.edge_type +
                 (x.meta ? " " + *x.meta : "") + "]->(" + x.target + ")";
        } else if constexpr (std::is_same_v<T, CM::CreateTable>) {
          // A side check on every printed CreateTable: the statement's table name and the schema's
          // collection must agree, including quoted names such as "T t".
          EXPECT_EQ(x.table, x.schema.collection);
          return "CreateTable " + x.table + " " + x.schema.to_json();
        } else if constexpr (std::is_same_v<T, CM::CreateIndex>) {
          // index_method_text gives the lowercase method name. "USING Hnsw" and "using Search"
          // therefore print as "hnsw" and "search", and a name appears only when CREATE INDEX gave
          // one.
          return "CreateIndex " + x.table + " " + std::string(index_method_text(x.method)) + " (" +
                 join(x.fields) + ")" + (x.name ? " name=" + *x.name : "");
        } else if constexpr (std::is_same_v<T, CM::DropTable>) {
          // DROP TABLE prints " IF EXISTS" only when the flag was parsed.
          return "DropTable " + x.table + (x.if_exists ? " IF EXISTS" : "");
        } else if constexpr (std::is_same_v<T, CM::DropIndex>) {
          // DROP INDEX takes exactly one field; the error cases show a second field refused with
          // "expected ), got `Comma`".
          return "DropIndex " + x.table + " " + std::string(index_method_text(x.method)) + " (" +
                 x.field + ")" + (x.if_exists ? " IF EXISTS" : "");
        } else if constexpr (std::is_same_v<T, CM::AlterTable>) {
          // ALTER TABLE shows its operation as the JSON that op.to_json gives, e.g.
          // {"op":"drop_column","name":"c","if_exists":false}.
          return "AlterTable " + x.table + " " + x.op.to_json();
        } else if constexpr (std::is_same_v<T, CM::Reindex>) {
          // REINDEX lists its fields like CREATE INDEX, through join, but has no name.
          return "Reindex " + x.table + " " + std::string(index_method_text(x.method)) + " (" +
                 join(x.fields) + ")";
        } else if constexpr (std::is_same_v<T, CM::Begin>) {
          return "Begin";
        } else if constexpr (std::is_same_v<T, CM::Commit>) {
          return "Commit";
        } else if constexpr (std::is_same_v<T, CM::Rollback>) {
          return "Rollback";
        } else if constexpr (std::is_same_v<T, CM::Compact>) {
          return "Compact";
        } else if constexpr (std::is_same_v<T, CM::SetWalFormat>) {
          // Only the flag is printed, so any accepted spelling ("Binary", "\"json\"") reduces to
          // "binary" or "json".
          return std::string("SetWalFormat ") + (x.binary ? "binary" : "json");
        } else if constexpr (std::is_same_v<T, CM::SetWalMode>) {
          return std::string("SetWalMode ") + (x.logical ? "logical" : "physical");
        } else {
          static_assert(std::is_same_v<T, CM::SetWalSync>);
          // The sync level prints as its integer value. The cases pin full as 0, barrier as 1 and
          // os as 2.
          return "SetWalSync " + std::to_string(static_cast<int>(x.level));
        }
      },
      m.v);
}

// "#name" in an expected text stands for the collection hash of name (the
// name runs to the next character that cannot be in a table name).
std::string expand(std::string_view s) {
  // Copies the text and replaces each "#name" with the decimal seahash of name. For "#t}" the name
  // is "t": the scan stops at '}', the hash digits are written, and the '}' is copied on the next
  // pass. Because every expected text in check_cases goes through here, no expected text can hold
  // a literal '#'.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '#') {
      out += s[i];
      continue;
    }
    // j starts just past the '#' and runs over letters, digits and '_', so names such as
    // "a_table_name_on_the_heap" are read whole.
    size_t j = i + 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
    // The name is the slice after '#' of length j-i-1. seahash is fed the raw bytes of the name,
    // with no case folding.
    out += std::to_string(seahash(s.substr(i + 1, j - i - 1)));
    // Setting i to j-1 makes the loop's ++i land on the first character after the name, so that
    // character is copied and not skipped.
    i = j - 1;
  }
  return out;
}

// Parses the statement and turns either result into one string. A refusal becomes "error: " plus
// its message, so a test can compare a success and a failure with a single EXPECT_EQ.
std::string run(std::string_view sql, std::vector<Json> params) {
  SqlResult<CompiledMutation> m = parse_mutation_inner(sql, std::move(params));
  if (!m.ok()) return "error: " + m.error().message();
  return show(*m);
}

// Parses a JSON text for use as a parameter or for comparison. A bad text records a test failure
// and returns a null Json, so the test goes on instead of throwing.
Json J(std::string_view text) {
  Result<Json> r = Json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Json();
}

// A statement, its positional parameters ($1 is params[0]) and the expected text. In check_cases
// the text is the printer output with "#name" markers; in check_errors it is the exact error
// message.
struct Case {
  const char* sql;
  std::vector<Json> params;
  std::string expected;
};

// Compares run's output with the expanded expected text. A statement that fails shows up as an
// "error: ..." mismatch, and the SQL is streamed as the failure note.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.sql, c.params), expand(c.expected)) << c.sql;
  }
}

// The error message of a statement that must fail.
void check_errors(const std::vector<Case>& cases) {
  // Unlike check_cases, this compares the bare message, with no "error: " prefix and no expand. A
  // statement that parses is reported with its printed form, and the loop goes on to the next
  // case.
  for (const Case& c : cases) {
    SqlResult<CompiledMutation> m = parse_mutation_inner(c.sql, c.params);
    if (m.ok()) {
      ADD_FAILURE() << c.sql << " parsed as " << show(*m);
      continue;
    }
    EXPECT_EQ(m.error().message(), c.expected) << c.sql;
  }
}

// The list of statement kinds that the entry point names when the first token starts no mutation.
// Several error cases build their expected message from it.
const std::string kKinds =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or "
    "ROLLBACK";

}  // namespace

// Keywords are matched without regard to case, BEGIN/COMMIT/ROLLBACK take an optional TRANSACTION
// or WORK, and a trailing ';' is dropped. Table names may be quoted or may be a keyword such as
// count. Index methods and SET values are case-insensitive, quoted or bare.
TEST(MutationParse, EntryAndShortStatements) {
  check_cases({
      {"begin", {}, "Begin"},
      {"BEGIN;", {}, "Begin"},
      {"BEGIN TRANSACTION", {}, "Begin"},
      {"commit work", {}, "Commit"},
      {"ROLLBACK Transaction", {}, "Rollback"},
      {"compact", {}, "Compact"},
      {"DROP TABLE t", {}, "DropTable t"},
      {"drop table if exists t", {}, "DropTable t IF EXISTS"},
      {"DROP TABLE 'My Table'", {}, "DropTable My Table"},
      {"DROP TABLE count", {}, "DropTable count"},
      {"DROP INDEX ON t USING Hnsw (emb)", {}, "DropIndex t hnsw (emb)"},
      {"DROP INDEX IF EXISTS ON t USING BTREE (age)", {}, "DropIndex t btree (age) IF EXISTS"},
      {"REINDEX ON t USING GIN (a, b, c)", {}, "Reindex t gin (a,b,c)"},
      {"reindex on t using search (title)", {}, "Reindex t search (title)"},
      {"SET wal_mode = 'LOGICAL'", {}, "SetWalMode logical"},
      {"SET WAL_MODE = physical", {}, "SetWalMode physical"},
      {"SET WAL_FORMAT = Binary", {}, "SetWalFormat binary"},
      {"SET 'wal_format' = \"json\"", {}, "SetWalFormat json"},
      {"SET WAL_SYNC = full", {}, "SetWalSync 0"},
      {"SET WAL_SYNC = BARRIER", {}, "SetWalSync 1"},
      {"set wal_sync = os", {}, "SetWalSync 2"},
      // Unused parameters are ignored.
      {"COMPACT", {Json(1)}, "Compact"},
  });
}

// Parameters are refused wherever a name is expected: table, index method and SET key all give
// "expected identifier, got `Param(1)`". Empty or ';'-only input ends before any statement kind.
// DROP INDEX words its method refusal with uppercase names and the token as written in upper case,
// while REINDEX uses lowercase for both; both forms are pinned here.
TEST(MutationParse, EntryAndShortStatementErrors) {
  check_errors({
      {"", {}, "unexpected end of input, expected " + kKinds},
      {" ; ;", {}, "unexpected end of input, expected " + kKinds},
      {"SELECT * FROM t", {}, "expected " + kKinds + ", got `Kw(Select)`"},
      {"SHOW TABLES", {}, "expected " + kKinds + ", got `Kw(Show)`"},
      {"EXPLAIN SELECT * FROM t", {}, "expected " + kKinds + ", got `Kw(Explain)`"},
      {"users", {}, "expected " + kKinds + ", got `Ident(\"users\")`"},
      {"(1)", {}, "expected " + kKinds + ", got `LParen`"},
      {"INSERT", {}, "unexpected end of input, expected INTO or ("},
      {"INSERT users (a) VALUES (1)", {}, "expected INTO or (, got `Ident(\"users\")`"},
      {"DELETE", {}, "unexpected end of input, expected FROM or ("},
      {"DELETE t", {}, "expected FROM or (, got `Ident(\"t\")`"},
      {"DROP", {}, "expected TABLE or INDEX, got `Eof`"},
      {"DROP VIEW v", {}, "expected TABLE or INDEX, got `Ident(\"VIEW\")`"},
      {"DROP TABLE IF t", {}, "expected EXISTS, got `Ident(\"t\")`"},
      {"DROP TABLE IF", {}, "expected EXISTS, got `Eof`"},
      {"DROP TABLE", {}, "unexpected end of input, expected identifier"},
      {"DROP TABLE $1", {Json("t")}, "expected identifier, got `Param(1)`"},
      {"DROP INDEX t", {}, "expected ON, got `Ident(\"t\")`"},
      {"DROP INDEX ON t (a)", {}, "expected USING, got `LParen`"},
      {"DROP INDEX ON t USING ivfFlat (a)", {},
       "expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `IVFFLAT`"},
      {"DROP INDEX ON t USING $1 (a)", {Json("gin")}, "expected identifier, got `Param(1)`"},
      {"DROP INDEX ON t USING gin (a, b)", {}, "expected ), got `Comma`"},
      {"DROP INDEX ON t USING gin a", {}, "expected (, got `Ident(\"a\")`"},
      {"REINDEX ON t USING IVFFlat (a)", {},
       "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivfflat`"},
      {"REINDEX ON t USING gin ()", {}, "expected identifier, got `RParen`"},
      {"REINDEX ON t USING gin (a,", {}, "unexpected end of input, expected identifier"},
      {"REINDEX t", {}, "expected ON, got `Ident(\"t\")`"},
      {"REINDEX ON t USING $1 (a)", {Json("gin")}, "expected identifier, got `Param(1)`"},
      {"REINDEX ON $1 USING gin (a)", {Json("t")}, "expected identifier, got `Param(1)`"},
      {"DROP INDEX ON t USING gin", {}, "unexpected end of input, expected ("},
      {"SET Wal_Speed = 1", {}, "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `Wal_Speed`"},
      {"SET $1 = json", {Json("WAL_FORMAT")}, "expected identifier, got `Param(1)`"},
      {"SET", {}, "unexpected end of input, expected identifier"},
      {"SET WAL_MODE logical", {}, "expected =, got `Ident(\"logical\")`"},
      {"SET WAL_MODE", {}, "expected =, got `Eof`"},
      {"SET WAL_MODE = Fast", {}, "expected physical or logical, got `fast`"},
      {"SET WAL_FORMAT = XML", {}, "expected json or binary, got `xml`"},
      {"SET WAL_SYNC = NONE", {}, "expected full, barrier, or os, got `none`"},
      {"SET WAL_SYNC = $1", {Json("full")}, "expected identifier, got `Param(1)`"},
      {"SET WAL_SYNC =", {}, "unexpected end of input, expected identifier"},
      // MATCH leads to MATCH ... INSERT, never to the list of statement
      // kinds; what follows its target is refused like any trailing token.
      {"match", {}, "unexpected end of input, expected ("},
      {"MATCH (p:people) INSERT (p)-[:member]->(groups/adults) now", {},
       "expected end of statement, got `Ident(\"now\")`"},
  });
}

// A bare CREATE TABLE yields, in order, an automatic _key (Text, primary key, uuid4 default), the
// declared columns, then _created_unix and _updated_unix (Integer, default now). A hash index on
// _key is added and every other index list is empty.
TEST(MutationParse, Ddl) {
  check_cases({
      {"CREATE TABLE users (name TEXT)", {},
       R"(CreateTable users {"collection":"users","fields":[)"
       R"({"name":"_key","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid5":null},)"
       R"({"name":"name","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null},)"
       R"({"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null},)"
       R"({"name":"_updated_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null}],)"
       R"("indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})"},
  });
}

namespace {

// The JSON form of one column, flags in the order name, primary key,
// timestamptz, default now, uuid4.
std::string col(std::string_view name, std::string_view ty, bool pk, bool ts, bool now, bool u4,
                std::string_view u5 = "null") {
  // The flags are spelled as JSON booleans, because the comparison is done on the text.
  auto b = [](bool x) { return x ? "true" : "false"; };
  // Builds the column JSON with the keys in the same fixed order the schema prints them, since the
  // test compares text and not parsed values. u5 is pasted in as raw JSON, e.g. R"(["ns","x"])",
  // and defaults to null.
  return "{\"name\":\"" + std::string(name) + "\",\"ty\":\"" + std::string(ty) +
         "\",\"is_primary_key\":" + b(pk) + ",\"is_timestamptz\":" + b(ts) +
         ",\"default_now\":" + b(now) + ",\"default_uuid4\":" + b(u4) +
         ",\"default_uuid5\":" + std::string(u5) + "}";
}

// CreateTable of t with these columns between the automatic ones.
std::string table_t(std::vector<std::string> cols, bool auto_key) {
  // Builds the expected CreateTable of table t. The given columns always sit between an optional
  // automatic _key and the two write-time columns. Cases where a declared write-time column stays
  // in its own place build the text by hand instead.
  std::string out = "CreateTable t {\"collection\":\"t\",\"fields\":[";
  // auto_key is false whenever the statement declares its own _key column, which suppresses the
  // automatic one.
  if (auto_key) out += col("_key", "Text", true, false, false, true) + ",";
  for (const std::string& c : cols) out += c + ",";
  out += col("_created_unix", "Integer", false, false, true, false) + "," +
         col("_updated_unix", "Integer", false, false, true, false);
  // The hash index on _key is expected even when _key is a declared, non-primary column, as in the
  // "n real, _key TEXT" case.
  out += "],\"indexes\":{\"hash\":[\"_key\"],\"range\":[],\"fulltext\":[],\"bm25\":[],"
         "\"spatial\":[]}}";
  return out;
}

}  // namespace

// The timestamp rule, as these cases show it: a name ending in "_at" or "_time" (created_at,
// login_time, _at, _time) is flagged timestamptz with a now default whatever its type. Created_AT,
// at and time are not flagged. UUIDV5 stores its two arguments as [namespace, name], with
// parameters bound by number, so UUIDV5($2, $1) with params "n","s" gives ["s","n"].
TEST(MutationParse, CreateTableColumns) {
  check_cases({
      // A declared _key stays where it is and suppresses the automatic one.
      {"CREATE TABLE t (_key INTEGER PRIMARY KEY, n TEXT)", {},
       table_t({col("_key", "Integer", true, false, false, false),
                col("n", "Text", false, false, false, false)},
               false)},
      {"CREATE TABLE t (n real, _key TEXT)", {},
       table_t({col("n", "Real", false, false, false, false),
                col("_key", "Text", false, false, false, false)},
               false)},
      // The column-name rule: bytewise, case-sensitive, type plays no part.
      {"CREATE TABLE t (created_at TEXT, login_time INTEGER, _at geo, Created_AT TEXT, at TEXT, "
       "time TEXT, _time json)",
       {},
       table_t({col("created_at", "Text", false, true, true, false),
                col("login_time", "Integer", false, true, true, false),
                col("_at", "Geo", false, true, true, false),
                col("Created_AT", "Text", false, false, false, false),
                col("at", "Text", false, false, false, false),
                col("time", "Text", false, false, false, false),
                col("_time", "Json", false, true, true, false)},
               true)},
      // A declared write-time column is that column, where it is written;
      // only the other one is appended.
      {"CREATE TABLE t (_created_unix INTEGER)", {}, table_t({}, true)},
      {"CREATE TABLE t (_updated_unix INTEGER, n TEXT)", {},
       "CreateTable t {\"collection\":\"t\",\"fields\":[" +
           col("_key", "Text", true, false, false, true) + "," +
           col("_updated_unix", "Integer", false, false, true, false) + "," +
           col("n", "Text", false, false, false, false) + "," +
           col("_created_unix", "Integer", false, false, true, false) +
           "],\"indexes\":{\"hash\":[\"_key\"],\"range\":[],\"fulltext\":[],\"bm25\":[],"
           "\"spatial\":[]}}"},
      // Defaults; UUIDV5 strings may be parameters; DEFAULT alone sets nothing.
      {"CREATE TABLE t (a TEXT DEFAULT uuidv4(), b vector DEFAULT UuIdV5('ns', $1), "
       "c timestamptz DEFAULT, d TEXT DEFAULT)",
       {Json("name-from-param")},
       table_t({col("a", "Text", false, false, false, true),
                col("b", "Vector", false, false, false, false, R"(["ns","name-from-param"])"),
                col("c", "Timestamptz", false, false, false, false),
                col("d", "Text", false, false, false, false)},
               true)},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV5($2, $1))", {Json("n"), Json("s")},
       table_t({col("a", "Text", false, false, false, false, R"(["s","n"])")}, true)},
      // Keywords and quoted strings serve as names.
      {"CREATE TABLE 'T t' (count TEXT, \"Order\" TEXT)", {},
       "CreateTable T t {\"collection\":\"T t\",\"fields\":[" +
           col("_key", "Text", true, false, false, true) + "," +
           col("count", "Text", false, false, false, false) + "," +
           col("Order", "Text", false, false, false, false) + "," +
           col("_created_unix", "Integer", false, false, true, false) + "," +
           col("_updated_unix", "Integer", false, false, true, false) +
           "],\"indexes\":{\"hash\":[\"_key\"],\"range\":[],\"fulltext\":[],\"bm25\":[],"
           "\"spatial\":[]}}"},
  });
}

// CREATE INDEX takes an optional name, bare or quoted. ALTER TABLE ADD takes column clauses much
// as CREATE TABLE does: PRIMARY KEY and uuidv4() set their flags, and the timestamp-name rule
// applies (seen_at). COLUMN is optional after ADD, DROP and ALTER. RENAME needs COLUMN ... TO or
// TO. Type names are case-insensitive and print capitalised.
TEST(MutationParse, CreateIndexAndAlterTable) {
  check_cases({
      {"CREATE INDEX ON docs USING GIN (body)", {}, "CreateIndex docs gin (body)"},
      {"create index idx on docs using Search (title, body)", {},
       "CreateIndex docs search (title,body) name=idx"},
      {"CREATE INDEX 'my idx' ON docs USING hnsw (emb)", {}, "CreateIndex docs hnsw (emb) name=my idx"},
      {"ALTER TABLE t ADD c TEXT", {},
       "AlterTable t {\"op\":\"add_column\",\"def\":" + col("c", "Text", false, false, false, false) + "}"},
      {"ALTER TABLE t ADD COLUMN id INTEGER PRIMARY KEY NOT NULL NOT DEFAULT uuidv4()", {},
       "AlterTable t {\"op\":\"add_column\",\"def\":" + col("id", "Integer", true, false, false, true) + "}"},
      {"ALTER TABLE t ADD seen_at INTEGER DEFAULT UUIDV5('a', $1)", {Json("b")},
       "AlterTable t {\"op\":\"add_column\",\"def\":" +
           col("seen_at", "Integer", false, true, true, false, R"(["a","b"])") + "}"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS c", {},
       R"(AlterTable t {"op":"drop_column","name":"c","if_exists":true})"},
      {"ALTER TABLE t DROP c", {}, R"(AlterTable t {"op":"drop_column","name":"c","if_exists":false})"},
      {"ALTER TABLE t RENAME COLUMN a TO b", {},
       R"(AlterTable t {"op":"rename_column","old_name":"a","new_name":"b"})"},
      {"ALTER TABLE t RENAME TO u", {}, R"(AlterTable t {"op":"rename_table","new_name":"u"})"},
      {"ALTER TABLE t ALTER COLUMN age TYPE real", {},
       R"(AlterTable t {"op":"alter_column_type","name":"age","ty":"Real"})"},
      {"alter table t alter age type JSON", {},
       R"(AlterTable t {"op":"alter_column_type","name":"age","ty":"Json"})"},
  });
}

// CREATE TABLE accepts PRIMARY KEY only on a _key column, DEFAULT only with UUIDV4() or
// UUIDV5(string, string), and no NOT NULL. Duplicate names are caught after parsing, with the
// table named in the message. The two write-time columns must be INTEGER without DEFAULT. A UUIDV5
// parameter must be a string, and an out-of-range number reports how many parameters were given.
TEST(MutationParse, DdlErrors) {
  check_errors({
      {"CREATE", {}, "unexpected end of input, expected TABLE"},
      {"CREATE t (a TEXT)", {}, "expected TABLE, got `Ident(\"t\")`"},
      {"CREATE TABLE $1 (a TEXT)", {Json("t")}, "expected identifier, got `Param(1)`"},
      {"CREATE TABLE t ($1 TEXT)", {Json("a")}, "expected identifier, got `Param(1)`"},
      {"CREATE TABLE t a TEXT", {}, "expected (, got `Ident(\"a\")`"},
      {"CREATE TABLE t ()", {}, "expected identifier, got `RParen`"},
      {"CREATE TABLE t (a TEXT", {}, "unexpected end of input, expected )"},
      {"CREATE TABLE t (a)", {}, "expected identifier, got `RParen`"},
      {"CREATE TABLE t (a varchar)", {},
       "expected TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `varchar`"},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY)", {}, "expected ), got `Kw(Primary)`"},
      {"CREATE TABLE t (a TEXT, b JSON, a INTEGER)", {},
       "invalid value: column 'a' is declared twice in 't'"},
      {"CREATE TABLE t (_created_unix INTEGER, _created_unix INTEGER)", {},
       "invalid value: column '_created_unix' is declared twice in 't'"},
      {"CREATE TABLE t (_updated_unix REAL)", {},
       "invalid value: column '_updated_unix' is set by the database: declare it INTEGER "
       "without DEFAULT, or leave it out"},
      {"CREATE TABLE t (_created_unix INTEGER DEFAULT UUIDV4())", {},
       "invalid value: column '_created_unix' is set by the database: declare it INTEGER "
       "without DEFAULT, or leave it out"},
      {"CREATE TABLE t (_key TEXT PRIMARY)", {}, "expected KEY, got `RParen`"},
      {"CREATE TABLE t (name TEXT NOT NULL)", {}, "expected ), got `Kw(Not)`"},
      {"CREATE TABLE t (a TEXT DEFAULT NOW())", {}, "expected ), got `Ident(\"NOW\")`"},
      {"CREATE TABLE t (a TEXT DEFAULT UUID_V4())", {}, "expected ), got `Ident(\"UUID_V4\")`"},
      {"CREATE TABLE t (a TEXT DEFAULT 'x')", {}, "expected ), got `Str(\"x\")`"},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV4)", {}, "expected (, got `RParen`"},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV5('ns' 'x'))", {}, "expected ,, got `Str(\"x\")`"},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV5(ns, 'x'))", {},
       "expected string literal, got `Ident(\"ns\")`"},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV5($1, 'x'))", {Json(1)}, "parameter $1: expected string"},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV5('x', $2))", {Json("y")},
       "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"CREATE INDEX ON docs USING ivfflat (a)", {},
       "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivfflat`"},
      {"CREATE INDEX ON docs USING $1 (a)", {Json("gin")}, "expected identifier, got `Param(1)`"},
      {"CREATE INDEX $1 ON docs USING gin (a)", {Json("i")}, "expected identifier, got `Param(1)`"},
      {"CREATE INDEX ON docs USING gin", {}, "unexpected end of input, expected ("},
      {"CREATE INDEX ON docs gin (a)", {}, "expected USING, got `Ident(\"gin\")`"},
      {"CREATE INDEX i docs USING gin (a)", {}, "expected ON, got `Ident(\"docs\")`"},
      {"ALTER t ADD c TEXT", {}, "expected TABLE, got `Ident(\"t\")`"},
      {"ALTER TABLE t", {}, "expected ADD, DROP, RENAME, or ALTER, got `Eof`"},
      {"ALTER TABLE t MODIFY c", {}, "expected ADD, DROP, RENAME, or ALTER, got `Ident(\"MODIFY\")`"},
      {"ALTER TABLE t RENAME c TO d", {}, "expected COLUMN or TO, got `Ident(\"c\")`"},
      {"ALTER TABLE t RENAME", {}, "expected COLUMN or TO, got `Eof`"},
      {"ALTER TABLE t RENAME COLUMN a b", {}, "expected TO, got `Ident(\"b\")`"},
      {"ALTER TABLE t ALTER c SET TYPE TEXT", {}, "expected TYPE, got `set`"},
      {"ALTER TABLE t ALTER c TYPE int", {},
       "expected TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `int`"},
      {"ALTER TABLE t DROP IF c", {}, "expected EXISTS, got `Ident(\"c\")`"},
      {"ALTER TABLE t ADD c TEXT PRIMARY", {}, "unexpected end of input, expected KEY"},
      {"ALTER TABLE t ADD $1 TEXT", {Json("c")}, "expected identifier, got `Param(1)`"},
      {"ALTER TABLE t ADD c", {}, "unexpected end of input, expected identifier"},
  });
}

// The plan begins with the collection step and adds one Where step per AND-ed condition, in order.
// Numbers in WHERE steps print as floats (2 as 2.0, parameter 4 as 4.0), while SET values keep
// integers as integers. The integer range runs from -9223372036854775808 to 18446744073709551615,
// and 9007199254740993 stays exact. One past either end, or a '.' or exponent, makes a float, and
// -0 prints as 0.
TEST(MutationParse, UpdateAndDelete) {
  check_cases({
      {"UPDATE t SET a = 1", {}, R"(Update [{"Collection":#t}] SET a=1)"},
      {"UPDATE t SET a = 1, a = 2", {}, R"(Update [{"Collection":#t}] SET a=1 a=2)"},
      {"UPDATE t SET a = 1 WHERE b = 2 AND c > 3", {},
       R"(Update [{"Collection":#t},{"WhereEq":["b",2.0]},{"WhereGt":["c",3.0]}] SET a=1)"},
      // Parameters in SET and WHERE values; integers stay integers.
      {"UPDATE t SET a = $1, b = $3 WHERE c = $2 AND d <= $4", {Json(5), Json("x"), J(R"({"k":[1]})"), Json(4)},
       R"(Update [{"Collection":#t},{"WhereEq":["c","x"]},{"WhereLte":["d",4.0]}] SET a=5 b={"k":[1]})"},
      // Values are kept as parse_value gives them: no vector split, no JSON parsing.
      {"UPDATE t SET s = '[1, 2]', v = [1, 2], n = NULL, f = false", {},
       R"(Update [{"Collection":#t}] SET s="[1, 2]" v=[1.0,2.0] n=null f=false)"},
      // UPDATE has no ALL form: "all" is a table name.
      {"UPDATE ALL SET a = 'x'", {}, R"(Update [{"Collection":#all}] SET a="x")"},
      {"UPDATE 'MyT' SET count = 1", {}, R"(Update [{"Collection":#MyT}] SET count=1)"},
      // Integer literals are integers within the 64-bit range; a '.' or an
      // exponent makes a float, as does a value beyond the range.
      {"UPDATE t SET a = -0, b = 18446744073709551615, c = -9223372036854775808, d = 2.0, "
       "e = 1e2, f = 18446744073709551616, g = -9223372036854775809, h = 9007199254740993",
       {},
       R"(Update [{"Collection":#t}] SET a=0 b=18446744073709551615 c=-9223372036854775808 d=2.0 )"
       R"(e=100.0 f=18446744073709551616.0 g=-9223372036854775808.0 h=9007199254740993)"},
      {"DELETE FROM ALL", {}, R"(Delete ["All"])"},
      {"DELETE FROM t", {}, R"(Delete [{"Collection":#t}])"},
      {"delete from t where a != $1 and b >= 2", {Json("z")},
       R"(Delete [{"Collection":#t},{"WhereNeq":["a","z"]},{"WhereGte":["b",2.0]}])"},
      {"DELETE FROM ALL WHERE a = 1", {}, R"(Delete ["All",{"WhereEq":["a",1.0]}])"},
  });
}

// DELETE FROM wants a bare collection name or ALL, so a quoted name or a keyword is refused there,
// while UPDATE accepts 'MyT'. A WHERE that ends right after the keyword fails on the missing field
// name.
TEST(MutationParse, UpdateAndDeleteErrors) {
  check_errors({
      {"UPDATE", {}, "unexpected end of input, expected identifier"},
      {"UPDATE t", {}, "unexpected end of input, expected SET"},
      {"UPDATE t a = 1", {}, "expected SET, got `Ident(\"a\")`"},
      {"UPDATE t SET a 1", {}, "expected =, got `Num(1.0)`"},
      {"UPDATE t SET a", {}, "unexpected end of input, expected ="},
      {"UPDATE t SET a =", {}, "unexpected end of input, expected value"},
      {"UPDATE t SET a = WHERE b = 1", {}, "expected value, got `Kw(Where)`"},
      {"UPDATE t SET a = 1,", {}, "unexpected end of input, expected identifier"},
      {"UPDATE $1 SET a = 2", {Json("t")}, "expected identifier, got `Param(1)`"},
      {"UPDATE t SET $1 = 2", {Json("a")}, "expected identifier, got `Param(1)`"},
      {"UPDATE t SET a = $1", {}, "parameter $1 out of range (only 0 parameter(s) provided)"},
      {"UPDATE t SET a = 1 WHERE b = $2", {Json(1)},
       "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"DELETE FROM 't'", {}, "expected collection name or ALL, got `Str(\"t\")`"},
      {"DELETE FROM", {}, "unexpected end of input, expected collection name or ALL"},
      {"DELETE FROM $1", {Json("t")}, "expected collection name or ALL, got `Param(1)`"},
      {"DELETE FROM select", {}, "expected collection name or ALL, got `Kw(Select)`"},
      {"DELETE FROM t WHERE", {}, "unexpected end of input, expected identifier"},
  });
}

// An order comparison with a value that is not a number fails, and the
// condition compiler's error comes back unchanged, also for conditions that
// did not come from the parser.
TEST(MutationParse, NonNumericOrderComparison) {
  // The expected message comes from the condition compiler itself, so the test follows any change
  // to its wording. The parser path is checked with both a literal and a parameter as the
  // offending value.
  std::string want =
      non_numeric_order_error("b", CmpOp::Gt, Json("x")).message();
  EXPECT_EQ(run("UPDATE t SET a = 1 WHERE b > 'x'", {}), "error: " + want);
  EXPECT_EQ(run("DELETE FROM t WHERE b > $1", {Json("x")}), "error: " + want);

  // A hand-built UPDATE whose condition never went through the parser. compile_update must return
  // the same refusal unchanged.
  UpdateStmt u;
  u.table = "t";
  u.assignments.emplace_back("a", Json(1));
  u.conditions.kids.push_back(Cond::compare("b", CmpOp::Gt, Json("x")));
  SqlResult<CompiledMutation> cu = compile_update(std::move(u));
  ASSERT_FALSE(cu.ok());
  EXPECT_EQ(cu.error().message(), want);

  // The valid equality comes first, so an earlier condition that compiles does not hide the
  // refusal of a later one.
  DeleteStmt d;
  d.conditions.kids.push_back(Cond::compare("a", CmpOp::Eq, Json(1)));
  d.conditions.kids.push_back(Cond::compare("b", CmpOp::Gt, Json("x")));
  SqlResult<CompiledMutation> cd = compile_delete(std::move(d));
  ASSERT_FALSE(cd.ok());
  EXPECT_EQ(cd.error().message(), want);
}

// Each order operator is named as written in the refusal, by the WHERE of
// UPDATE and DELETE and by the conditions of MATCH ... INSERT alike.
TEST(MutationParse, NonNumericOrderComparisonNamesItsOperator) {
  // Each operator is taken as written and must appear in the message as such. The same text is
  // expected from UPDATE with a literal, DELETE with a parameter, MATCH with a literal, and MATCH
  // with a parameter behind a valid equality.
  for (const std::string op : {">", "<", ">=", "<="}) {
    const std::string want =
        "error: invalid value: field \"b\": comparison " + op + " needs a number, got \"x\"";
    EXPECT_EQ(run("UPDATE t SET a = 1 WHERE b " + op + " 'x'", {}), want);
    EXPECT_EQ(run("DELETE FROM t WHERE b " + op + " $1", {Json("x")}), want);
    EXPECT_EQ(run("MATCH (p:t) WHERE p.b " + op + " 'x' INSERT (p)-[:e]->(g/1)", {}), want);
    EXPECT_EQ(run("MATCH (p:t) WHERE p.a = 1 AND p.b " + op + " $1 INSERT (p)-[:e]->(g/1)",
                  {Json("x")}),
              want);
  }
}

// Payloads print with keys in bytewise order: "Order" sorts before "_collection", which sorts
// before lowercase names. A _key makes the slug "<table>/<key>" and adds _id; without one the slug
// is empty. A non-empty all-number array goes to vectors and leaves the document, while [] stays
// in it. A string that parses as JSON after trimming becomes that JSON, and other strings stay
// strings. With repeated columns the last value wins in the document, but the first _key gives the
// slug.
TEST(MutationParse, InsertRows) {
  check_cases({
      {"INSERT INTO users (_key, name) VALUES ('u1', 'A')", {},
       R"(InsertRow users slug=users/u1 {"_collection":"users","_id":"users/u1","_key":"u1","name":"A"})"},
      // Without _key: no slug and no _id; numeric literals are floats.
      {"insert into t (b, a) values (1, true)", {}, R"(InsertRow t slug= {"_collection":"t","a":true,"b":1})"},
      {"INSERT INTO t (a) VALUES (1), (2)", {},
       R"(InsertRows t | slug= {"_collection":"t","a":1} | slug= {"_collection":"t","a":2})"},
      // Parameters as the key and as values of any kind.
      {"INSERT INTO t (_key, n, o) VALUES ($1, $2, $3), ($4, NULL, $2)",
       {Json("k1"), Json(3), J(R"({"z":1,"a":[true]})"), Json("k2")},
       R"(InsertRows t | slug=t/k1 {"_collection":"t","_id":"t/k1","_key":"k1","n":3,"o":{"a":[true],"z":1}})"
       R"( | slug=t/k2 {"_collection":"t","_id":"t/k2","_key":"k2","n":null,"o":3})"},
      // The key is used unchanged; the first _key column gives the slug.
      {"INSERT INTO t (_key) VALUES ('')", {}, R"(InsertRow t slug=t/ {"_collection":"t","_id":"t/","_key":""})"},
      {"INSERT INTO t (_key, _key) VALUES ('a', 'b')", {},
       R"(InsertRow t slug=t/a {"_collection":"t","_id":"t/a","_key":"b"})"},
      // Vectors: a non-empty number list, from the statement or a parameter.
      {"INSERT INTO t (v, e, w) VALUES ([0.5, 1.5], [], $1)", {J("[1, 2.5, -3]")},
       R"(InsertRow t slug= {"_collection":"t","e":[]} vec v=[0.5,1.5] vec w=[1,2.5,-3])"},
      // Kept as written: the executor narrows a vector to 32-bit floats and
      // stores the array of a GEO column as it stands.
      {"INSERT INTO t (v) VALUES ($1)", {J("[0.1]")},
       R"(InsertRow t slug= {"_collection":"t"} vec v=[0.1])"},
      // An array with an element that is not a number is no vector.
      {"INSERT INTO t (v) VALUES ($1)", {J(R"([1, "x"])")},
       R"(InsertRow t slug= {"_collection":"t","v":[1,"x"]})"},
      // JSON-looking strings are parsed in place (after the vector rule);
      // ones that do not parse stay strings.
      {R"(INSERT INTO t (o, a, s, q, r) VALUES ('{"x": 1}', ' [1,2] ', '[not json]', '[1, 2]', '{'))", {},
       R"(InsertRow t slug= {"_collection":"t","a":[1,2],"o":{"x":1},"q":[1,2],"r":"{","s":"[not json]"})"},
      {"INSERT INTO t (s) VALUES ($1)", {Json(" {\"k\": [1]}\n")},
       R"(InsertRow t slug= {"_collection":"t","s":{"k":[1]}})"},
      // A later column of the same name wins, over _collection and _id too.
      {"INSERT INTO t (a, a, _collection, _id, _key) VALUES (1, 2, 'c', 'i', 'k')", {},
       R"(InsertRow t slug=t/k {"_collection":"c","_id":"i","_key":"k","a":2})"},
      // Keywords and quoted strings serve as names.
      {"INSERT INTO 'my t' (count, \"Order\") VALUES (1, 2)", {},
       R"(InsertRow my t slug= {"Order":2,"_collection":"my t","count":1})"},
  });
}

// _key must be a string in every row. The message dumps the offending value, e.g. 7, null or a
// nested object, and the second row is checked too. Each row's value count must equal the column
// count, with both numbers named in the message.
TEST(MutationParse, InsertErrors) {
  check_errors({
      {"INSERT INTO t VALUES (1)", {}, "expected (, got `Kw(Values)`"},
      {"INSERT INTO t (a) VALUES ()", {}, "expected value, got `RParen`"},
      {"INSERT INTO t (a, b) VALUES (1, 2), (3)", {}, "field count (2) does not match value count (1)"},
      {"INSERT INTO t (a) VALUES (1, 2)", {}, "field count (1) does not match value count (2)"},
      {"INSERT INTO t (_key) VALUES (7)", {}, "invalid value: _key must be a string, got 7"},
      {"INSERT INTO t (_key) VALUES (NULL)", {}, "invalid value: _key must be a string, got null"},
      {"INSERT INTO t (a, _key) VALUES (1, $1)", {J(R"({"b":[1,"x"]})")},
       R"(invalid value: _key must be a string, got {"b":[1,"x"]})"},
      {"INSERT INTO t (a, _key) VALUES ('x', 'k'), (1, 7)", {},
       "invalid value: _key must be a string, got 7"},
      {"INSERT INTO $1 (a) VALUES (1)", {Json("t")}, "expected identifier, got `Param(1)`"},
      {"INSERT INTO t ($1) VALUES (1)", {Json("a")}, "expected identifier, got `Param(1)`"},
      {"INSERT INTO t (a) VALUES ($2)", {Json("x")},
       "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"INSERT INTO", {}, "unexpected end of input, expected identifier"},
      {"INSERT INTO t (a)", {}, "unexpected end of input, expected VALUES"},
      {"INSERT INTO t (a) (1)", {}, "expected VALUES, got `LParen`"},
      {"INSERT INTO t (a) VALUES (1", {}, "unexpected end of input, expected )"},
      {"INSERT INTO t (a) VALUES 1", {}, "expected (, got `Num(1.0)`"},
      {"INSERT INTO t (a) VALUES (1),", {}, "unexpected end of input, expected ("},
      {"INSERT INTO t (a b) VALUES (1)", {}, "expected ), got `Ident(\"b\")`"},
      {"INSERT INTO t () VALUES (1)", {}, "expected identifier, got `RParen`"},
  });
}

// Edge ends are string literals or parameters, and the edge type may be any name form. The
// property map allows optional commas and a trailing one, a later duplicate key wins, and it
// prints as JSON with sorted keys. Several edges separated by commas compile into one InsertEdges
// or DeleteEdges.
TEST(MutationParse, Edges) {
  check_cases({
      {"INSERT ('a/1')-[:knows]->('a/2')", {}, "InsertEdges (a/1)-[knows]->(a/2)"},
      {"INSERT ('a/1')-[:knows {}]->('a/2')", {}, "InsertEdges (a/1)-[knows]->(a/2)"},
      {"INSERT ('a/1')-[:rated {score: 5, at: $1, w: [1, 2]}]->('b/1')", {Json(17)},
       R"(InsertEdges (a/1)-[rated {"at":17,"score":5,"w":[1.0,2.0]}]->(b/1))"},
      // Commas optional, a trailing one allowed, a later key wins.
      {"INSERT ('a')-[:x {b: 1 a: 2}]->('b')", {}, R"(InsertEdges (a)-[x {"a":2,"b":1}]->(b))"},
      {"INSERT ('a')-[:x {a: 1,}]->('b')", {}, R"(InsertEdges (a)-[x {"a":1}]->(b))"},
      {"INSERT ('a')-[:x {a: 1, a: 'two'}]->('b')", {}, R"(InsertEdges (a)-[x {"a":"two"}]->(b))"},
      {"INSERT ('a/1')-[:x]->('a/2'), ('a/2')-[:y]->('a/3')", {},
       "InsertEdges (a/1)-[x]->(a/2) (a/2)-[y]->(a/3)"},
      // Slugs and property values from parameters; names from any name form.
      {"INSERT ($1)-[:'Edge Type' {w: $3, 'q k': null}]->($2)",
       {Json("a/1"), Json("a/2"), Json(true)},
       R"(InsertEdges (a/1)-[Edge Type {"q k":null,"w":true}]->(a/2))"},
      {"INSERT ('a')-[:count {order: 1}]->('b')", {}, R"(InsertEdges (a)-[count {"order":1}]->(b))"},
      {"DELETE ('a/1')-[:knows]->('a/2')", {}, "DeleteEdges (a/1)-[knows]->(a/2)"},
      {"DELETE ('a/1')-[:knows]->('a/2'), ($1)-[:Likes]->($2)", {Json("x/1"), Json("y/2")},
       "DeleteEdges (a/1)-[knows]->(a/2) (x/1)-[Likes]->(y/2)"},
  });
  // NOW() in a property: an integer number of milliseconds.
  SqlResult<CompiledMutation> m = parse_mutation_inner("INSERT ('a')-[:x {at: NOW()}]->('b')", {});
  // Fails with the parser's message rather than reading an empty result below.
  ASSERT_TRUE(m.ok()) << m.error().message();
  // as<InsertEdges>() reaches the one alternative this statement must produce, and at(0) throws if
  // the edge list is empty.
  const auto& e = m->as<CompiledMutation::InsertEdges>().edges.at(0);
  ASSERT_TRUE(e.meta.has_value());
  Json meta = J(*e.meta);
  ASSERT_NE(meta.get("at"), nullptr);
  // to_i64 having a value shows that NOW() produced an integer, not a fraction of a millisecond.
  EXPECT_TRUE(meta.get("at")->to_i64().has_value()) << *e.meta;
  // A floor of 1.6e12 tells milliseconds from seconds: a time in seconds would be about a thousand
  // times smaller.
  EXPECT_GT(meta.get("at")->number(), 1.6e12);
}

// A bare identifier or an empty pair of parentheses is refused as an edge end. The arrow pieces
// are checked one token at a time, each with its own "expected" token. DELETE takes no property
// map, and a parameter used as an edge end must hold a string, not a number or null.
TEST(MutationParse, EdgeErrors) {
  check_errors({
      {"INSERT (a/1)-[:x]->('a/2')", {}, "expected string literal, got `Ident(\"a/1\")`"},
      {"INSERT ('a/1')-[:x]->(a/2)", {}, "expected string literal, got `Ident(\"a/2\")`"},
      {"INSERT ()-[:x]->('a/2')", {}, "expected string literal, got `RParen`"},
      {"INSERT ('a/1'", {}, "unexpected end of input, expected )"},
      {"INSERT ('a/1')", {}, "unexpected end of input, expected -"},
      {"INSERT ('a/1')[:k]->('b')", {}, "expected -, got `LBracket`"},
      {"INSERT ('a/1')-", {}, "unexpected end of input, expected ["},
      {"INSERT ('a/1')-(:k]->('b')", {}, "expected [, got `LParen`"},
      {"INSERT ('a/1')-[", {}, "unexpected end of input, expected :"},
      {"INSERT ('a/1')-[knows]->('a/2')", {}, "expected :, got `Ident(\"knows\")`"},
      {"INSERT ('a/1')-[:", {}, "unexpected end of input, expected identifier"},
      {"INSERT ('a/1')-[:$1]->('b')", {Json("x")}, "expected identifier, got `Param(1)`"},
      {"INSERT ('a/1')-[:k", {}, "unexpected end of input, expected ]"},
      {"INSERT ('a/1')-[:k)->('b')", {}, "expected ], got `RParen`"},
      {"INSERT ('a/1')-[:knows]", {}, "unexpected end of input, expected ->"},
      {"INSERT ('a/1')-[:k]('b')", {}, "expected ->, got `LParen`"},
      {"INSERT ('a/1')-[:k]->", {}, "unexpected end of input, expected ("},
      {"INSERT ('a/1')-[:k]->('b'),", {}, "unexpected end of input, expected ("},
      {"INSERT ('a/1')-[:k {a 1}]->('b')", {}, "expected :, got `Num(1.0)`"},
      {"INSERT ('a/1')-[:k {a", {}, "unexpected end of input, expected :"},
      {"INSERT ('a/1')-[:k {a: 1", {}, "unexpected end of input, expected }"},
      {"INSERT ('a/1')-[:k {a:", {}, "unexpected end of input, expected value"},
      {"INSERT ('a/1')-[:k {$1: 2}]->('b')", {Json("a")}, "expected identifier, got `Param(1)`"},
      {"INSERT ('a/1')-[:k {a: $2}]->('b')", {Json("a")},
       "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"INSERT ($1)-[:k]->('b')", {Json(5)}, "parameter $1: expected string"},
      {"INSERT ('a')-[:k]->($1)", {J("null")}, "parameter $1: expected string"},
      {"INSERT ($2)-[:k]->('b')", {Json("a")}, "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"DELETE ('a/1')-[:knows {w: 1}]->('a/2')", {}, "expected ], got `LBrace`"},
      {"DELETE (a)-[:k]->('b')", {}, "expected string literal, got `Ident(\"a\")`"},
      {"DELETE ('a')-[:k]", {}, "unexpected end of input, expected ->"},
      {"DELETE ('a')-[k]->('b')", {}, "expected :, got `Ident(\"k\")`"},
      {"DELETE ('a')-[:k]->($1)", {Json(2.5)}, "parameter $1: expected string"},
  });
}

// A statement ends where its grammar ends: trailing tokens are refused, with
// the one word TRANSACTION or WORK allowed after BEGIN, COMMIT and ROLLBACK.
TEST(MutationParse, TrailingTokensAreRefused) {
  // ';' is skipped like whitespace, so "BEGIN; COMMIT" sees COMMIT as a token after the end of
  // BEGIN. Only one TRANSACTION or WORK word is allowed, and COMPACT takes none. Clauses the
  // grammar lacks, such as LIMIT, ORDER BY, WITH or NOW(), are refused as trailing tokens, not by
  // their own rule.
  check_errors({
      {"BEGIN; COMMIT", {}, "expected end of statement, got `Kw(Commit)`"},
      {"BEGIN TRANSACTION WORK", {}, "expected end of statement, got `Ident(\"WORK\")`"},
      {"BEGIN 'transaction'", {}, "expected end of statement, got `Str(\"transaction\")`"},
      {"COMPACT TRANSACTION", {}, "expected end of statement, got `Ident(\"TRANSACTION\")`"},
      {"DELETE FROM t WHERE a = 1 LIMIT 5", {}, "expected end of statement, got `Kw(Limit)`"},
      {"DELETE FROM t x", {}, "expected end of statement, got `Ident(\"x\")`"},
      {"INSERT INTO t (a) VALUES (1); DROP TABLE t", {}, "expected end of statement, got `Kw(Drop)`"},
      {"INSERT INTO t (a) VALUES (1) (2)", {}, "expected end of statement, got `LParen`"},
      {"INSERT ('a/1')-[:x]->('a/2') extra", {}, "expected end of statement, got `Ident(\"extra\")`"},
      {"DELETE ('a/1')-[:x]->('a/2') ('b')", {}, "expected end of statement, got `LParen`"},
      {"UPDATE t SET a = 1 ORDER BY a", {}, "expected end of statement, got `Kw(Order)`"},
      {"ALTER TABLE t ADD c TEXT DEFAULT NOW()", {}, "expected end of statement, got `Ident(\"NOW\")`"},
      {"ALTER TABLE t RENAME TO u v", {}, "expected end of statement, got `Ident(\"v\")`"},
      {"CREATE TABLE t (a TEXT) WITH x", {}, "expected end of statement, got `Kw(With)`"},
      {"CREATE INDEX ON t USING gin (a) x", {}, "expected end of statement, got `Ident(\"x\")`"},
      {"DROP TABLE t u", {}, "expected end of statement, got `Ident(\"u\")`"},
      {"DROP INDEX ON t USING gin (a) b", {}, "expected end of statement, got `Ident(\"b\")`"},
      {"REINDEX ON t USING gin (a) (b)", {}, "expected end of statement, got `LParen`"},
      {"SET WAL_SYNC = os now", {}, "expected end of statement, got `Ident(\"now\")`"},
  });
  // ";" itself is no token: a trailing one is fine.
  check_cases({
      {"BEGIN;", {}, "Begin"},
      {"DELETE FROM t;;", {}, R"(Delete [{"Collection":#t}])"},
  });
}

// 1,000,000 rows pass; the 1,000,001st fails.
TEST(MutationParse, InsertRowLimit) {
  // Builds an INSERT with the given number of single-value rows. Each row after the first adds
  // exactly ",(1)", four characters, which is what the reserve counts; a million rows come to
  // about four megabytes of SQL.
  auto statement = [](size_t rows) {
    std::string sql = "INSERT INTO t (a) VALUES ";
    sql.reserve(sql.size() + rows * 4);
    for (size_t i = 0; i < rows; ++i) sql += i ? ",(1)" : "(1)";
    return sql;
  };
  {
    // Exactly kMaxInsertRows rows must still compile, as one InsertRows holding all of them.
    std::string sql = statement(kMaxInsertRows);
    SqlResult<CompiledMutation> m = parse_mutation_inner(sql, {});
    ASSERT_TRUE(m.ok()) << m.error().message();
    const auto& rows = m->as<CompiledMutation::InsertRows>().rows;
    ASSERT_EQ(rows.size(), kMaxInsertRows);
    // The last row is checked too, so no row near the limit is dropped or cut short.
    EXPECT_EQ(rows.back().payload, R"({"_collection":"t","a":1})");
  }
  {
    std::string sql = statement(kMaxInsertRows + 1);
    // One row over the limit is refused with an invalid-value message that quotes the limit.
    EXPECT_EQ(run(sql, {}), "error: invalid value: INSERT has too many rows (> 1000000)");
  }
}

// The compiled mutation owns its data: the statement text and the parameter
// list are destroyed before it is read (the sanitizer build catches any view
// into them).
TEST(MutationParse, OwnsItsDataAfterTextAndParamsAreGone) {
  // Parameters are kept as JSON texts and parsed inside the inner scope, so the Json values the
  // parser sees die with that scope.
  struct Owned {
    const char* sql;
    std::vector<std::string> params;  // JSON texts
    std::string expected;
  };
  // Each name, key and value is long enough that std::string holds it in heap memory rather than
  // inline. A view the mutation kept into the text or the parameters would then point at freed
  // memory the sanitizer can flag.
  std::vector<Owned> cases = {
      {"INSERT INTO tablename_long_enough_for_heap (_key, s, v) VALUES ($1, $2, $3), ('k2', 'x', [1])",
       {R"("a key long enough to live on the heap")", R"("{\"nested\": \"string value on the heap\"}")",
        "[1, 2]"},
       R"(InsertRows tablename_long_enough_for_heap | slug=tablename_long_enough_for_heap/a key long enough to live on the heap )"
       R"({"_collection":"tablename_long_enough_for_heap","_id":"tablename_long_enough_for_heap/a key long enough to live on the heap",)"
       R"("_key":"a key long enough to live on the heap","s":{"nested":"string value on the heap"}} vec v=[1,2])"
       R"( | slug=tablename_long_enough_for_heap/k2 {"_collection":"tablename_long_enough_for_heap","_id":"tablename_long_enough_for_heap/k2","_key":"k2","s":"x"} vec v=[1.0])"},
      {"UPDATE a_table_name_on_the_heap SET column_name_on_the_heap = $1 WHERE other_column_name_here = $2",
       {R"("an assignment value long enough")", R"({"a condition value": "long enough"})"},
       R"(Update [{"Collection":#a_table_name_on_the_heap},{"WhereEq":["other_column_name_here",{"a condition value":"long enough"}]}])"
       R"( SET column_name_on_the_heap="an assignment value long enough")"},
      {"INSERT ($1)-[:an_edge_type_long_enough {property_name_long: $2}]->($3)",
       {R"("source/slug long enough for heap")", R"("a property value on the heap")",
        R"("target/slug long enough for heap")"},
       R"(InsertEdges (source/slug long enough for heap)-[an_edge_type_long_enough {"property_name_long":"a property value on the heap"}]->(target/slug long enough for heap))"},
      {"DELETE ($1)-[:an_edge_type_long_enough]->($2)",
       {R"("source/slug long enough for heap")", R"("target/slug long enough for heap")"},
       "DeleteEdges (source/slug long enough for heap)-[an_edge_type_long_enough]->(target/slug long enough for heap)"},
      {"ALTER TABLE a_table_name_on_the_heap ADD a_column_name_on_the_heap TEXT DEFAULT UUIDV5($1, $2)",
       {R"("namespace text long enough")", R"("name text long enough for heap")"},
       "AlterTable a_table_name_on_the_heap {\"op\":\"add_column\",\"def\":" +
           col("a_column_name_on_the_heap", "Text", false, false, false, false,
               R"(["namespace text long enough","name text long enough for heap"])") +
           "}"},
  };
  for (const Owned& c : cases) {
    // Lives outside the inner scope, so it is read only after the text and parameters it came from
    // are gone.
    std::optional<CompiledMutation> kept;
    {
      // The statement text lives in its own heap allocation, freed at the end of the inner block.
      auto text = std::make_unique<std::string>(c.sql);
      std::vector<Json> params;
      for (const std::string& p : c.params) params.push_back(J(p));
      auto held = std::make_unique<std::vector<Json>>(std::move(params));
      // The parser reads from the heap copies, so any string_view it kept would point into memory
      // that is overwritten and freed below.
      SqlResult<CompiledMutation> m = parse_mutation_inner(*text, *held);
      ASSERT_TRUE(m.ok()) << c.sql << ": " << m.error().message();
      // Moved out so that the compiled mutation's storage is independent of the SqlResult.
      kept.emplace(std::move(m).value());
      // Overwrite before freeing, so a view into either would show garbage
      // even without the sanitizer.
      std::fill(text->begin(), text->end(), '#');
      for (Json& j : *held) j = Json("overwritten");
    }
    // Printed only after the inner block, when both the text and the parameter list are destroyed.
    EXPECT_EQ(show(*kept), expand(c.expected)) << c.sql;
  }
}

// Compiled without row texts, a multi-row INSERT leaves each row's payload
// empty and keeps the same documents; a single row keeps its text.
TEST(MutationParse, InsertWithoutRowTexts) {
  // Compares the same statement compiled with the default row texts and with rows_text false.
  struct TextCase {
    const char* sql;
  };
  // One row or many: without rows_text no row carries its text.
  const std::vector<TextCase> cases = {
      {"INSERT INTO t (_key, a) VALUES ('x', 1), ('y', '[2]')"},
      {"INSERT INTO t (_key, a) VALUES ('x', 1)"},
  };
  for (const TextCase& c : cases) {
    SqlResult<CompiledMutation> with = parse_mutation_inner(c.sql, {});
    SqlResult<CompiledMutation> without = parse_mutation_inner(c.sql, {}, /*rows_text=*/false);
    ASSERT_TRUE(with.ok() && without.ok()) << c.sql;
    std::vector<const CompiledRow*> a, b;
    // Collects row pointers from either form of INSERT. The pointers stay valid only while the two
    // results live, which they do to the end of the loop body.
    auto rows_of = [](const CompiledMutation& m, std::vector<const CompiledRow*>& out) {
      if (auto* one = std::get_if<CompiledMutation::InsertRow>(&m.v)) out.push_back(&one->row);
      if (auto* many = std::get_if<CompiledMutation::InsertRows>(&m.v)) {
        for (const CompiledRow& r : many->rows) out.push_back(&r);
      }
    };
    rows_of(*with, a);
    rows_of(*without, b);
    ASSERT_EQ(a.size(), b.size()) << c.sql;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i]->slug, b[i]->slug);
      EXPECT_EQ(a[i]->doc, b[i]->doc);
      // With row texts, each payload is the dump of its document.
      EXPECT_EQ(a[i]->payload, a[i]->doc.dump());
      // Without them, the payload is empty even for a single row, while the slug and the document
      // are unchanged.
      EXPECT_EQ(b[i]->payload, "") << c.sql;
    }
  }
}
