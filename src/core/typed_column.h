// TypedColumn: one member that a table declares INTEGER, REAL or TEXT, held
// for every member of the table by its place in the member list, so that a
// scan testing the member reads arrays instead of each record's text.
//
// An entry holds the member's value only when it is a plain value of the
// declared kind whose every test and order gives what the member scanner's
// value gives: for INTEGER and REAL a number a double holds exactly, with
// the form it is stored in (an integer of at most 2^53 in magnitude, or a
// finite double other than -0.0: 1.0 and 1e3 are held as doubles, 1 and
// 1000 as integers); for TEXT a string. Anything else (the member missing
// or null, -0.0, an integer past 2^53, a value of another kind the schema
// lets in or a writer put there, an array, an object, a dead place, an
// unreadable record) is kOther: the record answers for that row.
//
// TypedColumns keeps the columns built so far and a log of the nodes
// written since (an add, a rewrite or a removal, O(1) each). A column is
// brought current on use: places whose id changed (the member list grew or
// was compacted) and the logged nodes are read again; when the log grows
// past an eighth of the nodes it is dropped and every column is built again
// on its next use. No log is kept while no column exists.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/id_list.h"
#include "schema/schema.h"
#include "util/json.h"

namespace tolvane::inline core {

class CoreDB;

struct TypedColumn {
  enum Kind : uint8_t { kOther, kInteger, kReal, kText };
  FieldType type = FieldType::Text;
  std::vector<uint64_t> ids;    // by place: the id read there, 0 for a dead place
  std::vector<uint8_t> kind;    // by place
  std::vector<double> number;   // by place, where kind is kInteger or kReal
  std::vector<std::string> text;  // by place, where kind is kText
  uint64_t members_stamp = 0;   // the member list's stamp when last brought current
  uint64_t epoch = 0;           // the log's epoch it was built in
  uint64_t seen = 0;            // log entries read so far
  uint64_t changes = 0;         // counts the changes of its entries

  static constexpr uint32_t kNoCode = UINT32_MAX;

  size_t size() const { return kind.size(); }
  // The value held at place (its kind not kOther), as the record's member
  // reads.
  Json value(size_t place) const;
  // A code by place for the value held there, kNoCode where none is: equal
  // values share one code (numbers by value, 1 and 1.0 alike), distinct
  // values never do. Made on first use and again after a change.
  const std::vector<uint32_t>& value_codes() const;

  // The forms of the numbers held: whether some is a double, and whether
  // some is not plain (plain: an integer below 2^53 in magnitude, or a
  // double with a fraction; not plain: an integer of 2^53, a whole double).
  // Made on first use and again after a change.
  struct NumberForms {
    bool doubles = false;
    bool unplain = false;
  };
  NumberForms number_forms() const;

  // value_codes' codes and the count of changes they were made at.
  mutable std::vector<uint32_t> codes;
  mutable uint64_t codes_made_at = UINT64_MAX;
  // number_forms' answer and the count of changes it was made at.
  mutable NumberForms forms;
  mutable uint64_t forms_made_at = UINT64_MAX;
};

// Whether a member declared `type` gets a TypedColumn: INTEGER, REAL, TEXT.
bool typed_column_type(FieldType type);

class TypedColumns {
 public:
  // Notes that the record of node id was added, rewritten or removed;
  // `nodes`: the number of nodes stored.
  void note(uint64_t id, size_t nodes);
  // The column of `field` declared `type` over `members` (the member list of
  // `collection`), current. Valid until the next write.
  const TypedColumn& get(const CoreDB& db, uint64_t collection, std::string_view field,
                         FieldType type, const IdList& members);

 private:
  void read_into(const CoreDB& db, std::string_view field, TypedColumn& c, size_t place,
                 uint64_t id, std::string& scratch) const;
  void build(const CoreDB& db, std::string_view field, TypedColumn& c,
             const IdList& members) const;
  void resync(const CoreDB& db, std::string_view field, TypedColumn& c,
              const IdList& members) const;

  absl::flat_hash_map<std::pair<uint64_t, std::string>, std::unique_ptr<TypedColumn>> columns_;
  std::vector<uint64_t> notes_;
  uint64_t base_ = 0;   // log position of notes_[0]
  uint64_t epoch_ = 1;  // changes when the log is dropped
};

}  // namespace tolvane::core
