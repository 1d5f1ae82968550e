// AlterTableOp: writer and strict reader. Because "op" may come
// after the fields, the object form captures the values of members that could
// be fields and reads them once the tag is known; captured values keep the
// positions of the input, so errors point where they would without capture.
#include "schema/alter_op.h"

#include <array>
#include <optional>
#include <vector>

#include "util/json.h"

namespace tolvane::inline schema {

namespace {

// One row per variant, stored at that variant's index in AlterTableOp::Variant; fields holds
// member names in field order, unused slots are empty, and field_count says how many slots are
// real.
struct VariantInfo {
  std::string_view tag;
  std::string_view expecting;  // of the array form's length message
  std::array<std::string_view, 2> fields;
  size_t field_count;
};

// The order must match the alternatives of AlterTableOp::Variant: tag() indexes this table by
// op.index(), and read_field and empty_variant switch on the same index.
constexpr VariantInfo kVariants[] = {
    {"add_column", "struct variant AlterTableOp::AddColumn with 1 element", {"def", ""}, 1},
    {"drop_column",
     "struct variant AlterTableOp::DropColumn with 2 elements",
     {"name", "if_exists"},
     2},
    {"rename_column",
     "struct variant AlterTableOp::RenameColumn with 2 elements",
     {"old_name", "new_name"},
     2},
    {"rename_table", "struct variant AlterTableOp::RenameTable with 1 element", {"new_name", ""}, 1},
    {"alter_column_type",
     "struct variant AlterTableOp::AlterColumnType with 2 elements",
     {"name", "ty"},
     2},
};

// Every member name that is a field of some variant.
constexpr std::string_view kFieldNames[] = {"def", "name", "if_exists", "old_name", "new_name", "ty"};

// Returns the variant's index. An unknown tag fails with every tag listed, e.g. "unknown variant
// `drop`, expected one of `add_column`, `drop_column`, ...".
size_t read_tag(RecordReader& r) {
  std::string tag = r.read_string("variant identifier");
  for (size_t v = 0; v < std::size(kVariants); ++v) {
    if (kVariants[v].tag == tag) return v;
  }
  std::string t = "unknown variant `" + tag + "`, expected one of ";
  for (size_t v = 0; v < std::size(kVariants); ++v) {
    if (v) t += ", ";
    t += '`';
    t += kVariants[v].tag;
    t += '`';
  }
  r.fail_here(t);
}

// Field i of variant v, read into the matching alternative of op.
void read_field(RecordReader& r, AlterTableOp::Variant& op, size_t v, size_t i) {
  // v comes from read_tag, and i is below kVariants[v].field_count, so i is always 0 for the
  // one-field variants 0 and 3.
  switch (v) {
    case 0: std::get<0>(op).def = FieldDef::read(r, FieldTypeRules::AlterOp); break;
    case 1:
      if (i == 0) {
        std::get<1>(op).name = r.read_string();
      } else {
        std::get<1>(op).if_exists = r.read_bool();
      }
      break;
    case 2:
      if (i == 0) {
        std::get<2>(op).old_name = r.read_string();
      } else {
        std::get<2>(op).new_name = r.read_string();
      }
      break;
    case 3: std::get<3>(op).new_name = r.read_string(); break;
    case 4:
      if (i == 0) {
        std::get<4>(op).name = r.read_string();
      } else {
        std::get<4>(op).ty = read_field_type(r, FieldTypeRules::AlterOp);
      }
      break;
  }
}

// A default-constructed alternative for read_field to fill in; both readers refuse input where a
// required field was not read.
AlterTableOp::Variant empty_variant(size_t v) {
  switch (v) {
    case 0: return AlterTableOp::AddColumn{};
    case 1: return AlterTableOp::DropColumn{};
    case 2: return AlterTableOp::RenameColumn{};
    case 3: return AlterTableOp::RenameTable{};
    default: return AlterTableOp::AlterColumnType{};
  }
}

// The tag may come after its fields, so field values cannot be read until the variant is known;
// they are captured with their key and key position and read after the whole object.
AlterTableOp read_object(RecordReader& r) {
  struct Pending {
    std::string key;
    ReadPos key_end;
    Captured value;
  };
  std::optional<size_t> variant;
  std::vector<Pending> pending;
  if (r.object_begin()) {
    do {
      std::string key = r.object_key();
      if (key == "op") {
        // A second "op" is reported at the end of its key, before its value is read.
        if (variant) r.fail("duplicate field `op`", r.key_end());
        variant = read_tag(r);
        continue;
      }
      bool maybe_field = false;
      // Only members that name a field of some variant are captured; all others are skipped
      // without keeping their text.
      for (auto f : kFieldNames) maybe_field |= f == key;
      if (maybe_field) {
        ReadPos key_end = r.key_end();
        pending.push_back({std::move(key), key_end, r.capture_value()});
      } else {
        r.skip_value();
      }
    } while (r.object_next());
  }
  // The position just past the closing brace; errors for a missing "op" or a missing field point
  // here.
  ReadPos close = r.consumed_pos();
  if (!variant) r.fail("missing field `op`", close);
  const VariantInfo& info = kVariants[*variant];
  AlterTableOp op{empty_variant(*variant)};
  unsigned seen = 0;
  for (const Pending& p : pending) {
    size_t i = 0;
    while (i < info.field_count && info.fields[i] != p.key) ++i;
    // e.g. "new_name" under drop_column is captured but dropped here, without a duplicate check or
    // a type check.
    if (i == info.field_count) continue;  // a field of another variant: skipped
    // Bit i marks field i as read. For drop_column with "name" given twice, the second sees bit 0
    // already set and fails at the end of its own key.
    if (seen & (1u << i)) r.fail("duplicate field `" + p.key + "`", p.key_end);
    seen |= 1u << i;
    // The sub-reader starts at the captured value's offset, line and depth, so its errors carry
    // the positions of the original input.
    RecordReader sub(p.value);
    read_field(sub, op.op, *variant, i);
  }
  for (size_t i = 0; i < info.field_count; ++i) {
    if (!(seen & (1u << i))) r.fail("missing field `" + std::string(info.fields[i]) + "`", close);
  }
  return op;
}

AlterTableOp read_array(RecordReader& r) {
  // An empty array has no tag and gets the same message as an object without "op".
  if (!r.array_begin()) r.fail_here("missing field `op`");
  size_t v = read_tag(r);
  const VariantInfo& info = kVariants[v];
  AlterTableOp op{empty_variant(v)};
  size_t n = 0;
  // Elements beyond the variant's fields are skipped but still counted, so the length error gives
  // the full count; e.g. ["rename_table","a","b"] gives n = 2: "invalid length 2, expected struct
  // variant AlterTableOp::RenameTable with 1 element".
  while (r.array_next()) {
    if (n < info.field_count) {
      read_field(r, op.op, v, n);
    } else {
      r.skip_value();
    }
    ++n;
  }
  if (n != info.field_count) r.fail_invalid_length(n, info.expecting);
  return op;
}

}  // namespace

std::string_view AlterTableOp::tag() const { return kVariants[op.index()].tag; }

void AlterTableOp::serialize(std::string& out) const {
  // The tag is written first and fields follow in kVariants order, so the output reads back
  // through read_object and also matches the form the header documents.
  out += "{\"op\":\"";
  out += tag();
  out.push_back('"');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AddColumn>) {
          out += ",\"def\":";
          v.def.serialize(out);
        } else if constexpr (std::is_same_v<T, DropColumn>) {
          out += ",\"name\":";
          json_escape_to(out, v.name);
          out += v.if_exists ? ",\"if_exists\":true" : ",\"if_exists\":false";
        } else if constexpr (std::is_same_v<T, RenameColumn>) {
          out += ",\"old_name\":";
          json_escape_to(out, v.old_name);
          out += ",\"new_name\":";
          json_escape_to(out, v.new_name);
        } else if constexpr (std::is_same_v<T, RenameTable>) {
          out += ",\"new_name\":";
          json_escape_to(out, v.new_name);
        } else {
          out += ",\"name\":";
          json_escape_to(out, v.name);
          out += ",\"ty\":";
          serialize_field_type(v.ty, out);
        }
      },
      op);
  out.push_back('}');
}

std::string AlterTableOp::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

AlterTableOp AlterTableOp::read(RecordReader& r) {
  NextKind k = r.next_kind();
  // Only an object or an array starts an AlterTableOp; for any other value the error describes the
  // value found.
  if (k == NextKind::Object) return read_object(r);
  if (k == NextKind::Array) return read_array(r);
  r.fail_invalid_type("internally tagged enum AlterTableOp");
}

Result<AlterTableOp> AlterTableOp::deserialize(std::string_view text) {
  return read_text<AlterTableOp>(text, [](RecordReader& r) { return AlterTableOp::read(r); });
}
Result<AlterTableOp> AlterTableOp::deserialize(std::span<const uint8_t> bytes) {
  return read_bytes<AlterTableOp>(bytes, [](RecordReader& r) { return AlterTableOp::read(r); });
}
Result<AlterTableOp> AlterTableOp::deserialize(std::istream& in) {
  return read_stream<AlterTableOp>(in, [](RecordReader& r) { return AlterTableOp::read(r); });
}
Result<AlterTableOp> AlterTableOp::deserialize(std::FILE* f) {
  return read_file<AlterTableOp>(f, [](RecordReader& r) { return AlterTableOp::read(r); });
}

}  // namespace tolvane::schema
