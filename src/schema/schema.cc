// Schema records: names of FieldType and IndexMethod, and the byte-exact
// writers. The readers are in schema_json_read.cc.
#include "schema/schema.h"

#include <charconv>

#include "util/json.h"

namespace tolvane::inline schema {

namespace {

// Indexed by the numeric value of FieldType, so the seven names must stay in enum order;
// field_type_from_name matches against these same names, which makes them the JSON form that
// stored records carry.
constexpr std::string_view kFieldTypeNames[] = {"Text", "Integer",  "Real", "Timestamptz",
                                                "Geo",  "Vector", "Json"};
// SQL words, indexed by FieldType value like the names above.
constexpr std::string_view kFieldTypeWords[] = {"TEXT", "INTEGER", "REAL", "TIMESTAMPTZ",
                                                "GEO",  "VECTOR",  "JSON"};
// Indexed by IndexMethod value in enum order; these eight texts are the only serialized form of a
// method.
constexpr std::string_view kIndexMethodTexts[] = {"btree", "hash",    "gin",  "gist",
                                                  "bm25",  "spatial", "hnsw", "search"};

void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Writes a compact JSON array of escaped strings, e.g. {"a","b"} becomes ["a","b"]; an empty list
// becomes [].
void put_strings(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    json_escape_to(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

// The cast value indexes the table directly, so t must be one of the seven enumerators.
std::string_view field_type_name(FieldType t) { return kFieldTypeNames[size_t(t)]; }

std::string_view field_type_sql_word(FieldType t) { return kFieldTypeWords[size_t(t)]; }

// Linear scan over every FieldType with exact comparison, so "text" or "TEXT" gives nullopt.
std::optional<FieldType> field_type_from_name(std::string_view name) {
  for (FieldType t : kAllFieldTypes) {
    if (field_type_name(t) == name) return t;
  }
  return std::nullopt;
}

std::string_view index_method_text(IndexMethod m) { return kIndexMethodTexts[size_t(m)]; }

// Same exact scan over the eight methods; any other text, the empty one included, gives nullopt.
std::optional<IndexMethod> index_method_from_text(std::string_view text) {
  for (IndexMethod m : kAllIndexMethods) {
    if (index_method_text(m) == text) return m;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ writers

void serialize_field_type(FieldType t, std::string& out) {
  // The name is written between quotes without escaping, which the type names do not need.
  out.push_back('"');
  out += field_type_name(t);
  out.push_back('"');
}

// Members go out in the order of FieldDef's fields, which is also the positional order the reader
// accepts; every member is written, default_uuid5 included.
void FieldDef::serialize(std::string& out) const {
  out += "{\"name\":";
  json_escape_to(out, name);
  out += ",\"ty\":";
  serialize_field_type(ty, out);
  out += ",\"is_primary_key\":";
  put_bool(out, is_primary_key);
  out += ",\"is_timestamptz\":";
  put_bool(out, is_timestamptz);
  out += ",\"default_now\":";
  put_bool(out, default_now);
  out += ",\"default_uuid4\":";
  put_bool(out, default_uuid4);
  out += ",\"default_uuid5\":";
  // The pair is written as a two-element array, the only form read_uuid5_pair accepts, e.g.
  // ["ns","n"]; absent is null.
  if (default_uuid5) {
    out.push_back('[');
    json_escape_to(out, default_uuid5->first);
    out.push_back(',');
    json_escape_to(out, default_uuid5->second);
    out.push_back(']');
  } else {
    out += "null";
  }
  out.push_back('}');
}

// The first five lists are always written; the four optional members follow only when non-empty,
// so a default IndexHint gives just the five.
void IndexHint::serialize(std::string& out) const {
  out += "{\"hash\":";
  put_strings(out, hash);
  out += ",\"range\":";
  put_strings(out, range);
  out += ",\"fulltext\":";
  put_strings(out, fulltext);
  out += ",\"bm25\":";
  put_strings(out, bm25);
  out += ",\"spatial\":";
  put_strings(out, spatial);
  if (!vector.empty()) {
    out += ",\"vector\":";
    put_strings(out, vector);
  }
  if (!search.empty()) {
    out += ",\"search\":[";
    for (size_t i = 0; i < search.size(); ++i) {
      if (i) out.push_back(',');
      put_strings(out, search[i]);
    }
    out.push_back(']');
  }
  // std::map iterates keys in ascending byte order, which makes the output stable for equal maps.
  if (!build_versions.empty()) {
    out += ",\"build_versions\":{";
    bool first = true;
    for (const auto& [key, version] : build_versions) {
      if (!first) out.push_back(',');
      first = false;
      json_escape_to(out, key);
      out.push_back(':');
      // Sixteen bytes hold the at most ten decimal digits of a uint32_t, e.g. 4294967295.
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, version);
      out.append(buf, r.ptr);
    }
    out.push_back('}');
  }
  if (!gist.empty()) {
    out += ",\"gist\":";
    put_strings(out, gist);
  }
  out.push_back('}');
}

// The fields array is written inline, each element as FieldDef::serialize writes it, then the
// indexes object.
void TableSchema::serialize(std::string& out) const {
  out += "{\"collection\":";
  json_escape_to(out, collection);
  out += ",\"fields\":[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    fields[i].serialize(out);
  }
  out += "],\"indexes\":";
  indexes.serialize(out);
  out.push_back('}');
}

// Each to_json builds into a fresh string through serialize, so both give identical bytes.
std::string FieldDef::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

std::string IndexHint::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

std::string TableSchema::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

}  // namespace tolvane::schema
