// The members of a document that decide a set of values (group keys, sort
// keys, filtered or aggregated fields): the top-level names, each with the
// nested members its JSON paths walk to (MemberTree), so that a record is
// read for those alone: `a->'b'->>'c'` parses member c of b of a, not the
// rest of a. `whole` when some value needs the whole document.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "scalar/field_expr.h"
#include "util/json_prune.h"

namespace tolvane::inline query {

struct RowMembers {
  bool whole = false;
  std::vector<std::string> names;  // ascending, each once
  std::vector<MemberTree> trees;   // by name

  // The members the value of e reads.
  void add(const scalar::FieldExpr& e) {
    bool as_text = false;
    if (auto walk = e.walk(as_text)) {
      tree_of(walk->front()).add(walk->subspan(1));
      return;
    }
    std::vector<std::string> ms;
    if (!e.members(ms)) whole = true;
    for (const std::string& m : ms) add_name(m);
  }
  // A top-level member read whole.
  void add_name(const std::string& name) { tree_of(name).add({}); }

  // Fills row (an object, reused between records) with the members of the
  // stored bytes.
  void read(const CoreDB& db, std::string_view bytes, Json& row) const {
    db.extract_stored_fields_into(bytes, names, row.obj(), trees);
  }

 private:
  MemberTree& tree_of(const std::string& name) {
    auto it = std::lower_bound(names.begin(), names.end(), name);
    const size_t at = size_t(it - names.begin());
    if (it == names.end() || *it != name) {
      names.insert(it, name);
      trees.insert(trees.begin() + ptrdiff_t(at), MemberTree{});
    }
    return trees[at];
  }
};

}  // namespace tolvane::query
