// Grouping read straight from a stored record's text: the group key of a
// record and the members its aggregates add, located in one pass over a
// plain JSON record and taken as they stand where the text settles them (a
// string without escapes, an integer, null or a missing member as a key; a
// number the quick reading takes, or a value that is no number, as an
// aggregated member). A record the text cannot settle is read as a parsed
// row by the caller.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan/item.h"
#include "query/row_members.h"
#include "scalar/agg_accum.h"
#include "scalar/field_expr.h"
#include "util/json_scan.h"
#include "util/value_order.h"

namespace tolvane::inline query {

class StoredGroupReader {
 public:
  // keys: the GROUP BY values; aggs: the aggregates by position (none for
  // other items); members: the members a row of them reads. keys, aggs and
  // members must outlive the reader.
  StoredGroupReader(const RowMembers& members, const std::vector<scalar::FieldExpr>& keys,
                    const std::vector<const Item*>& aggs);

  // Whether every key is a member or a JSON path and every aggregate a
  // member or "*" (else read() always refuses).
  bool usable() const { return usable_; }
  // Sets key to the group key append_group_key gives for the record's
  // values (joined by '\0' as the caller joins them) and reads the
  // aggregated members; false when only the parsed row can say.
  bool read(std::string_view bytes, std::string& key);
  // Adds the members read() read to the accumulators (made on first use).
  void push(std::vector<std::optional<scalar::AggAccum>>& accs) const;

 private:
  struct Key {
    size_t slot = 0;                     // in members.names
    std::span<const std::string> below;  // path keys under that member
    bool as_text = false;
  };
  struct Agg {
    size_t pos = 0;                   // in aggs
    std::optional<size_t> slot;       // none for "*"
  };
  // What one aggregated member adds: nothing (missing or null), a number,
  // or a value that is no number.
  enum class Added : uint8_t { Nothing, Number, Other };

  const RowMembers& members_;
  const std::vector<const Item*>& aggs_;
  bool usable_ = true;
  std::vector<Key> keys_;
  std::vector<Agg> agg_slots_;
  std::vector<std::optional<MemberSpan>> spans_;
  std::vector<std::pair<Added, ExactNumber>> added_;  // by agg_slots_
  std::string scratch_;
};

}  // namespace tolvane::query
