// NodeColumns: listed top-level members of many nodes read by dense number
// from the field columns (CoreDB::field_column) instead of from the nodes'
// records. A column answers what the member scanner gives for the record (no
// object, a missing member, or a scalar value as stored); where it leaves
// the value to the record (an array or object, a number no column covers)
// the caller reads the record, so both routes give the same members.
//
// The first use of a field builds its column (one pass over the stored
// nodes); later uses read it as it is brought current by the writes since.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/core_db.h"
#include "util/json.h"

namespace tolvane::inline query {

class NodeColumns {
 public:
  NodeColumns(const CoreDB& db, std::span<const std::string> fields);
  // The columns given, in field order (each current: see field_column).
  explicit NodeColumns(std::span<const FieldColumn* const> columns)
      : cols_(columns.begin(), columns.end()) {}

  // Whether there are fields to read (else the caller reads records).
  bool ready() const { return !cols_.empty(); }
  // The column of field i.
  const FieldColumn& column(size_t i) const { return *cols_[i]; }

  // Asks for the entries of dense number d, which members(d) is about to
  // read.
  void prefetch(uint32_t d) const;

  enum class Answer : uint8_t {
    Members,   // found(i, value) was called for each member the record holds
    NoObject,  // the record holds no object (every member missing)
    Record,    // a column leaves it to the record: read the record
  };
  // The members of the node of dense number d, found(field position,
  // const Json& value) for each one present, in field order. Only after
  // ready(); on Record, found may have been called for leading fields.
  template <class F>
  Answer members(uint32_t d, F&& found) const {
    for (size_t i = 0; i < cols_.size(); ++i) {
      const FieldColumn& c = *cols_[i];
      switch (c.at(d)) {
        case FieldColumn::kValue: found(i, c.value[d]); break;
        case FieldColumn::kMissing: break;
        case FieldColumn::kNoObject: return Answer::NoObject;
        case FieldColumn::kNone:
        case FieldColumn::kRecord: return Answer::Record;
      }
    }
    return Answer::Members;
  }

 private:
  absl::InlinedVector<const FieldColumn*, 4> cols_;  // a few fields: off the heap
};

}  // namespace tolvane::query
