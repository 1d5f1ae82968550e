// SHOW statements, the introspection the SHOW executor answers:
//
//   SHOW TABLES
//   SHOW TABLE [table]            (without a bare name: SHOW TABLES)
//   SHOW CREATE TABLE table
//   SHOW EDGES [FROM collection] [TO collection]
//   SHOW collection
//
// TABLES and EDGES are words, matched in any letter case, so a collection of
// either name cannot be shown by writing it; CREATE, TABLE, FROM and TO are
// keywords. Names keep the case they are written in. A statement ends where
// its grammar ends: a token left after it is refused with expected "end of
// statement".
//
// With a parameter list, a `$n` stands wherever a name is read (after SHOW,
// after TABLE or CREATE TABLE, after FROM, after TO) and must be bound to a
// string; the bound text is always a name, so `SHOW $1` with "tables" shows
// the collection named tables. Without a parameter list a `$n` is an
// unexpected token.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// SHOW EDGES: any combination of the two names.
struct ShowEdgesStmt {
  std::optional<std::string> from;
  std::optional<std::string> to;

  friend bool operator==(const ShowEdgesStmt&, const ShowEdgesStmt&) = default;
};

struct ShowStmt {
  struct Tables {
    friend bool operator==(const Tables&, const Tables&) = default;
  };
  using Edges = ShowEdgesStmt;
  // The fields of one collection.
  struct Collection {
    std::string name;
    friend bool operator==(const Collection&, const Collection&) = default;
  };
  struct CreateTable {
    std::string name;
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };

  std::variant<Tables, Edges, Collection, CreateTable> form;

  friend bool operator==(const ShowStmt&, const ShowStmt&) = default;
};

// Parses one SHOW statement. `params` (taken over, $1 first) binds names;
// none leaves every `$n` unbound.
SqlResult<ShowStmt> parse_show(std::string_view text,
                               std::optional<std::vector<Json>> params = std::nullopt);

}  // namespace tolvane::sql
