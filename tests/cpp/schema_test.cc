// Schema records and ALTER TABLE operations : exact
// written texts, accepted inputs, refused inputs with their messages, and the
// agreement of every reading route (text, bytes, std::istream, FILE*, and a
// byte source that hands out one or a few bytes at a time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "schema/alter_op.h"
#include "schema/record_reader.h"
#include "schema/schema.h"
#include "util/json.h"

using namespace tolvane;

namespace {

// Hands out at most `chunk` bytes per read, to move every token across the
// edges of the reader's window.
class ChunkSource : public ByteSource {
 public:
  // Holds only a view, so the text must outlive the source. Each read gives min(cap, chunk_, bytes
  // left): a 10-byte text with chunk 3 yields 3, 3, 3, 1 and then 0.
  ChunkSource(std::string_view t, size_t chunk) : t_(t), chunk_(chunk) {}
  Result<size_t> read(char* buf, size_t cap) override {
    // pos_ never passes t_.size(), so the subtraction cannot wrap; at the end n is 0 and memcpy
    // copies nothing.
    size_t n = std::min({cap, chunk_, t_.size() - pos_});
    std::memcpy(buf, t_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view t_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The first read hands out the text, cut to cap, and every later read returns an Io error, so a
// reader that needs more input meets the failure partway through a record.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string_view t) : t_(t) {}
  Result<size_t> read(char* buf, size_t cap) override {
    // done_ flips after the first read, so the error comes on the second call and on each one
    // after.
    if (done_) return Error::io("disk on fire");
    done_ = true;
    size_t n = std::min(cap, t_.size());
    std::memcpy(buf, t_.data(), n);
    return n;
  }

 private:
  std::string_view t_;
  bool done_ = false;
};

// One canon overload per record kind turns a read result into its written text, so show can stay a
// single template.
std::string canon(const TableSchema& v) { return v.to_json(); }
std::string canon(const FieldDef& v) { return v.to_json(); }
std::string canon(const IndexHint& v) { return v.to_json(); }
std::string canon(const AlterTableOp& v) { return v.to_json(); }
// FieldType is an enum with no to_json, so its text comes from serialize_field_type appending to
// an empty string.
std::string canon(FieldType t) {
  std::string out;
  serialize_field_type(t, out);
  return out;
}

template <class T>
std::string show(const Result<T>& r) {
  // Success gives "ok " and the written form; a Json-kind error gives "err " and the message. Any
  // other kind is labelled "other-kind ", so an I/O error can never equal an expected "err"
  // string.
  if (r.ok()) return "ok " + canon(*r);
  return (r.error().kind == ErrorKind::Json ? "err " : "other-kind ") + r.error().text;
}

// Names which record type a case reads; read_routes switches on it and rec_name labels failure
// output with it.
enum class Rec { Schema, Def, Hint, Type, Alter };

const char* rec_name(Rec k) {
  switch (k) {
    case Rec::Schema: return "TableSchema";
    case Rec::Def: return "FieldDef";
    case Rec::Hint: return "IndexHint";
    case Rec::Type: return "FieldType";
    case Rec::Alter: return "AlterTableOp";
  }
  // Reached only if k holds a value outside the enum, since each case returns.
  return "";
}

struct Routes {
  // Each member holds the show() string of one reading route for the same input.
  std::string text, bytes, istream, file, one_byte, three_bytes;
};

template <class T, class Text, class Bytes, class Stream, class File, class Fn>
Routes run_routes(std::string_view in, Text text, Bytes bytes, Stream stream, File file, Fn fn) {
  Routes out;
  out.text = show(text(in));
  // The bytes route gets a separate vector, not a view of the text.
  std::vector<uint8_t> b(in.begin(), in.end());
  out.bytes = show(bytes(std::span<const uint8_t>(b)));
  std::istringstream is{std::string(in)};
  out.istream = show(stream(is));
  // The FILE* route writes the input to a temporary file; rewind is needed because fwrite leaves
  // the position at the end, where a read would find nothing.
  std::FILE* f = std::tmpfile();
  std::fwrite(in.data(), 1, in.size(), f);
  std::rewind(f);
  out.file = show(file(f));
  std::fclose(f);
  // The last two routes skip the type's own deserialize overloads and drive fn through
  // read_source, one byte and three bytes per read, so tokens and escapes are split across reads.
  ChunkSource one(in, 1);
  out.one_byte = show(read_source<T>(one, fn));
  ChunkSource three(in, 3);
  out.three_bytes = show(read_source<T>(three, fn));
  return out;
}

Routes read_routes(Rec k, std::string_view in) {
  // Every case wires the five entry points of one record type: the four deserialize overloads and
  // the read function that takes a RecordReader.
  switch (k) {
    case Rec::Schema:
      return run_routes<TableSchema>(
          in, [](std::string_view t) { return TableSchema::deserialize(t); },
          [](std::span<const uint8_t> b) { return TableSchema::deserialize(b); },
          [](std::istream& s) { return TableSchema::deserialize(s); },
          [](std::FILE* f) { return TableSchema::deserialize(f); },
          [](RecordReader& r) { return TableSchema::read(r); });
    case Rec::Def:
      return run_routes<FieldDef>(
          in, [](std::string_view t) { return FieldDef::deserialize(t); },
          [](std::span<const uint8_t> b) { return FieldDef::deserialize(b); },
          [](std::istream& s) { return FieldDef::deserialize(s); },
          [](std::FILE* f) { return FieldDef::deserialize(f); },
          [](RecordReader& r) { return FieldDef::read(r); });
    case Rec::Hint:
      return run_routes<IndexHint>(
          in, [](std::string_view t) { return IndexHint::deserialize(t); },
          [](std::span<const uint8_t> b) { return IndexHint::deserialize(b); },
          [](std::istream& s) { return IndexHint::deserialize(s); },
          [](std::FILE* f) { return IndexHint::deserialize(f); },
          [](RecordReader& r) { return IndexHint::read(r); });
    case Rec::Type:
      // FieldType uses free functions in place of members, in the same route shapes.
      return run_routes<FieldType>(
          in, [](std::string_view t) { return deserialize_field_type(t); },
          [](std::span<const uint8_t> b) { return deserialize_field_type(b); },
          [](std::istream& s) { return deserialize_field_type(s); },
          [](std::FILE* f) { return deserialize_field_type(f); },
          [](RecordReader& r) { return read_field_type(r); });
    case Rec::Alter:
      return run_routes<AlterTableOp>(
          in, [](std::string_view t) { return AlterTableOp::deserialize(t); },
          [](std::span<const uint8_t> b) { return AlterTableOp::deserialize(b); },
          [](std::istream& s) { return AlterTableOp::deserialize(s); },
          [](std::FILE* f) { return AlterTableOp::deserialize(f); },
          [](RecordReader& r) { return AlterTableOp::read(r); });
  }
  // Not reached for any listed Rec value; the empty Routes would leave read_all comparing empty
  // strings.
  return {};
}

// Reads `in` by every route, expects them to agree, and returns the outcome:
// "ok <written form of the record read>" or "err <message>".
std::string read_all(Rec k, std::string_view in) {
  // The text route is the reference; EXPECT rather than ASSERT lets every disagreeing route be
  // reported for one input before the caller checks the outcome.
  Routes r = read_routes(k, in);
  EXPECT_EQ(r.bytes, r.text) << rec_name(k) << " bytes route: " << in;
  EXPECT_EQ(r.istream, r.text) << rec_name(k) << " istream route: " << in;
  EXPECT_EQ(r.file, r.text) << rec_name(k) << " FILE* route: " << in;
  EXPECT_EQ(r.one_byte, r.text) << rec_name(k) << " one-byte route: " << in;
  EXPECT_EQ(r.three_bytes, r.text) << rec_name(k) << " three-byte route: " << in;
  return r.text;
}

FieldDef col(std::string name, FieldType ty) {
  // Sets only name and type; the written forms below show every other member at its default: the
  // four flags false and default_uuid5 null.
  FieldDef d;
  d.name = std::move(name);
  d.ty = ty;
  return d;
}

// The schema CREATE TABLE users (name TEXT, created_at TIMESTAMPTZ) makes.
TableSchema users_schema() {
  // Field order matters: the written form lists fields in vector order, and DefaultIndexHint
  // relies on fields[1] being name.
  TableSchema s;
  s.collection = "users";
  // The _key column is the primary key with a v4 UUID default; created_at carries both the
  // Timestamptz type and the is_timestamptz flag.
  FieldDef key = col("_key", FieldType::Text);
  key.is_primary_key = true;
  key.default_uuid4 = true;
  FieldDef created_at = col("created_at", FieldType::Timestamptz);
  created_at.is_timestamptz = true;
  created_at.default_now = true;
  // The two integer columns after name also take the current time as default.
  FieldDef cu = col("_created_unix", FieldType::Integer);
  cu.default_now = true;
  FieldDef uu = col("_updated_unix", FieldType::Integer);
  uu.default_now = true;
  s.fields = {key, col("name", FieldType::Text), created_at, cu, uu};
  return s;
}

// The written form of a default IndexHint: the five required lists appear even when empty, while
// vector, search, build_versions and gist are left out when empty.
constexpr const char* kDefaultHint =
    R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})";

}  // namespace

