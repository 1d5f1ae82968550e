// Strict readers of the schema records (the schema reading rules, with the
// index-method additions): one function per record over a RecordReader, and
// the text, bytes and stream entry points around it.
#include <string>

#include "schema/record_reader.h"
#include "schema/schema.h"

namespace tolvane::inline schema {

namespace {

// Member order fixes the positional array order and the index the switch in FieldDef::read
// receives; since the last two are optional, an array of five, six or seven values is accepted.
constexpr RecordMember kFieldDefMembers[] = {
    {"name"},          {"ty"},
    {"is_primary_key"}, {"is_timestamptz"},
    {"default_now"},   {"default_uuid4", false},
    {"default_uuid5", false},
};
constexpr RecordShape kFieldDefShape{"struct FieldDef", kFieldDefMembers};

// The first five are required and the last four optional, so a positional array needs five to nine
// values; indices match the switch in IndexHint::read.
constexpr RecordMember kIndexHintMembers[] = {
    {"hash"},    {"range"},          {"fulltext"},      {"bm25"},
    {"spatial"}, {"vector", false},  {"search", false}, {"build_versions", false},
    {"gist", false},
};
constexpr RecordShape kIndexHintShape{"struct IndexHint", kIndexHintMembers};

// All three members are required, in both object and array form.
constexpr RecordMember kTableSchemaMembers[] = {{"collection"}, {"fields"}, {"indexes"}};
constexpr RecordShape kTableSchemaShape{"struct TableSchema", kTableSchemaMembers};

// Used when a FieldType object has no member or a second one.
constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";

// Lists every type name in enum order, e.g. "unknown variant `text`, expected one of `Text`,
// `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json`".
std::string unknown_field_type(std::string_view name) {
  std::string t = "unknown variant `";
  t += name;
  t += "`, expected one of ";
  bool first = true;
  for (FieldType ft : kAllFieldTypes) {
    if (!first) t += ", ";
    first = false;
    t += '`';
    t += field_type_name(ft);
    t += '`';
  }
  return t;
}

// A non-array fails expecting "a sequence"; an element that is not a string fails expecting "a
// string".
std::vector<std::string> read_string_list(RecordReader& r) {
  std::vector<std::string> list;
  r.read_seq("a sequence", [&] { list.push_back(r.read_string()); });
  return list;
}

// Elements past the second are skipped rather than read, so the whole array is counted before the
// length check; ["a","b","c"] gives n = 3 and "invalid length 3, expected a tuple of size 2" at
// the closing bracket.
std::pair<std::string, std::string> read_uuid5_pair(RecordReader& r) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (r.next_kind() != NextKind::Array) r.fail_invalid_type(kTuple);
  std::pair<std::string, std::string> pair;
  size_t n = 0;
  if (r.array_begin()) {
    do {
      if (n == 0) {
        pair.first = r.read_string();
      } else if (n == 1) {
        pair.second = r.read_string();
      } else {
        r.skip_value();
      }
      ++n;
    } while (r.array_next());
  }
  // Short arrays fail here too: [] with 0, ["a"] with 1.
  if (n != 2) r.fail_invalid_length(n, kTuple);
  return pair;
}

}  // namespace

// ------------------------------------------------------------------ FieldType

FieldType read_field_type(RecordReader& r, FieldTypeRules rules) {
  NextKind k = r.next_kind();
  if (k == NextKind::String) {
    std::string name = r.read_string();
    auto t = field_type_from_name(name);
    // Reported at the closing quote of the string just read.
    if (!t) r.fail_here(unknown_field_type(name));
    return *t;
  }
  // Under Schema rules, the end of input gives "EOF while parsing a value" and any other value
  // "expected value", both at the byte being looked at; under AlterOp it is an invalid-type
  // message instead.
  if (k != NextKind::Object) {
    if (rules == FieldTypeRules::AlterOp) r.fail_invalid_type("string or map");
    if (k == NextKind::End) r.fail_syntax("EOF while parsing a value");
    r.fail_syntax("expected value");
  }
  // {"Name": null}, and inside ALTER TABLE operations also {"Name": {}}.
  if (!r.object_begin()) r.fail_here(kSingleKey);
  std::string name = r.object_key();
  auto t = field_type_from_name(name);
  // Pointed at the key's closing quote, because the reader has already consumed the colon.
  if (!t) r.fail(unknown_field_type(name), r.key_end());
  // Null is always accepted; under AlterOp an empty object is accepted too, and object_begin
  // returning false has already closed it.
  if (!r.consume_null()) {
    bool empty_map = false;
    if (rules == FieldTypeRules::AlterOp && r.next_kind() == NextKind::Object) {
      ReadPos brace = r.next_pos();
      // A non-empty map is reported at its opening brace, taken before object_begin moves past it.
      if (r.object_begin()) r.fail("invalid type: map, expected null or an empty map", brace);
      empty_map = true;
    }
    if (!empty_map) {
      // e.g. {"Text":1} under Schema rules fails with "invalid type: integer `1`, expected null".
      r.fail_invalid_type(rules == FieldTypeRules::AlterOp ? "null or an empty map" : "null");
    }
  }
  // Taken before object_next, so {"Text":null,"Real":null} fails at the comma, not later.
  ReadPos after = r.next_pos();
  if (r.object_next()) r.fail(kSingleKey, after);
  return *t;
}

