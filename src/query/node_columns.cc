#include "query/node_columns.h"

#include <algorithm>

namespace tolvane::inline query {

NodeColumns::NodeColumns(const CoreDB& db, std::span<const std::string> fields,
                         uint64_t upcoming) {
  if (fields.empty()) return;
  cols_.reserve(fields.size());
  for (const std::string& f : fields) {
    // Every field hears of the reads, so that all reach their columns together.
    cols_.push_back(db.field_column(f, std::max<uint64_t>(upcoming, 1)));
  }
  ready_ = std::find(cols_.begin(), cols_.end(), nullptr) == cols_.end();
}

}  // namespace tolvane::query