// ------------------------------------------------------------------ names

TEST(SchemaNames, FieldTypesAndIndexMethods) {
  const char* names[] = {"Text", "Integer", "Real", "Timestamptz", "Geo", "Vector", "Json"};
  const char* words[] = {"TEXT", "INTEGER", "REAL", "TIMESTAMPTZ", "GEO", "VECTOR", "JSON"};
  for (size_t i = 0; i < 7; ++i) {
    // kAllFieldTypes lists types in enum order, so entry i has underlying value i and lines up
    // with names[i] and words[i].
    FieldType t = kAllFieldTypes[i];
    EXPECT_EQ(size_t(t), i);
    EXPECT_EQ(field_type_name(t), names[i]);
    EXPECT_EQ(field_type_sql_word(t), words[i]);
    EXPECT_EQ(field_type_from_name(names[i]), t);
  }
  // Only the exact-case name is accepted, so neither the lower-case form nor the SQL word reads
  // back as a type.
  EXPECT_FALSE(field_type_from_name("text").has_value());
  EXPECT_FALSE(field_type_from_name("TEXT").has_value());

  const char* texts[] = {"btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"};
  // Method texts are lower case; upper case, an unlisted method and the empty text are all
  // refused.
  for (size_t i = 0; i < 8; ++i) {
    IndexMethod m = kAllIndexMethods[i];
    EXPECT_EQ(size_t(m), i);
    EXPECT_EQ(index_method_text(m), texts[i]);
    EXPECT_EQ(index_method_from_text(texts[i]), m);
  }
  EXPECT_FALSE(index_method_from_text("BTREE").has_value());
  EXPECT_FALSE(index_method_from_text("ivfflat").has_value());
  EXPECT_FALSE(index_method_from_text("").has_value());
}

TEST(SchemaRecords, DefaultIndexHint) {
  IndexHint h;
  // hash starts with _key, and every other list and the build_versions map start empty.
  EXPECT_EQ(h.hash, std::vector<std::string>{"_key"});
  EXPECT_TRUE(h.range.empty() && h.fulltext.empty() && h.bm25.empty() && h.spatial.empty() &&
              h.vector.empty() && h.search.empty() && h.build_versions.empty());
  EXPECT_EQ(h.to_json(), kDefaultHint);
  // Pins the exact byte count, 65, so no stray space or extra member can slip into the written
  // form.
  EXPECT_EQ(h.to_json().size(), 65u);
  // Copies are deep.
  TableSchema a = users_schema();
  // Changing a field name and an index list in the copy leaves the original as built, so no vector
  // is shared between them.
  TableSchema b = a;
  b.fields[1].name = "other";
  b.indexes.range.push_back("age");
  EXPECT_EQ(a.fields[1].name, "name");
  EXPECT_TRUE(a.indexes.range.empty());
}

// ------------------------------------------------------------------ written forms

