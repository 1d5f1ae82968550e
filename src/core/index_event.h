// The events the write path reports to the index registry. Each is a plain
// record of views: they are valid only for the duration of the call that
// delivers them.
//
// Texts are stored JSON texts (what the payload store holds for the node);
// collections are the documents' string `_collection` members, empty for a
// node without a collection.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "schema/schema.h"

namespace tolvane::inline core {

struct NodeData;

// A node upsert (single, bulk or replayed): the old text and collection when
// the node existed before, and the new ones.
struct NodeUpserted {
  uint64_t id = 0;
  std::optional<std::string_view> old_text;  // none for a new node (or no index asked for it)
  std::string_view old_collection;
  std::string_view new_text;
  std::string_view new_collection;
  // The node's entry as the write left it (none: a kind looks it up).
  const NodeData* node = nullptr;
};

// A node removal; the text and collection it had.
struct NodeRemoved {
  uint64_t id = 0;
  std::optional<std::string_view> old_text;
  std::string_view old_collection;
};

struct VectorPut {
  uint64_t id = 0;
  std::string_view field;
  std::span<const float> vector;
};

struct VectorRemoved {
  uint64_t id = 0;
  std::string_view field;
};

// The stored document of a node changed outside the upsert (a record
// rewritten in place by an UPDATE or an ALTER TABLE); its collection is
// unchanged.
struct RecordRewritten {
  uint64_t id = 0;
  std::string_view collection;
  std::string_view old_text;
  std::string_view new_text;
};

// Schema changes of the table and index statements.
enum class SchemaChangeKind : uint8_t {
  DeclarationRemoved,  // DROP INDEX, DROP COLUMN, or a schema replaced by CREATE TABLE
  TableDropped,
  TableRenamed,
  ColumnRenamed,
};

struct SchemaChanged {
  SchemaChangeKind kind = SchemaChangeKind::DeclarationRemoved;
  std::string_view table;       // the table (collection) it concerns; the old name of a rename
  std::string_view name;        // the column or index name it concerns, when any; old column name
  std::string_view new_name;    // TableRenamed, ColumnRenamed: the new name
  // DeclarationRemoved: the method of the removed declaration (Btree stands
  // for both b-tree methods, "btree" and "hash"); none: every index of the
  // column.
  std::optional<IndexMethod> method = std::nullopt;
};

using IndexEvent =
    std::variant<NodeUpserted, NodeRemoved, VectorPut, VectorRemoved, RecordRewritten, SchemaChanged>;

}  // namespace tolvane::core
