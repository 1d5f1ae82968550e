// Parsing only the parts of a JSON value a reader walks to: a reader of
// `a->'b'->>'c'` needs member c of member b of a, not the rest of a. A
// MemberTree names the nested members needed below a value; json_parse_pruned
// parses the value as an object holding just those (found with the member
// scanner, the last of a name winning as in the parser), and any value that
// is not an object, or that a reader needs whole, in full. Walking a path of
// the tree gives the same value on the pruned object as on the full parse.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline util {

struct MemberTree {
  bool whole = false;  // needed whole (or with no members named below it)
  std::vector<std::pair<std::string, MemberTree>> below;  // by name, ascending

  // Notes that the path (member names, outermost first) is read.
  void add(std::span<const std::string> path);
  bool pruned() const { return !whole && !below.empty(); }
};

// The value of `text` with only the members of `tree` kept in its objects;
// an error where the full parse of a kept part fails.
Result<Json> json_parse_pruned(std::string_view text, const MemberTree& tree,
                               JsonParseScratch& scratch);

}  // namespace tolvane::util