TEST(SchemaJson, WrittenFormsReadBackEqual) {
  IndexHint search_only;
  // Only search is set, so search is the only optional member written.
  search_only.search = {{"title", "body"}};

  IndexHint full;
  full.hash = {"_key", "email"};
  full.range = {"age"};
  full.fulltext = {"body"};
  full.bm25 = {"body"};
  full.spatial = {"loc"};
  full.vector = {"emb"};
  full.search = {{"title", "body"}, {"x"}};
  // Inserted out of order, the build_versions entries are written sorted by key, and 4294967295 is
  // the largest value the u32 member accepts.
  full.build_versions = {{"gin:body", 2}, {"btree:age", 1}, {"bm25:body", 1}, {"z", 4294967295u}};
  // gist is written after build_versions, last of all members.
  full.gist = {"title"};

  // An empty fields list is still written, as [].
  TableSchema bare;  // what CREATE INDEX makes for a collection without a schema
  bare.collection = "docs";
  bare.indexes.range.push_back("age");

  FieldDef odd = col("we\"ird\\ /é😀\b\t\n\f\r\x01\x1f\x7f", FieldType::Json);
  // default_uuid5 is written as a two-element array, namespace first, with the same escaping.
  odd.default_uuid5 = std::make_pair(std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                                     std::string("a\"b"));

  struct Case {
    Rec k;
    std::string want;
  };
  // Each entry pairs the expected text with what the writer produced, so the writer is checked
  // first and the expected text is then read back.
  std::vector<std::pair<Case, std::string>> cases;  // (kind + text, writer output)
  // want is the expected written form; written is the writer's actual output.
  auto add = [&](Rec k, std::string written, std::string want) {
    cases.push_back({{k, std::move(want)}, std::move(written)});
  };

  add(Rec::Hint, IndexHint{}.to_json(), kDefaultHint);
  add(Rec::Hint, search_only.to_json(),
      R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"search":[["title","body"]]})");
  add(Rec::Hint, full.to_json(),
      R"({"hash":["_key","email"],"range":["age"],"fulltext":["body"],"bm25":["body"],"spatial":["loc"],)"
      R"("vector":["emb"],"search":[["title","body"],["x"]],)"
      R"("build_versions":{"bm25:body":1,"btree:age":1,"gin:body":2,"z":4294967295},)"
      R"("gist":["title"]})");
  add(Rec::Schema, bare.to_json(),
      R"({"collection":"docs","fields":[],"indexes":{"hash":["_key"],"range":["age"],"fulltext":[],"bm25":[],"spatial":[]}})");
  add(Rec::Schema, users_schema().to_json(),
      R"({"collection":"users","fields":[)"
      R"({"name":"_key","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid5":null},)"
      R"({"name":"name","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null},)"
      R"({"name":"created_at","ty":"Timestamptz","is_primary_key":false,"is_timestamptz":true,"default_now":true,"default_uuid4":false,"default_uuid5":null},)"
      R"({"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null},)"
      R"({"name":"_updated_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null}],)"
      R"("indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})");
  add(Rec::Def, odd.to_json(),
      "{\"name\":\"we\\\"ird\\\\ /é😀\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\",\"ty\":\"Json\","
      "\"is_primary_key\":false,\"is_timestamptz\":false,\"default_now\":false,\"default_uuid4\":false,"
      "\"default_uuid5\":[\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"a\\\"b\"]}");
  // Each type alone is written as its quoted name, and again as the type of an otherwise default
  // FieldDef.
  for (FieldType t : kAllFieldTypes) {
    add(Rec::Type, canon(t), "\"" + std::string(field_type_name(t)) + "\"");
    add(Rec::Def, col("c", t).to_json(),
        R"({"name":"c","ty":")" + std::string(field_type_name(t)) +
            R"(","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null})");
  }
  // Each ALTER TABLE operation, AddColumn with a whole column definition.
  add(Rec::Alter, AlterTableOp{AlterTableOp::DropColumn{"nickname", true}}.to_json(),
      R"({"op":"drop_column","name":"nickname","if_exists":true})");
  add(Rec::Alter, AlterTableOp{AlterTableOp::DropColumn{"nickname", false}}.to_json(),
      R"({"op":"drop_column","name":"nickname","if_exists":false})");
  add(Rec::Alter, AlterTableOp{AlterTableOp::RenameColumn{"title", "headline"}}.to_json(),
      R"({"op":"rename_column","old_name":"title","new_name":"headline"})");
  add(Rec::Alter, AlterTableOp{AlterTableOp::RenameTable{"people"}}.to_json(),
      R"({"op":"rename_table","new_name":"people"})");
  add(Rec::Alter, AlterTableOp{AlterTableOp::AlterColumnType{"age", FieldType::Real}}.to_json(),
      R"({"op":"alter_column_type","name":"age","ty":"Real"})");
  FieldDef added = col("score", FieldType::Real);
  // A non-default flag in the nested column shows the whole FieldDef travels inside def.
  added.is_primary_key = true;
  add(Rec::Alter, AlterTableOp{AlterTableOp::AddColumn{added}}.to_json(),
      R"({"op":"add_column","def":{"name":"score","ty":"Real","is_primary_key":true,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null}})");

  // The texts are fixed points: writer output equals want, and reading want by every route then
  // writing it again yields want.
  for (const auto& [c, written] : cases) {
    EXPECT_EQ(written, c.want) << rec_name(c.k);
    // Read back (by every route) and written again: the same text.
    EXPECT_EQ(read_all(c.k, c.want), "ok " + c.want) << rec_name(c.k);
  }

  // Equality of the records themselves, not only of their texts.
  EXPECT_TRUE(*IndexHint::deserialize(full.to_json()) == full);
  EXPECT_TRUE(*IndexHint::deserialize(search_only.to_json()) == search_only);
  EXPECT_TRUE(*TableSchema::deserialize(bare.to_json()) == bare);
  EXPECT_TRUE(*TableSchema::deserialize(users_schema().to_json()) == users_schema());
  EXPECT_TRUE(*FieldDef::deserialize(odd.to_json()) == odd);
  AlterTableOp add_op{AlterTableOp::AddColumn{added}};
  EXPECT_TRUE(*AlterTableOp::deserialize(add_op.to_json()) == add_op);
  // tag() gives the same op name that heads the written form.
  EXPECT_EQ(add_op.tag(), "add_column");
}

// ------------------------------------------------------------------ accepted inputs

