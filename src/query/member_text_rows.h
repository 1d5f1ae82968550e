// Rows of a select list of plain members and literals written as text
// straight from each stored text record: the members located in place
// (json_locate_members) and each value copied in its compact form
// (util/json_compact.h), the columns in the order of an object's keys. The
// text is the dump of the row the whole-document route builds, byte for
// byte; a record this writer cannot vouch for is left to that route.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/item.h"
#include "util/json_compact.h"
#include "util/json_scan.h"

namespace tolvane::inline query {

class MemberTextRows {
 public:
  // None unless every item is a top-level member or a literal.
  static std::optional<MemberTextRows> of(const std::vector<Item>& select);

  // Appends to out the row of the stored record bytes. False, with out
  // holding partial output, when the record is not JSON text or the compact
  // writer does not vouch for a value or the scanner for the record: the
  // caller then builds that row from values.
  bool write(std::string_view bytes, std::string& out);

 private:
  MemberTextRows() = default;
  struct Column {
    std::string head;  // the column's key, quoted and escaped, and the colon
    int member = -1;   // its member's place in names_; -1: a literal
    std::optional<std::string> literal;  // a literal's text (none: no value)
  };
  std::vector<Column> columns_;     // in key order
  std::vector<std::string> names_;  // the members read, sorted, each once
  std::vector<std::optional<MemberSpan>> spans_;
  std::string scratch_;
  JsonCompactScratch compact_;
};

}  // namespace tolvane::query
