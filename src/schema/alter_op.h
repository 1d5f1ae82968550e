// AlterTableOp: one ALTER TABLE operation and its JSON form, which
// the write-ahead log's AlterTable entry carries as compact text.
//
// Written form: one object whose first member is "op" with the variant's tag,
// then the variant's fields in order:
//   {"op":"add_column","def":{...FieldDef...}}
//   {"op":"drop_column","name":"nickname","if_exists":true}
//   {"op":"rename_column","old_name":"title","new_name":"headline"}
//   {"op":"rename_table","new_name":"people"}
//   {"op":"alter_column_type","name":"age","ty":"Real"}
//
// Reading: an object with "op" anywhere among its members (a missing or
// repeated "op" is refused), every field of the variant required, a repeated
// field refused, other members skipped; or an array of the tag followed by the
// fields in order. Tags are matched exactly. FieldDef and FieldType values are
// read under FieldTypeRules::AlterOp (schema/schema.h).
#pragma once
#include <cstdint>
#include <cstdio>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "schema/record_reader.h"
#include "schema/schema.h"
#include "util/result.h"

namespace tolvane::inline schema {

struct AlterTableOp {
  struct AddColumn {
    FieldDef def;
    friend bool operator==(const AddColumn&, const AddColumn&) = default;
  };
  struct DropColumn {
    std::string name;
    bool if_exists = false;
    friend bool operator==(const DropColumn&, const DropColumn&) = default;
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
    friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
  };
  struct RenameTable {
    std::string new_name;
    friend bool operator==(const RenameTable&, const RenameTable&) = default;
  };
  struct AlterColumnType {
    std::string name;
    FieldType ty = FieldType::Text;
    friend bool operator==(const AlterColumnType&, const AlterColumnType&) = default;
  };
  // Variant index = tag number.
  using Variant = std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, AlterColumnType>;

  Variant op;

  // "add_column", "drop_column", "rename_column", "rename_table", "alter_column_type".
  std::string_view tag() const;

  void serialize(std::string& out) const;
  std::string to_json() const;
  static AlterTableOp read(RecordReader& r);
  static Result<AlterTableOp> deserialize(std::string_view text);
  static Result<AlterTableOp> deserialize(std::span<const uint8_t> bytes);
  static Result<AlterTableOp> deserialize(std::istream& in);
  static Result<AlterTableOp> deserialize(std::FILE* f);

  friend bool operator==(const AlterTableOp&, const AlterTableOp&) = default;
};

}  // namespace tolvane::schema