TEST(SchemaJson, AcceptedInputs) {
  // def_c is the full written form of a Text column c with every default; the cases below read
  // looser inputs into it.
  const std::string def_c =
      R"({"name":"c","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null})";
  const std::string def_c_real =
      R"({"name":"c","ty":"Real","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null})";
  // Every member set away from its default, including a default_uuid5 pair.
  const std::string def_full =
      R"({"name":"id","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":true,"default_uuid4":true,"default_uuid5":["ns","n"]})";
  // The default hint plus a non-empty vector list, written right after spatial.
  const std::string hint_v =
      R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":["v"]})";
  // in is the input text; want is the written form of what it reads to. Reading fills absent or
  // null optional members with defaults, skips unknown members of any shape, turns object-form
  // types such as {"Text":null} into the plain name, and turns array forms into the object form.
  struct Case {
    Rec k;
    std::string in;
    std::string want;  // written form of the record read
  } cases[] = {
      // FieldDef: optional members absent or null; members in any order; unknown ones skipped.
      {Rec::Def, R"({"name":"c","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false})", def_c},
      {Rec::Def, R"({"default_uuid5":null,"default_uuid4":null,"default_now":false,"is_timestamptz":false,"is_primary_key":false,"ty":"Text","name":"c"})", def_c},
      {Rec::Def, R"({"name":"c","x":{"a":[1,{"b":null}]},"ty":{"Text":null},"y":[[]],"is_primary_key":false,"Name":5,"is_timestamptz":false,"default_now":false})", def_c},
      {Rec::Def, " \n\t{ \"name\" : \"c\" ,\r\n \"ty\" : { \"Text\" : null } , \"is_primary_key\":false,\"is_timestamptz\":false,\"default_now\":false } \n", def_c},
      // FieldDef as an array of 5, 6 or 7 values; null for the optional ones.
      {Rec::Def, R"(["c","Text",false,false,false])", def_c},
      {Rec::Def, R"(["c","Text",false,false,false,false])", def_c},
      {Rec::Def, R"(["c","Text",false,false,false,null,null])", def_c},
      {Rec::Def, R"(["id","Text",true,false,true,true,["ns","n"]])", def_full},
      {Rec::Def, R"(["c",{"Real":null},false,false,false])", def_c_real},
      // Escapes are decoded.
      {Rec::Def, R"({"name":"\u00e9\ud83d\ude00\/\"","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false})",
       R"({"name":"é😀/\"","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null})"},
      // FieldType forms.
      {Rec::Type, R"("Geo")", R"("Geo")"},
      {Rec::Type, R"({"Vector":null})", R"("Vector")"},
      {Rec::Type, " { \"Json\" :\nnull } ", R"("Json")"},
      // IndexHint: optional members absent or null; arrays of 5 to 8 values.
      {Rec::Hint, R"({"spatial":[],"bm25":[],"fulltext":[],"range":[],"hash":["_key"]})", kDefaultHint},
      {Rec::Hint, R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":null,"search":null,"build_versions":null})", kDefaultHint},
      {Rec::Hint, R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":[],"search":[],"build_versions":{}})", kDefaultHint},
      // gist declarations: their own list; a record without it (written
      // before gin and gist were kept apart) reads with an empty one.
      {Rec::Hint, R"({"hash":["_key"],"range":[],"fulltext":["b"],"bm25":[],"spatial":[],"gist":null})",
       R"({"hash":["_key"],"range":[],"fulltext":["b"],"bm25":[],"spatial":[]})"},
      {Rec::Hint, R"({"gist":["a"],"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})",
       R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"gist":["a"]})"},
      {Rec::Hint, R"([["_key"],[],[],[],[],[],[],{},["a"]])",
       R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"gist":["a"]})"},
      {Rec::Hint, R"([["_key"],[],[],[],[]])", kDefaultHint},
      {Rec::Hint, R"([["_key"],[],[],[],[],["v"]])", hint_v},
      {Rec::Hint, R"([["_key"],[],[],[],[],["v"],null])", hint_v},
      {Rec::Hint, R"([["_key"],[],[],[],[],["v"],[],{}])", hint_v},
      // Lists keep order and duplicates; a repeated build_versions key keeps the later value.
      {Rec::Hint, R"({"hash":["b","a","b"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"search":[["y","x"],["y","x"]],"build_versions":{"gin:a":7,"btree:a":0,"gin:a":2}})",
       R"({"hash":["b","a","b"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"search":[["y","x"],["y","x"]],"build_versions":{"btree:a":0,"gin:a":2}})"},
      // TableSchema: members in any order, array form, nested array forms.
      {Rec::Schema, R"({"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]},"fields":[],"extra":{"fields":1},"collection":"t"})",
       std::string(R"({"collection":"t","fields":[],"indexes":)") + kDefaultHint + "}"},
      {Rec::Schema, R"(["t",[["c","Text",false,false,false]],[["_key"],[],[],[],[]]])",
       std::string(R"({"collection":"t","fields":[)") + def_c + R"(],"indexes":)" + kDefaultHint + "}"},
      // AlterTableOp: "op" anywhere, unknown members and other variants' fields skipped.
      {Rec::Alter, R"({"name":"nick","op":"drop_column","if_exists":true})", R"({"op":"drop_column","name":"nick","if_exists":true})"},
      {Rec::Alter, R"({"if_exists":false,"name":"nick","op":"drop_column"})", R"({"op":"drop_column","name":"nick","if_exists":false})"},
      {Rec::Alter, R"({"op":"rename_table","new_name":"p","name":5,"ty":[1],"def":{},"x":null})", R"({"op":"rename_table","new_name":"p"})"},
      {Rec::Alter, R"({"new_name":"b","zz":{"op":1},"old_name":"a","op":"rename_column"})", R"({"op":"rename_column","old_name":"a","new_name":"b"})"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":"Real"})", R"({"op":"alter_column_type","name":"age","ty":"Real"})"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":{"Real":null}})", R"({"op":"alter_column_type","name":"age","ty":"Real"})"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":{"Real":{}}})", R"({"op":"alter_column_type","name":"age","ty":"Real"})"},
      {Rec::Alter, R"({"ty":{ "Real" : { } },"op":"alter_column_type","name":"age"})", R"({"op":"alter_column_type","name":"age","ty":"Real"})"},
      {Rec::Alter, R"({"op":"add_column","def":{"name":"c","ty":"Real","is_primary_key":false,"is_timestamptz":false,"default_now":false}})",
       R"({"op":"add_column","def":)" + def_c_real + "}"},
      {Rec::Alter, R"({"def":{"name":"c","ty":{"Real":{}},"is_primary_key":false,"is_timestamptz":false,"default_now":false},"op":"add_column"})",
       R"({"op":"add_column","def":)" + def_c_real + "}"},
      {Rec::Alter, R"(["add_column",["c","Real",false,false,false]])", R"({"op":"add_column","def":)" + def_c_real + "}"},
      {Rec::Alter, R"(["drop_column","nick",true])", R"({"op":"drop_column","name":"nick","if_exists":true})"},
      {Rec::Alter, R"(["rename_column","a","b"])", R"({"op":"rename_column","old_name":"a","new_name":"b"})"},
      {Rec::Alter, R"(["rename_table","p"])", R"({"op":"rename_table","new_name":"p"})"},
      {Rec::Alter, R"(["alter_column_type","age",{"Json":null}])", R"({"op":"alter_column_type","name":"age","ty":"Json"})"},
  };
  for (const auto& c : cases) {
    // Every route must give ok with the same written text.
    EXPECT_EQ(read_all(c.k, c.in), "ok " + c.want) << rec_name(c.k) << ": " << c.in;
  }
}

