// CREATE TABLE, CREATE INDEX and ALTER TABLE.
#include "sql/ddl_parse.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace tolvane::inline sql {

// Only the bytes A to Z change, and every other byte, including non-ASCII, is kept, so "GIN"
// becomes "gin".
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

namespace {

FieldDef make_column(std::string name, FieldType ty, bool primary_key, FieldDefault def) {
  FieldDef f;
  // The timestamp rule must read the name before it is moved into f.name. A name like "created_at"
  // turns on both the timestamptz flag and default-now, whatever type was declared.
  bool ts = is_timestamp_column_name(name);
  f.name = std::move(name);
  f.ty = ty;
  f.is_primary_key = primary_key;
  f.is_timestamptz = ts;
  f.default_now = ts;
  f.default_uuid4 = def.uuid4;
  f.default_uuid5 = std::move(def.uuid5);
  return f;
}

// The column is INTEGER with default-now and nothing else: it is not a primary key, has no UUID
// default and is not a timestamptz column.
FieldDef automatic_time_column(std::string_view name) {
  FieldDef f;
  f.name = std::string(name);
  f.ty = FieldType::Integer;
  f.default_now = true;
  return f;
}

// The members every row carries with its write times.
bool is_time_stamp_member(std::string_view name) {
  return name == "_created_unix" || name == "_updated_unix";
}

// A linear scan with exact, case-sensitive matching, so "Name" and "name" count as different
// columns.
bool declared(const TableSchema& schema, std::string_view name) {
  for (const FieldDef& f : schema.fields) {
    if (f.name == name) return true;
  }
  return false;
}

}  // namespace

// Examples: "ab" is false, "x_at" and "updated_at" are true, "run_time" is true, and
// "_created_unix" is false.
bool is_timestamp_column_name(std::string_view name) {
  if (name.size() < 3) return false;
  if (name.ends_with("_at")) return true;
  return name.size() >= 5 && name.ends_with("_time");
}

// The upper-cased word is compared with each type's SQL word in kAllFieldTypes. An unknown word is
// reported as it was written, not upper-cased.
SqlResult<FieldType> parse_type(Parser& p) {
  SQL_ASSIGN(std::string word, p.expect_ident());
  std::string upper = ascii_upper(word);
  for (FieldType t : kAllFieldTypes) {
    if (field_type_sql_word(t) == upper) return t;
  }
  return SqlError::expected_token("TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON",
                                  std::move(word));
}

SqlResult<FieldDefault> parse_field_default(Parser& p) {
  FieldDefault out;
  // With no DEFAULT, the result is returned unset and nothing is consumed.
  if (!p.at_kw(Kw::Default)) return out;
  p.bump();
  // DEFAULT has already been consumed at this point. A following non-identifier, or an identifier
  // other than the two UUID forms, leaves the result unset and stays the current token.
  if (!p.at(TokKind::Ident)) return out;
  std::string upper = ascii_upper(p.peek().text);
  if (upper == "UUIDV4") {
    p.bump();
    TV_TRY(p.expect_lparen());
    TV_TRY(p.expect_rparen());
    out.uuid4 = true;
  } else if (upper == "UUIDV5") {
    p.bump();
    TV_TRY(p.expect_lparen());
    // UUIDV5 requires two string literals, the namespace and the name, separated by a comma.
    SQL_ASSIGN(std::string ns, p.expect_str());
    TV_TRY(p.expect_comma());
    SQL_ASSIGN(std::string name, p.expect_str());
    TV_TRY(p.expect_rparen());
    out.uuid5.emplace(std::move(ns), std::move(name));
  }
  return out;
}

SqlResult<IndexMethod> parse_index_method(Parser& p) {
  SQL_ASSIGN(std::string word, p.expect_ident());
  std::string lower = ascii_lower(std::move(word));
  std::optional<IndexMethod> method = index_method_from_text(lower);
  if (!method) return SqlError::expected_token(kIndexMethodsLower, std::move(lower));
  return *method;
}

