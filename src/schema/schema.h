// Table schema records: TableSchema, FieldDef,
// FieldType, IndexHint, IndexMethod, and their JSON forms. The forms are part
// of the durable formats: the write-ahead log's CreateTable entry carries a
// TableSchema as compact JSON text and the snapshot's "schemas" array holds one
// per table. AlterTableOp lives in schema/alter_op.h.
//
// Writing is compact, members in field order, strings escaped as json_escape_to
// does (quote, backslash and controls only; UTF-8 and '/' unchanged), e.g. the
// default IndexHint: {"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}
// "vector", "search", "build_versions" and "gist" are written only when not
// empty; "build_versions" members come in ascending byte order of their keys.
//
// Reading (record_reader.h gives the messages and positions): text, bytes and
// a stream behave alike. A record is an object (members in any order, unknown
// members skipped, a repeated one refused, required ones enforced) or a
// positional array (trailing optional values may be left out). Optional members
// ("default_uuid4", "default_uuid5", "vector", "search", "build_versions", "gist") read
// null as absent. FieldType is the variant name ("Text") or a one-member object
// {"Text":null}; names are matched exactly. In "build_versions" a repeated key
// keeps the later value.
#pragma once
#include <cstdint>
#include <cstdio>
#include <istream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/record_reader.h"
#include "util/result.h"

namespace tolvane::inline schema {

// ------------------------------------------------------------------ FieldType

// Column types; the numeric values are the tags (variant order).
enum class FieldType : uint8_t { Text, Integer, Real, Timestamptz, Geo, Vector, Json };

inline constexpr FieldType kAllFieldTypes[] = {FieldType::Text,        FieldType::Integer,
                                               FieldType::Real,        FieldType::Timestamptz,
                                               FieldType::Geo,         FieldType::Vector,
                                               FieldType::Json};

// Display and JSON name: "Text", "Integer", ...
std::string_view field_type_name(FieldType t);
// SQL type word: "TEXT", "INTEGER", ...
std::string_view field_type_sql_word(FieldType t);
// The type of a name, matched exactly (letter case matters).
std::optional<FieldType> field_type_from_name(std::string_view name);

// The context a FieldType is read in: a table schema or an ALTER TABLE
// operation. Both accept the same type names; they differ in the value forms
// they accept and in their messages.
enum class FieldTypeRules : uint8_t {
  // In a table schema: the name, or {"Name":null}; any value that is neither a string
  // nor an object fails with "expected value".
  Schema,
  // In an ALTER TABLE operation: also {"Name":{}}; a value that is neither a string nor an
  // object fails with "invalid type: U, expected string or map".
  AlterOp,
};

void serialize_field_type(FieldType t, std::string& out);
FieldType read_field_type(RecordReader& r, FieldTypeRules rules = FieldTypeRules::Schema);
Result<FieldType> deserialize_field_type(std::string_view text);
Result<FieldType> deserialize_field_type(std::span<const uint8_t> bytes);
Result<FieldType> deserialize_field_type(std::istream& in);
Result<FieldType> deserialize_field_type(std::FILE* f);

// ------------------------------------------------------------------ IndexMethod

// Index methods in their order; the text form is the only serialized form
// (CreateIndex and DropIndex log entries).
enum class IndexMethod : uint8_t { Btree, Hash, Gin, Gist, Bm25, Spatial, Hnsw, Search };

inline constexpr IndexMethod kAllIndexMethods[] = {
    IndexMethod::Btree, IndexMethod::Hash,    IndexMethod::Gin,  IndexMethod::Gist,
    IndexMethod::Bm25,  IndexMethod::Spatial, IndexMethod::Hnsw, IndexMethod::Search};

// "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search".
std::string_view index_method_text(IndexMethod m);
// The method of a text form, matched exactly; nullopt for any other text.
std::optional<IndexMethod> index_method_from_text(std::string_view text);

// ------------------------------------------------------------------ FieldDef

struct FieldDef {
  std::string name;
  FieldType ty = FieldType::Text;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  std::optional<std::pair<std::string, std::string>> default_uuid5;  // (namespace, name)

  void serialize(std::string& out) const;
  std::string to_json() const;
  static FieldDef read(RecordReader& r, FieldTypeRules rules = FieldTypeRules::Schema);
  static Result<FieldDef> deserialize(std::string_view text);
  static Result<FieldDef> deserialize(std::span<const uint8_t> bytes);
  static Result<FieldDef> deserialize(std::istream& in);
  static Result<FieldDef> deserialize(std::FILE* f);

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

// ------------------------------------------------------------------ IndexHint

// The index declarations of one table. A default-constructed IndexHint has
// hash = ["_key"] and everything else empty.
struct IndexHint {
  std::vector<std::string> hash = {"_key"};  // method "hash"
  std::vector<std::string> range;            // "btree"
  // "gin"; in records written before `gist` was kept apart, also "gist"
  // (such entries read as gin declarations, as they then served).
  std::vector<std::string> fulltext;
  std::vector<std::string> bm25;             // "bm25"
  std::vector<std::string> spatial;          // "spatial"
  std::vector<std::string> vector;           // "hnsw"
  std::vector<std::vector<std::string>> search;  // "search": one field list per index
  // "gin:body" -> 2, "bm25:body" -> 1, "btree:age" -> 1.
  std::map<std::string, uint32_t> build_versions;
  std::vector<std::string> gist;             // "gist"

  void serialize(std::string& out) const;
  std::string to_json() const;
  static IndexHint read(RecordReader& r);
  static Result<IndexHint> deserialize(std::string_view text);
  static Result<IndexHint> deserialize(std::span<const uint8_t> bytes);
  static Result<IndexHint> deserialize(std::istream& in);
  static Result<IndexHint> deserialize(std::FILE* f);

  friend bool operator==(const IndexHint&, const IndexHint&) = default;
};

// ------------------------------------------------------------------ TableSchema

struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;

  void serialize(std::string& out) const;
  std::string to_json() const;
  static TableSchema read(RecordReader& r);
  static Result<TableSchema> deserialize(std::string_view text);
  static Result<TableSchema> deserialize(std::span<const uint8_t> bytes);
  static Result<TableSchema> deserialize(std::istream& in);
  static Result<TableSchema> deserialize(std::FILE* f);

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

}  // namespace tolvane::schema