// ------------------------------------------------------------------ refused inputs

TEST(SchemaJson, RefusedInputs) {
  // Many cases reuse hint and flags so that each varies a single member.
  const std::string hint = kDefaultHint;
  const std::string flags = R"("is_primary_key":false,"is_timestamptz":false,"default_now":false)";
  struct Case {
    Rec k;
    std::string in;
    std::string msg;
  } cases[] = {
      // Messages fixed by the schema format.
      {Rec::Schema, R"({"collection":"t","fields":[],"fields":[],"indexes":)" + hint + "}",
       "duplicate field `fields` at line 1 column 38"},
      {Rec::Def, R"({"name":"c","ty":"Text","is_primary_key":false,"is_timestamptz":false})",
       "missing field `default_now` at line 1 column 70"},
      {Rec::Def, R"(["c","Text",false,false])",
       "invalid length 4, expected struct FieldDef with 7 elements at line 1 column 24"},
      {Rec::Def, R"([])", "invalid length 0, expected struct FieldDef with 7 elements at line 1 column 2"},
      {Rec::Schema, R"(["t",[]])", "invalid length 2, expected struct TableSchema with 3 elements at line 1 column 8"},
      {Rec::Hint, R"([[],[],[],[]])", "invalid length 4, expected struct IndexHint with 9 elements at line 1 column 13"},
      {Rec::Def, R"({"name":"c","ty":"text",)" + flags + "}",
       "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json` at line 1 column 23"},
      {Rec::Type, R"("integer")",
       "unknown variant `integer`, expected one of `Text`, `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json` at line 1 column 9"},
      {Rec::Type, R"({"TEXT":null})",
       "unknown variant `TEXT`, expected one of `Text`, `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json` at line 1 column 7"},
      {Rec::Type, "5", "expected value at line 1 column 1"},
      {Rec::Type, "  null", "expected value at line 1 column 3"},
      {Rec::Type, "[\"Text\"]", "expected value at line 1 column 1"},
      {Rec::Def, R"({"name":"c","ty":true,)" + flags + "}", "expected value at line 1 column 18"},
      {Rec::Def, R"({"name":"c","ty":null,)" + flags + "}", "expected value at line 1 column 18"},
      {Rec::Def, R"({"name":"c","default_uuid5":["a"],"ty":"Text",)" + flags + "}",
       "invalid length 1, expected a tuple of size 2 at line 1 column 33"},
      {Rec::Def, R"({"name":"c","default_uuid5":["a","b","c"],"ty":"Text",)" + flags + "}",
       "invalid length 3, expected a tuple of size 2 at line 1 column 41"},
      {Rec::Def, R"({"name":"c","default_uuid5":"a,b","ty":"Text",)" + flags + "}",
       "invalid type: string \"a,b\", expected a tuple of size 2 at line 1 column 33"},
      {Rec::Def, R"({"name":"c","default_uuid5":{},"ty":"Text",)" + flags + "}",
       "invalid type: map, expected a tuple of size 2 at line 1 column 29"},
      {Rec::Def, R"({"name":"c","default_uuid5":[1,"b"],"ty":"Text",)" + flags + "}",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {Rec::Def, R"({"name":"c","ty":"Text","is_primary_key":"yes","is_timestamptz":false,"default_now":false})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 46"},
      {Rec::Def, R"({"name":"c","ty":"Text","is_primary_key":null,"is_timestamptz":false,"default_now":false})",
       "invalid type: null, expected a boolean at line 1 column 45"},
      {Rec::Def, R"({"name":"c","ty":"Text","is_primary_key":0,"is_timestamptz":false,"default_now":false})",
       "invalid type: integer `0`, expected a boolean at line 1 column 42"},
      {Rec::Def, R"({"name":5,"ty":"Text",)" + flags + "}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {Rec::Def, R"({"name":-1.5e-7,"ty":"Text",)" + flags + "}",
       "invalid type: floating point `-1.5e-7`, expected a string at line 1 column 15"},
      {Rec::Def, R"({"name":-3,"ty":"Text",)" + flags + "}", "invalid type: integer `-3`, expected a string at line 1 column 10"},
      {Rec::Def, R"({"name":null,"ty":"Text",)" + flags + "}", "invalid type: null, expected a string at line 1 column 12"},
      {Rec::Schema, R"({"collection":[],"fields":[],"indexes":)" + hint + "}",
       "invalid type: sequence, expected a string at line 1 column 15"},
      {Rec::Schema, R"({"collection":"t","fields":{},"indexes":)" + hint + "}",
       "invalid type: map, expected a sequence at line 1 column 28"},
      {Rec::Schema, R"({"collection":"t","fields":[1],"indexes":)" + hint + "}",
       "invalid type: integer `1`, expected struct FieldDef at line 1 column 29"},
      {Rec::Schema, R"({"collection":"t","fields":[],"indexes":"x"})",
       "invalid type: string \"x\", expected struct IndexHint at line 1 column 43"},
      {Rec::Schema, R"({"collection":"t","fields":[]})", "missing field `indexes` at line 1 column 30"},
      {Rec::Schema, R"({"Collection":"t","fields":[],"indexes":)" + hint + "}",
       "missing field `collection` at line 1 column 106"},
      {Rec::Schema, "null", "invalid type: null, expected struct TableSchema at line 1 column 4"},
      {Rec::Schema, "\"a\\\"b\\n\\u0001\\u0080é\"",
       "invalid type: string \"a\\\"b\\n\\u{1}\\u{80}é\", expected struct TableSchema at line 1 column 22"},
      {Rec::Schema, "true", "invalid type: boolean `true`, expected struct TableSchema at line 1 column 4"},
      {Rec::Schema, "12", "invalid type: integer `12`, expected struct TableSchema at line 1 column 2"},
      {Rec::Schema, "1e20", "invalid type: floating point `1e20`, expected struct TableSchema at line 1 column 4"},
      {Rec::Schema, "2.50", "invalid type: floating point `2.5`, expected struct TableSchema at line 1 column 4"},
      {Rec::Schema, "100E-2", "invalid type: floating point `1.0`, expected struct TableSchema at line 1 column 6"},
      {Rec::Schema, "", "EOF while parsing a value at line 1 column 0"},
      {Rec::Schema, " \n ", "EOF while parsing a value at line 2 column 1"},
      {Rec::Schema, R"(["t",[],[["_key"],[],[],[],[]],1])",
       "invalid length 4, expected struct TableSchema with 3 elements at line 1 column 33"},
      {Rec::Def, R"(["c","Text",false,false,false,false,null,3])",
       "invalid length 8, expected struct FieldDef with 7 elements at line 1 column 43"},
      // IndexHint members.
      {Rec::Hint, R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[]})", "missing field `spatial` at line 1 column 52"},
      {Rec::Hint, R"({"hash":null,"range":[],"fulltext":[],"bm25":[],"spatial":[]})",
       "invalid type: null, expected a sequence at line 1 column 12"},
      {Rec::Hint, R"({"hash":[1],"range":[],"fulltext":[],"bm25":[],"spatial":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":"v"})",
       "invalid type: string \"v\", expected a sequence at line 1 column 71"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"search":["a"]})",
       "invalid type: string \"a\", expected a sequence at line 1 column 72"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":[]})",
       "invalid type: sequence, expected a map at line 1 column 77"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"gin:a":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 87"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"gin:a":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 95"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"gin:a":2.0}})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 88"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"gin:a":"2"}})",
       "invalid type: string \"2\", expected u32 at line 1 column 88"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"gin:a":null}})",
       "invalid type: null, expected u32 at line 1 column 89"},
      {Rec::Hint, R"({"hash":[],"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]})",
       "duplicate field `hash` at line 1 column 17"},
      {Rec::Hint, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":null,"vector":[]})",
       "duplicate field `vector` at line 1 column 81"},
      // FieldType object forms outside ALTER TABLE: null only, exactly one member.
      {Rec::Type, R"({"Text":1})", "invalid type: integer `1`, expected null at line 1 column 9"},
      {Rec::Type, R"({"Text":{}})", "invalid type: map, expected null at line 1 column 9"},
      {Rec::Type, R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {Rec::Type, R"({"Text":null,"Real":null})", "invalid value: map, expected map with a single key at line 1 column 13"},
      // Trailing input and malformed text.
      {Rec::Type, R"("Text" "Real")", "trailing characters at line 1 column 8"},
      {Rec::Hint, hint + " x", "trailing characters at line 1 column 67"},
      {Rec::Schema, R"({"collection":"t","fields":[],"indexes":)" + hint + "}}",
       "trailing characters at line 1 column 107"},
      {Rec::Schema, R"({"collection":"t","fields":[],"indexes":)" + hint,
       "EOF while parsing an object at line 1 column 105"},
      {Rec::Schema, R"({"collection":"t",})", "trailing comma at line 1 column 19"},
      {Rec::Schema, R"({"collection" "t"})", "expected `:` at line 1 column 15"},
      {Rec::Schema, R"({"collection":"t" "fields":[]})", "expected `,` or `}` at line 1 column 19"},
      {Rec::Schema, R"({collection:"t"})", "key must be a string at line 1 column 2"},
      {Rec::Schema, R"({"collection":"t)", "EOF while parsing a string at line 1 column 16"},
      {Rec::Schema, R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {Rec::Schema, R"({"x":tru})", "expected ident at line 1 column 9"},
      {Rec::Schema, "{\"collection\":\"t\",\n\"fields\":[],\n  \"indexes\":5}",
       "invalid type: integer `5`, expected struct IndexHint at line 3 column 13"},
      {Rec::Schema, "{\"collection\":\"t\",\n\"fields\":[\n{\"name\":\"c\",\"ty\":\"Txt\"}],\n  \"indexes\":5}",
       "unknown variant `Txt`, expected one of `Text`, `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json` at line 3 column 22"},
      {Rec::Schema, "{\"collection\":\"t\",\n\"fields\":[]\n}",
       "missing field `indexes` at line 3 column 1"},

      // AlterTableOp: messages fixed by its format.
      {Rec::Alter, R"({"name":"x","if_exists":true})", "missing field `op` at line 1 column 29"},
      {Rec::Alter, R"({"op":"drop_column","name":"x","op":"drop_column","if_exists":true})",
       "duplicate field `op` at line 1 column 35"},
      {Rec::Alter, R"({"op":"Drop_Column","name":"x","if_exists":true})",
       "unknown variant `Drop_Column`, expected one of `add_column`, `drop_column`, `rename_column`, `rename_table`, `alter_column_type` at line 1 column 19"},
      {Rec::Alter, R"({"name":"x","op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 18"},
      {Rec::Alter, R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
      {Rec::Alter, R"({"op":"drop_column","name":"x"})", "missing field `if_exists` at line 1 column 31"},
      {Rec::Alter, R"({"op":"add_column"})", "missing field `def` at line 1 column 19"},
      {Rec::Alter, R"({"op":"rename_column","new_name":"b"})", "missing field `old_name` at line 1 column 37"},
      {Rec::Alter, R"({"op":"alter_column_type","ty":"Real"})", "missing field `name` at line 1 column 38"},
      {Rec::Alter, R"({"op":"drop_column","name":"x","name":"y","if_exists":true})",
       "duplicate field `name` at line 1 column 37"},
      {Rec::Alter, R"({"name":"x","name":"y","op":"drop_column","if_exists":true})",
       "duplicate field `name` at line 1 column 18"},
      {Rec::Alter, R"("drop_column")",
       "invalid type: string \"drop_column\", expected internally tagged enum AlterTableOp at line 1 column 13"},
      {Rec::Alter, "null", "invalid type: null, expected internally tagged enum AlterTableOp at line 1 column 4"},
      {Rec::Alter, "[]", "missing field `op` at line 1 column 2"},
      {Rec::Alter, R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {Rec::Alter, R"(["add_column"])",
       "invalid length 0, expected struct variant AlterTableOp::AddColumn with 1 element at line 1 column 14"},
      {Rec::Alter, R"(["drop_column","x"])",
       "invalid length 1, expected struct variant AlterTableOp::DropColumn with 2 elements at line 1 column 19"},
      {Rec::Alter, R"(["rename_column"])",
       "invalid length 0, expected struct variant AlterTableOp::RenameColumn with 2 elements at line 1 column 17"},
      {Rec::Alter, R"(["rename_table","a","b"])",
       "invalid length 2, expected struct variant AlterTableOp::RenameTable with 1 element at line 1 column 24"},
      {Rec::Alter, R"(["alter_column_type","age"])",
       "invalid length 1, expected struct variant AlterTableOp::AlterColumnType with 2 elements at line 1 column 27"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":5})",
       "invalid type: integer `5`, expected string or map at line 1 column 45"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":null})",
       "invalid type: null, expected string or map at line 1 column 48"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":{}})",
       "invalid value: map, expected map with a single key at line 1 column 46"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":{"Real":null,"Text":null}})",
       "invalid value: map, expected map with a single key at line 1 column 57"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":{"Real":{"a":1}}})",
       "invalid type: map, expected null or an empty map at line 1 column 53"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":{"Real":1}})",
       "invalid type: integer `1`, expected null or an empty map at line 1 column 53"},
      {Rec::Alter, R"({"op":"alter_column_type","name":"age","ty":"real"})",
       "unknown variant `real`, expected one of `Text`, `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json` at line 1 column 50"},
      {Rec::Alter, R"({"op":"drop_column","name":"x","if_exists":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 48"},
      {Rec::Alter, R"({"op":"rename_table","new_name":7})", "invalid type: integer `7`, expected a string at line 1 column 33"},
      {Rec::Alter, R"({"op":"add_column","def":{"name":"c","ty":5,)" + flags + "}}",
       "invalid type: integer `5`, expected string or map at line 1 column 43"},
      {Rec::Alter, R"({"op":"add_column","def":{"name":"c","ty":"Text","is_primary_key":false,"is_timestamptz":false}})",
       "missing field `default_now` at line 1 column 95"},
      {Rec::Alter, R"({"op":"add_column","def":"c"})",
       "invalid type: string \"c\", expected struct FieldDef at line 1 column 28"},
      // A field read after the tag keeps the position it has in the input.
      {Rec::Alter, "{\"ty\":\n  {\"Real\":3},\n\"name\":\"a\",\"op\":\"alter_column_type\"}",
       "invalid type: integer `3`, expected null or an empty map at line 2 column 11"},
      {Rec::Alter, R"({"op":"rename_table","new_name":"p"} )" "\n" "x",
       "trailing characters at line 2 column 1"},
      {Rec::Alter, R"({"op":"rename_table","new_name":"p")", "EOF while parsing an object at line 1 column 35"},
  };
  // Every route, the one-byte and three-byte sources included, must produce the same message, so
  // position counting cannot depend on where reads break the input. Numbers in messages are
  // reprinted rather than copied: 2.50 shows as 2.5 and 100E-2 as 1.0.
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.k, c.in), "err " + c.msg) << rec_name(c.k) << ": " << c.in;
  }
}