Result<FieldType> deserialize_field_type(std::string_view text) {
  return read_text<FieldType>(text, [](RecordReader& r) { return read_field_type(r); });
}
Result<FieldType> deserialize_field_type(std::span<const uint8_t> bytes) {
  return read_bytes<FieldType>(bytes, [](RecordReader& r) { return read_field_type(r); });
}
Result<FieldType> deserialize_field_type(std::istream& in) {
  return read_stream<FieldType>(in, [](RecordReader& r) { return read_field_type(r); });
}
Result<FieldType> deserialize_field_type(std::FILE* f) {
  return read_file<FieldType>(f, [](RecordReader& r) { return read_field_type(r); });
}

// ------------------------------------------------------------------ FieldDef

FieldDef FieldDef::read(RecordReader& r, FieldTypeRules rules) {
  FieldDef d;
  // read_record calls this only for members present; absent optional ones, and optional ones given
  // as null, keep the defaults above, e.g. default_uuid5 stays nullopt.
  r.read_record(kFieldDefShape, [&](size_t i) {
    switch (i) {
      case 0: d.name = r.read_string(); break;
      // The caller's rules pass through, so a FieldDef inside an ALTER TABLE operation also
      // accepts {"Name":{}}.
      case 1: d.ty = read_field_type(r, rules); break;
      case 2: d.is_primary_key = r.read_bool(); break;
      case 3: d.is_timestamptz = r.read_bool(); break;
      case 4: d.default_now = r.read_bool(); break;
      case 5: d.default_uuid4 = r.read_bool(); break;
      case 6: d.default_uuid5 = read_uuid5_pair(r); break;
    }
  });
  return d;
}

Result<FieldDef> FieldDef::deserialize(std::string_view text) {
  return read_text<FieldDef>(text, [](RecordReader& r) { return FieldDef::read(r); });
}
Result<FieldDef> FieldDef::deserialize(std::span<const uint8_t> bytes) {
  return read_bytes<FieldDef>(bytes, [](RecordReader& r) { return FieldDef::read(r); });
}
Result<FieldDef> FieldDef::deserialize(std::istream& in) {
  return read_stream<FieldDef>(in, [](RecordReader& r) { return FieldDef::read(r); });
}
Result<FieldDef> FieldDef::deserialize(std::FILE* f) {
  return read_file<FieldDef>(f, [](RecordReader& r) { return FieldDef::read(r); });
}

// ------------------------------------------------------------------ IndexHint

IndexHint IndexHint::read(RecordReader& r) {
  IndexHint h;
  h.hash.clear();
  r.read_record(kIndexHintShape, [&](size_t i) {
    switch (i) {
      case 0: h.hash = read_string_list(r); break;
      case 1: h.range = read_string_list(r); break;
      case 2: h.fulltext = read_string_list(r); break;
      case 3: h.bm25 = read_string_list(r); break;
      case 4: h.spatial = read_string_list(r); break;
      case 5: h.vector = read_string_list(r); break;
      case 6:
        // Each inner array becomes one search index, e.g. [["a","b"],["c"]] gives two field lists.
        r.read_seq("a sequence", [&] { h.search.push_back(read_string_list(r)); });
        break;
      case 7:
        // A key given twice keeps its later value.
        r.read_map("a map", [&](const std::string& key) { h.build_versions[key] = r.read_u32(); });
        break;
      case 8: h.gist = read_string_list(r); break;
    }
  });
  return h;
}

// All four overloads share IndexHint::read, so the text, bytes and stream routes accept the same
// inputs; anything but white space after the object fails.
Result<IndexHint> IndexHint::deserialize(std::string_view text) {
  return read_text<IndexHint>(text, [](RecordReader& r) { return IndexHint::read(r); });
}
Result<IndexHint> IndexHint::deserialize(std::span<const uint8_t> bytes) {
  return read_bytes<IndexHint>(bytes, [](RecordReader& r) { return IndexHint::read(r); });
}
Result<IndexHint> IndexHint::deserialize(std::istream& in) {
  return read_stream<IndexHint>(in, [](RecordReader& r) { return IndexHint::read(r); });
}
Result<IndexHint> IndexHint::deserialize(std::FILE* f) {
  return read_file<IndexHint>(f, [](RecordReader& r) { return IndexHint::read(r); });
}

// ------------------------------------------------------------------ TableSchema

TableSchema TableSchema::read(RecordReader& r) {
  TableSchema s;
  r.read_record(kTableSchemaShape, [&](size_t i) {
    switch (i) {
      case 0: s.collection = r.read_string(); break;
      // Each element is read with the default Schema rules for its field type.
      case 1: r.read_seq("a sequence", [&] { s.fields.push_back(FieldDef::read(r)); }); break;
      // Assignment replaces the default hash ["_key"] with whatever the input gave.
      case 2: s.indexes = IndexHint::read(r); break;
    }
  });
  return s;
}

Result<TableSchema> TableSchema::deserialize(std::string_view text) {
  return read_text<TableSchema>(text, [](RecordReader& r) { return TableSchema::read(r); });
}
Result<TableSchema> TableSchema::deserialize(std::span<const uint8_t> bytes) {
  return read_bytes<TableSchema>(bytes, [](RecordReader& r) { return TableSchema::read(r); });
}
Result<TableSchema> TableSchema::deserialize(std::istream& in) {
  return read_stream<TableSchema>(in, [](RecordReader& r) { return TableSchema::read(r); });
}
Result<TableSchema> TableSchema::deserialize(std::FILE* f) {
  return read_file<TableSchema>(f, [](RecordReader& r) { return TableSchema::read(r); });
}

}  // namespace tolvane::schema