// At least one name is required, and a trailing comma fails at expect_ident.
SqlResult<std::vector<std::string>> parse_name_list(Parser& p) {
  TV_TRY(p.expect_lparen());
  std::vector<std::string> names;
  SQL_ASSIGN(std::string first, p.expect_ident());
  names.push_back(std::move(first));
  while (p.at(TokKind::Comma)) {
    p.bump();
    SQL_ASSIGN(std::string next, p.expect_ident());
    names.push_back(std::move(next));
  }
  TV_TRY(p.expect_rparen());
  return names;
}

// Each column is read in turn. A repeated name is refused before its type is parsed. Afterwards
// "_key" is put first if it was missing, and the two write-time columns go last if they were not
// declared. For example, (name TEXT) yields _key, name, _created_unix, _updated_unix.
SqlResult<TableSchema> parse_create_table(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Table, "TABLE"));
  TableSchema schema;
  SQL_ASSIGN(schema.collection, p.expect_table_name());
  TV_TRY(p.expect_lparen());
  bool has_key = false;
  while (true) {
    SQL_ASSIGN(std::string name, p.expect_ident());
    if (declared(schema, name)) {
      return SqlError::invalid_value("column '" + name + "' is declared twice in '" +
                                     schema.collection + "'");
    }
    SQL_ASSIGN(FieldType ty, parse_type(p));
    bool primary_key = false;
    bool is_key = name == "_key";
    // PRIMARY KEY is only read after "_key". After any other column, PRIMARY stays the current
    // token, so the comma-or-parenthesis check that follows meets it.
    if (is_key && p.at_kw(Kw::Primary)) {
      p.bump();
      TV_TRY(p.expect_kw(Kw::Key, "KEY"));
      primary_key = true;
    }
    // A declared "_key" stops the automatic key even without PRIMARY KEY.
    has_key = has_key || is_key;
    SQL_ASSIGN(FieldDefault def, parse_field_default(p));
    if (is_time_stamp_member(name)) {
      // The write path sets these members on every row: a declared one is
      // that column, where it is written (as schema_ddl prints it).
      if (ty != FieldType::Integer || def.uuid4 || def.uuid5) {
        return SqlError::invalid_value("column '" + name +
                                       "' is set by the database: declare it INTEGER without "
                                       "DEFAULT, or leave it out");
      }
      // A declared write-time member keeps its position in the column list but is rebuilt as an
      // automatic column.
      schema.fields.push_back(automatic_time_column(name));
    } else {
      schema.fields.push_back(make_column(std::move(name), ty, primary_key, std::move(def)));
    }
    if (p.at(TokKind::Comma)) {
      p.bump();
      continue;
    }
    TV_TRY(p.expect_rparen());
    break;
  }
  if (!has_key) {
    // The automatic key is TEXT, the primary key and defaults to UUIDv4. It is inserted at the
    // front so it comes before the declared columns.
    FieldDef key;
    key.name = "_key";
    key.ty = FieldType::Text;
    key.is_primary_key = true;
    key.default_uuid4 = true;
    schema.fields.insert(schema.fields.begin(), std::move(key));
  }
  for (const char* stamp : {"_created_unix", "_updated_unix"}) {
    if (!declared(schema, stamp)) schema.fields.push_back(automatic_time_column(stamp));
  }
  return schema;
}

SqlResult<CompiledMutation> parse_create_index(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Index, "INDEX"));
  CompiledMutation::CreateIndex out;
  // A name is read only when the token after INDEX is not ON, so "CREATE INDEX ON t ..." leaves
  // out.name unset.
  if (!p.at_kw(Kw::On)) {
    SQL_ASSIGN(std::string name, p.expect_ident());
    out.name = std::move(name);
  }
  TV_TRY(p.expect_kw(Kw::On, "ON"));
  SQL_ASSIGN(out.table, p.expect_table_name());
  TV_TRY(p.expect_kw(Kw::Using, "USING"));
  SQL_ASSIGN(out.method, parse_index_method(p));
  SQL_ASSIGN(out.fields, parse_name_list(p));
  return CompiledMutation{std::move(out)};
}