// Malformed JSON inside a member that the reader skips gives Json::parse's own
// message at Json::parse's position.
TEST(SchemaJson, MalformedTextMatchesJsonParse) {
  // Each fragment is malformed JSON where it is placed, from bad numbers and escapes to broken
  // UTF-8 and unclosed containers; the last is 200 nested arrays, more than the 128 open
  // containers allowed.
  std::vector<std::string> bad = {
      "[1,]", "{\"a\" 1}", "\"abc", "\"a\\x\"", "tru", "nul", "01", "1.", "1.x", "1e", "1e+",
      "-", "-a", "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\u12\"", "\"\\u12g4\"",
      "[1 2]", "{\"a\":1,}", "{1:2}", "1e400", "-1e400", "\"\xff\"", "\"\xed\xa0\x80\"", "\"\xc3\"",
      "\"\xf0\x9f\x98\"", "\"a\tb\"", "\"a\nb\"", "[\n1,\n]", "{\"a\":\n\n  x}", "\"\\", "\"\\u",
      "[", "{", "{\"a\"", "{\"a\":", "[1", "{\"a\":1", "x", "]", "}", ",",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& b : bad) {
    for (std::string doc : {"{\"x\":" + b + ",\"collection\":5}", "[\"t\",[],{\"zz\":" + b + "}]",
                            "{\"collection\":\"t\",\n\"fields\":[],\"x\":" + b + "}"}) {
      // The expected message comes from Json::parse on the whole document; the ASSERT guards that
      // the fragment really is malformed there.
      auto j = Json::parse(doc);
      ASSERT_FALSE(j.ok()) << doc;
      // The reader must reject with that exact message and position; in the first document
      // collection is also 5, so the malformed skipped text, met first, is what gets reported.
      EXPECT_EQ(read_all(Rec::Schema, doc), "err " + j.error().text) << doc;
    }
  }
  // 127 nested arrays inside the object are within the limit of 128 open containers.
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  ASSERT_TRUE(Json::parse(deep).ok());
  EXPECT_EQ(read_all(Rec::Schema, deep), "err missing field `collection` at line 1 column 260");
}

