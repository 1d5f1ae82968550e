// CompiledMutation: the parsed, self-contained form of every statement that
// execute() accepts (row and edge INSERT, UPDATE, row and edge DELETE, the
// DDL statements, transactions, COMPACT and the SET statements).
//
// Every variant owns all its data: nothing refers back to the statement text
// or to the parameter list, so a mutation can be buffered inside a
// transaction and run after both are gone. The variant order is the dispatch
// order of the executor.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plan/param_slot.h"
#include "plan/step.h"
#include "schema/alter_op.h"
#include "schema/schema.h"
#include "util/json.h"

namespace tolvane::inline sql {

enum class WalSyncLevel : uint8_t { Full = 0, Barrier = 1, Os = 2 };

// One row of an INSERT.
struct CompiledRow {
  // "{table}/{key}" when the statement has a `_key` column, empty otherwise.
  std::string slug;
  // The document as compact JSON with sorted keys: `_collection`, `_id` when
  // slug is set, and every column that is not a vector. Empty on the rows of
  // an INSERT compiled for execution (the write prints each completed
  // document itself).
  std::string payload;
  // The columns whose value is a non-empty array of numbers, as written, in
  // column order: vectors (narrowed to float32 when stored), or document
  // members where the table declares the column GEO.
  std::vector<std::pair<std::string, Json>> vectors;
  // The same document as a value (an object), so that the executor need not
  // parse payload again.
  Json doc;
  // The columns whose string the document holds as the JSON array or object
  // it spells, each with the string as written (the column of a name that
  // the document keeps, when the name repeats): a column declared TEXT gets
  // the string back.
  std::vector<std::pair<std::string, std::string>> json_strings;
};

// The text of an edge's property map where parameters give some of its
// values: pieces[0], the value of holes[0] as compact JSON, pieces[1], ...
// (one piece more than holes); empty when no parameter gives a value. A
// kept statement's binding writes each value at its hole and the map's text
// anew (sql/bind.h).
struct PropertyHoles {
  std::vector<std::string> pieces;
  std::vector<CheckedSlot> holes;   // the parameter of each hole and its token
  std::vector<std::string> values;  // each hole's value as compact JSON
  friend bool operator==(const PropertyHoles&, const PropertyHoles&) = default;
};

struct EdgeInsert {
  std::string from;
  std::string to;
  std::string edge_type;
  // The property list as compact JSON with sorted keys; absent when the
  // statement gives none or an empty one.
  std::optional<std::string> meta;
  PropertyHoles meta_holes = {};  // where parameters give values of meta
  friend bool operator==(const EdgeInsert&, const EdgeInsert&) = default;
};

struct EdgeDelete {
  std::string from;
  std::string to;
  std::string edge_type;
  friend bool operator==(const EdgeDelete&, const EdgeDelete&) = default;
};

struct CompiledMutation {
  struct InsertRow {
    std::string table;
    CompiledRow row;
  };
  struct Delete {
    StepList steps;
  };
  struct Update {
    StepList steps;
    std::vector<std::pair<std::string, Json>> assignments;  // in SET order
  };
  struct InsertRows {
    std::string table;
    std::vector<CompiledRow> rows;
  };
  struct InsertEdges {
    std::vector<EdgeInsert> edges;
  };
  struct DeleteEdges {
    std::vector<EdgeDelete> edges;
  };
  struct MatchInsertEdges {
    StepList steps;
    std::string target;  // the target's slug; "L/k" for (t:L {_key: 'k'})
    std::string edge_type;
    std::optional<std::string> meta;  // as EdgeInsert's
    // (t:L {_key: 'k'}): L and k. The target is then the row of L whose
    // stored `_key` is k, whatever its slug, and `target` when none is.
    std::optional<std::pair<std::string, std::string>> target_key;
    PropertyHoles meta_holes = {};  // as EdgeInsert's
    std::optional<uint32_t> target_key_param = {};  // the parameter (from 0) that gave k
  };
  struct CreateTable {
    std::string table;  // a copy of schema.collection
    TableSchema schema;
  };
  struct CreateIndex {
    std::string table;
    std::vector<std::string> fields;  // at least one
    std::optional<std::string> name;
    IndexMethod method = IndexMethod::Btree;
  };
  struct DropTable {
    std::string table;
    bool if_exists = false;
  };
  struct DropIndex {
    std::string table;
    std::string field;
    bool if_exists = false;
    IndexMethod method = IndexMethod::Btree;
  };
  struct AlterTable {
    std::string table;
    AlterTableOp op;
  };
  struct Reindex {
    std::string table;
    std::vector<std::string> fields;  // at least one
    IndexMethod method = IndexMethod::Btree;
  };
  struct Begin {};
  struct Commit {};
  struct Rollback {};
  struct Compact {};
  struct SetWalFormat {
    bool binary = false;
  };
  struct SetWalMode {
    bool logical = false;
  };
  struct SetWalSync {
    WalSyncLevel level = WalSyncLevel::Full;
  };

  using Variant =
      std::variant<InsertRow, Delete, Update, InsertRows, InsertEdges, DeleteEdges,
                   MatchInsertEdges, CreateTable, CreateIndex, DropTable, DropIndex, AlterTable,
                   Reindex, Begin, Commit, Rollback, Compact, SetWalFormat, SetWalMode, SetWalSync>;

  Variant v;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(v);
  }
  template <typename T>
  T& as() {
    return std::get<T>(v);
  }
};

}  // namespace tolvane::sql
