#include "query/node_columns.h"

namespace tolvane::inline query {

NodeColumns::NodeColumns(const CoreDB& db, std::span<const std::string> fields) {
  cols_.reserve(fields.size());
  for (const std::string& f : fields) cols_.push_back(&db.field_column(f));
}

// Out of line, with the columns' hints inlined here: inlined into a caller's
// row loop, GCC (12, with NDEBUG) judged the loop free of effects and
// removed every hint.
[[gnu::flatten]] void NodeColumns::prefetch(uint32_t d) const {
  for (const FieldColumn* c : cols_) c->prefetch(d);
}

}  // namespace tolvane::query
