// FieldColumn: one member of every stored node's record, held by the node's
// dense number (NodeData::dense), so that a walk testing the member of the
// nodes it reaches reads an array instead of looking the node up and
// scanning its record.
//
// Each entry holds exactly what the member scanner (extract_stored_field)
// gives for the record: whether the record is no object, whether the member
// is missing, or the member's value when it is a scalar (null, a boolean, a
// number as stored: 1 and 1.0, -0.0, integers past 2^53, or a string);
// an array or object is left to the record (kRecord), as is a dense number
// no node holds (kNone).
//
// FieldColumns keeps the columns built so far and a log of the nodes
// written since (note: an add, a rewrite or a removal, O(1) each). A column
// is brought current on use by reading only the logged nodes again; when the
// log grows past an eighth of the nodes it is dropped and every column is
// built again on its next use, so that a write costs O(1) amortised. No log
// is kept while no column exists. A column is built the first time a walk
// asks for its field (get): one pass over the stored nodes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/json.h"

namespace tolvane::inline core {

class CoreDB;

// True when stored record bytes hold an object: JSON text whose first
// non-blank byte is '{', or a compressed or binary record (both hold
// documents, which are objects).
bool stored_record_is_object(std::string_view bytes);

struct FieldColumn {
  enum State : uint8_t { kNone, kNoObject, kMissing, kValue, kRecord };
  std::vector<uint8_t> state;  // by dense number
  std::vector<Json> value;     // by dense number; set where state is kValue
  uint64_t epoch = 0;          // the log's epoch it was built in
  uint64_t seen = 0;           // log entries read so far

  State at(uint32_t d) const { return d < state.size() ? State(state[d]) : kNone; }
  // Asks for d's entry, which a walk is about to read.
  void prefetch(uint32_t d) const {
    if (d >= state.size()) return;
    __builtin_prefetch(state.data() + d);
    // Both lines of a value that straddles two (a string's bytes may lie in
    // the second).
    const char* v = reinterpret_cast<const char*>(value.data() + d);
    __builtin_prefetch(v);
    __builtin_prefetch(v + sizeof(Json) - 1);
  }
};

// Which FieldColumns and how many writes it had noted: a column get()
// returned is still current, as it stands, while its stamp is unchanged.
struct FieldColumnsStamp {
  uint64_t owner = 0;   // this FieldColumns among every one made
  uint64_t writes = 0;  // writes noted
  friend bool operator==(const FieldColumnsStamp&, const FieldColumnsStamp&) = default;
};

class FieldColumns {
 public:
  FieldColumns();
  FieldColumnsStamp stamp() const { return {owner_, writes_}; }
  // Notes that the record of node id (dense number d) was added, rewritten
  // or removed; `nodes`: the number of nodes stored.
  void note(uint64_t id, uint32_t d, size_t nodes);
  // The column of `field`, current: built (one pass over the stored nodes)
  // when none is current, else brought current by reading the nodes written
  // since. Valid until the next write.
  const FieldColumn& get(const CoreDB& db, std::string_view field);
  // The column of `field` for a read of `rows` nodes that may also read
  // their records: one built and current, or brought current from the log
  // (as get), is returned; one not built (or dropped with the log) is
  // built only once the rows asked for this way since it was last built
  // add up to the stored nodes (`nodes`), so that its pass over them costs
  // no more than the record reads it replaces. None: read the records.
  const FieldColumn* get_if_worth(const CoreDB& db, std::string_view field, uint64_t rows,
                                  size_t nodes);

 private:
  struct Note {
    uint64_t id;
    uint32_t dense;
  };
  void read_into(const CoreDB& db, std::string_view field, FieldColumn& c, uint64_t id,
                 uint32_t d, std::string& scratch) const;
  void build(const CoreDB& db, std::string_view field, FieldColumn& c) const;

  absl::flat_hash_map<std::string, std::unique_ptr<FieldColumn>> columns_;
  // get_if_worth: the rows asked for by field while its column was not built.
  absl::flat_hash_map<std::string, uint64_t> asked_;
  std::vector<Note> notes_;
  uint64_t base_ = 0;   // log position of notes_[0]
  uint64_t epoch_ = 1;  // changes when the log is dropped
  uint64_t owner_;      // see FieldColumnsStamp
  uint64_t writes_ = 0;
};

}  // namespace tolvane::core
