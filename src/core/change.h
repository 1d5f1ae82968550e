// Durable changes: the records a write hands to CoreDB::apply, the one way
// to change what a database holds. Each record names one kind of write and
// views (or takes over) what it writes; none copies a document. A change's
// log entries (written and read back by change_codec.h) are the ones replay
// reads back into the same change.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/document_facts.h"
#include "core/index_methods.h"
#include "schema/alter_op.h"
#include "schema/schema.h"
#include "util/json.h"

namespace tolvane::inline core {

class RowPrinter;  // core/row_printer.h

// One vector of a write, stored after its documents.
struct VectorWrite {
  std::string slug;
  std::string field;
  std::vector<float> floats;
};

// One edge write of a statement: a link (with metadata when `meta` holds its
// JSON text) or, with `unlink`, the removal of every edge of the type.
struct EdgeWrite {
  std::string_view from;
  std::string_view to;
  std::string_view edge_type;
  std::optional<std::string_view> meta;
  bool unlink = false;
};

// One stored document rewritten by a statement: the node and its new JSON
// text, which must be a JSON object (an edit of the node's stored object).
struct RecordRewrite {
  uint64_t id = 0;
  std::string_view text;
};

// A fast UPDATE as the logical log mode logs it: its selection and SET list
// as JSON texts, and the time the rows were stamped with. Replay hands it to
// the replayer installed at open (UpdateReplayer).
struct LogicalUpdate {
  std::string steps_json, updates_json;
  int64_t now_ms = 0;
};

namespace change {

// The upsert of one document and the vectors that follow it. `json` and
// `payload` are the same document (the text is stored, spliced). `time_ms`
// stamps the write (none: the clock); replay passes the logged time. With
// `print_value`, `json` is unused and the stored text is printed from
// `payload` as PutRows prints each row's (a statement's row reads back the
// same whichever form wrote it).
struct Put {
  std::string_view slug;
  std::string_view json;
  const Json* payload = nullptr;
  std::span<VectorWrite> vectors = {};
  std::optional<int64_t> time_ms = std::nullopt;
  bool print_value = false;
  // The document's facts when the caller has them (put reads them off the
  // text and leaves `payload` null); none: read off `payload`.
  const DocumentFacts* facts = nullptr;
  // The slug's node id when the caller has hashed it already.
  std::optional<uint64_t> id = std::nullopt;
};
// The bulk upsert: many documents (taken over) and the vectors after them.
// The stored and logged text of each is the compact JSON of the completed
// value. The rows are read, never changed: a refused batch hands them back
// as they came. With a `printer`, the rows are its own (`rows` stays empty)
// and each prints its stored text itself.
struct PutRows {
  std::vector<std::pair<std::string, Json>> rows;
  std::span<VectorWrite> vectors = {};
  const RowPrinter* printer = nullptr;
};
// The removal of each slug's node with its edges, vectors and index entries
// (logged also for a slug without a node, which loses only its edges).
struct Remove {
  std::span<const std::string> slugs;
  bool statement = true;  // false: a single call's (its log failure texts)
};
// Edge writes in order, counted as the edges they add and remove (an unlink
// counts every parallel edge it takes, none when there was none). A
// statement's refusals of an edge are message errors; a single call's
// (`statement` false) keep the kind of the check.
struct Edges {
  std::span<const EdgeWrite> writes;
  bool statement = true;
};
// One vector of a node (checked before anything is logged).
struct PutVector {
  std::string_view slug;
  std::string_view field;
  std::vector<float> floats;
};
// Stored documents replaced outside the upsert (each node keeps its slug and
// collection): logged as `logical` when given, else as one Put per row. `may_add_geometry`: the edit wrote an object or an array;
// `may_change_keys`: it wrote `_key` or `_id`.
struct Rewrite {
  std::span<const RecordRewrite> rows;
  LogicalUpdate* logical = nullptr;
  bool may_add_geometry = false;
  bool may_change_keys = false;
};
// CREATE TABLE: the schema, replacing one of that name.
struct CreateTable {
  TableSchema schema;
};
// DROP TABLE: the members, indexes and schema of the table.
struct DropTable {
  std::string_view table;
};
// One ALTER TABLE operation.
struct AlterTable {
  std::string_view table;
  const AlterTableOp* op = nullptr;
};
// An index declaration recorded and built.
struct CreateIndex {
  std::string_view table;
  IndexMethod method{};
  std::span<const std::string> fields;
};
// An index declaration removed.
struct DropIndex {
  std::string_view table;
  IndexMethod method{};
  std::string_view field;
};

}  // namespace change

using Change = std::variant<change::Put, change::PutRows, change::Remove, change::Edges,
                            change::PutVector, change::Rewrite, change::CreateTable,
                            change::DropTable, change::AlterTable, change::CreateIndex,
                            change::DropIndex>;

}  // namespace tolvane::core