SqlResult<CompiledMutation> parse_alter_table(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Table, "TABLE"));
  SQL_ASSIGN(std::string table, p.expect_table_name());
  AlterTableOp op;
  const Tok& t = p.peek();
  if (t.is_kw(Kw::Drop)) {
    p.bump();
    // COLUMN is optional for DROP, ALTER and ADD. For RENAME it decides between renaming a column
    // and renaming the table with TO.
    if (p.at_kw(Kw::Column)) p.bump();
    bool if_exists = false;
    if (p.at_kw(Kw::If)) {
      p.bump();
      TV_TRY(p.expect_kw(Kw::Exists, "EXISTS"));
      if_exists = true;
    }
    SQL_ASSIGN(std::string name, p.expect_ident());
    op.op = AlterTableOp::DropColumn{std::move(name), if_exists};
  } else if (t.is_kw(Kw::Alter)) {
    p.bump();
    if (p.at_kw(Kw::Column)) p.bump();
    SQL_ASSIGN(std::string name, p.expect_ident());
    SQL_ASSIGN(std::string word, p.expect_ident());
    // TYPE is read as a plain identifier and compared case-insensitively, because it is not one of
    // the parser's keywords.
    if (ascii_upper(word) != "TYPE") return SqlError::expected_token("TYPE", std::move(word));
    SQL_ASSIGN(FieldType ty, parse_type(p));
    op.op = AlterTableOp::AlterColumnType{std::move(name), ty};
  } else if (t.is_kw(Kw::Rename)) {
    p.bump();
    if (p.at_kw(Kw::Column)) {
      p.bump();
      SQL_ASSIGN(std::string old_name, p.expect_ident());
      TV_TRY(p.expect_kw(Kw::To, "TO"));
      SQL_ASSIGN(std::string new_name, p.expect_ident());
      op.op = AlterTableOp::RenameColumn{std::move(old_name), std::move(new_name)};
    } else if (p.at_kw(Kw::To)) {
      p.bump();
      SQL_ASSIGN(std::string new_name, p.expect_table_name());
      op.op = AlterTableOp::RenameTable{std::move(new_name)};
    } else {
      return SqlError::expected_token("COLUMN or TO", tok_debug(p.peek()));
    }
  } else if (t.is_kw(Kw::Add)) {
    p.bump();
    if (p.at_kw(Kw::Column)) p.bump();
    SQL_ASSIGN(std::string name, p.expect_ident());
    SQL_ASSIGN(FieldType ty, parse_type(p));
    bool primary_key = false;
    // PRIMARY KEY and NOT [NULL] may appear in any order and may repeat. NOT NULL is consumed and
    // recorded nowhere.
    while (true) {
      if (p.at_kw(Kw::Primary)) {
        p.bump();
        TV_TRY(p.expect_kw(Kw::Key, "KEY"));
        primary_key = true;
      } else if (p.at_kw(Kw::Not)) {
        p.bump();
        if (p.at_kw(Kw::Null)) p.bump();
      } else {
        break;
      }
    }
    SQL_ASSIGN(FieldDefault def, parse_field_default(p));
    // make_column applies the timestamp name rule to added columns too. PRIMARY KEY is accepted
    // here for any column name, not only "_key".
    op.op = AlterTableOp::AddColumn{make_column(std::move(name), ty, primary_key, std::move(def))};
  } else {
    return SqlError::expected_token("ADD, DROP, RENAME, or ALTER", tok_debug(t));
  }
  return CompiledMutation{CompiledMutation::AlterTable{std::move(table), std::move(op)}};
}

}  // namespace tolvane::sql