// ------------------------------------------------------------------ the reader itself

TEST(RecordReader, MessageHelpers) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
  EXPECT_EQ(debug_quote(std::string("\0\x01\x1f\x7f", 4)), "\"\\0\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(debug_quote("\xc2\x80\xc2\x9f\xc2\xa0é😀'"), "\"\\u{80}\\u{9f}\xc2\xa0é😀'\"");
  // float_text never prints a bare integer: whole values keep .0, plain decimals cover 1e-5 up to
  // 1e15 in these cases, and exponent form, with no plus sign or .0, is used at 1e16 and above and
  // at 1.5e-7 and below; -0.0 keeps its sign.
  struct {
    double d;
    const char* t;
  } floats[] = {{1.0, "1.0"},         {1.5, "1.5"},       {-2.25, "-2.25"},  {100.0, "100.0"},
                {0.1, "0.1"},         {1e-5, "0.00001"},  {1.5e-7, "1.5e-7"}, {1e-7, "1e-7"},
                {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e20, "1.5e20"}, {123456.789, "123456.789"},
                {0.0, "0.0"},         {-0.0, "-0.0"},     {1e300, "1e300"},  {5e-324, "5e-324"}};
  for (const auto& f : floats) EXPECT_EQ(float_text(f.d), f.t) << f.d;
}

TEST(RecordReader, StreamErrorsAreIoErrors) {
  // The text breaks off inside an object, so the reader needs a second read, which FailingSource
  // fails.
  std::string text = "{\"collection\":\"t\",";
  FailingSource src(text);
  auto r = read_source<TableSchema>(src, [](RecordReader& rr) { return TableSchema::read(rr); });
  ASSERT_FALSE(r.ok());
  // The failure keeps its Io kind and the source's own message, not an EOF message from the JSON
  // scan.
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(r.error().text, "disk on fire");
}

// Other record readers embed these: a snapshot-like array of schemas read from
// one stream, each element through TableSchema::read.
TEST(RecordReader, EmbeddedInALargerRecord) {
  std::vector<TableSchema> want;
  // 300 schemas, each widened with 20 Vector columns of 30-letter names and its own build_versions
  // entry, make a text far longer than one read.
  for (int i = 0; i < 300; ++i) {
    TableSchema s = users_schema();
    s.collection = "t" + std::to_string(i);
    // A distinct key per schema shows each element reads its own map.
    s.indexes.build_versions["btree:f" + std::to_string(i)] = uint32_t(i);
    for (int j = 0; j < 20; ++j) s.fields.push_back(col(std::string(30, char('a' + j % 26)), FieldType::Vector));
    want.push_back(s);
  }
  std::string text = "{\"version\":3,\"schemas\":[";
  for (size_t i = 0; i < want.size(); ++i) {
    if (i) text += ",\n ";
    // serialize appends to text, so the schemas build up in place.
    want[i].serialize(text);
  }
  text += "]}";
  ASSERT_GT(text.size(), 3u * 64 * 1024);  // crosses the stream window many times
  // The same lambda serves every route: read_record calls back with each member's index into
  // kMembers as it is met; member 0 is read as a u64 and member 1 as a sequence whose elements
  // each go to TableSchema::read on the same reader.
  auto read_snapshot = [](RecordReader& r) {
    std::vector<TableSchema> out;
    static constexpr RecordMember kMembers[] = {{"version"}, {"schemas", false}};
    r.read_record(RecordShape{"struct Snapshot", kMembers}, [&](size_t i) {
      if (i == 0) {
        EXPECT_EQ(r.read_u64(), 3u);
      } else {
        r.read_seq("a sequence", [&] { out.push_back(TableSchema::read(r)); });
      }
    });
    return out;
  };
  // The istream, text and seven-byte routes must each give back all 300 schemas equal to want.
  std::istringstream is(text);
  auto a = read_stream<std::vector<TableSchema>>(is, read_snapshot);
  ASSERT_TRUE(a.ok()) << a.error().text;
  EXPECT_TRUE(*a == want);
  auto b = read_text<std::vector<TableSchema>>(text, read_snapshot);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(*b == want);
  ChunkSource seven(text, 7);
  auto c = read_source<std::vector<TableSchema>>(seven, read_snapshot);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(*c == want);

  // An error deep in the stream reports the line it is on.
  std::string broken = text;
  size_t at = broken.rfind("\"Vector\"");
  broken.replace(at, 8, "\"vector\"");
  std::istringstream bs(broken);
  auto e = read_stream<std::vector<TableSchema>>(bs, read_snapshot);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text.substr(0, 19), "unknown variant `ve");
  EXPECT_NE(e.error().text.find(" at line 300 column "), std::string::npos) << e.error().text;
  // The text route gives the identical message, column included.
  EXPECT_EQ(read_text<std::vector<TableSchema>>(broken, read_snapshot).error().text, e.error().text);
}

TEST(RecordReader, GenericValues) {
  auto r = read_text<Json>(R"( {"b":[1,-2,2.5,"x"],"a":{"n":null,"t":true,"f":false}} )",
                           [](RecordReader& rr) { return rr.read_value(); });
  ASSERT_TRUE(r.ok());
  // The dump lists a before b though the input had b first, and the integers and the fraction keep
  // their forms.
  EXPECT_EQ(r->dump(), R"({"a":{"f":false,"n":null,"t":true},"b":[1,-2,2.5,"x"]})");
  // The largest u64 and the smallest i64 read exactly, while one past INT64_MAX is refused at the
  // column of its last digit, 19.
  auto u = read_text<uint64_t>("18446744073709551615", [](RecordReader& rr) { return rr.read_u64(); });
  EXPECT_EQ(*u, UINT64_MAX);
  auto i = read_text<int64_t>("-9223372036854775808", [](RecordReader& rr) { return rr.read_i64(); });
  EXPECT_EQ(*i, INT64_MIN);
  auto big = read_text<int64_t>("9223372036854775808", [](RecordReader& rr) { return rr.read_i64(); });
  EXPECT_EQ(big.error().text, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // read_f64 takes an integer text as a double.
  auto f = read_text<double>("7", [](RecordReader& rr) { return rr.read_f64(); });
  EXPECT_EQ(*f, 7.0);
}

// The reader and Json::parse scan with the same code: the same values and the
// same errors for every route, including one that hands out a byte at a time.
TEST(RecordReader, ValuesAndErrorsMatchJsonParse) {
  // Edge cases for numbers (overflowing, underflowing, huge exponents, leading zeros, bare signs),
  // for strings (surrogate escapes, broken UTF-8, raw control bytes, long plain runs) and for
  // structure (duplicate keys, misspelled literals, trailing text); no case states its own
  // expected value.
  const std::vector<std::string> texts = {
      "0", "-0", "-0.0", "7", "-7", "1e-400", "-1e-400", "1e400", "18446744073709551615",
      "18446744073709551616", "123456789012345678901", "-9223372036854775808", "-9223372036854775809",
      "0.1", "1.7976931348623157e308", "2.2250738585072014e-308", "5e-324", "1E+2", "12.5e-3",
      "9007199254740993", "9007199254740993.0", "1234567890.1234567890123", "00", "-", "1.e5",
      "\"a\\u00e9\\ud83d\\ude00b\"", "\"\xc3\xa9\xf0\x9f\x98\x80 plain text longer than eight\"",
      "\"escapes \\\" \\\\ \\/ \\b \\f \\n \\r \\t after a long run of plain text\"",
      "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\q\"", "\"\\u00zz\"", "\"\xc3\"", "\"\xc3(\"", "\"a\x01\"",
      "[1,2,[3,{\"k\":\"v\"}]]", "{\"b\":1,\"a\":2,\"b\":3}", "[tr]", "[nulx]", "[fals", " true ", "null x",
  };
  for (const auto& t : texts) {
    auto want = Json::parse(t);
    // The expected outcome is whatever Json::parse gives, in the same ok or err form that show
    // uses.
    const std::string expect = want.ok() ? "ok " + want->dump() : "err " + want.error().text;
    auto read = [](RecordReader& r) { return r.read_value(); };
    auto a = read_text<Json>(t, read);
    EXPECT_EQ(a.ok() ? "ok " + a->dump() : "err " + a.error().text, expect) << t;
    // The one-byte source splits every number, escape and multi-byte sequence across reads, yet
    // must match the text route exactly.
    ChunkSource one(t, 1);
    auto b = read_source<Json>(one, read);
    EXPECT_EQ(b.ok() ? "ok " + b->dump() : "err " + b.error().text, expect) << t;
  }
}
