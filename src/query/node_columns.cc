#include "query/node_columns.h"

namespace tolvane::inline query {

NodeColumns::NodeColumns(const CoreDB& db, std::span<const std::string> fields) {
  cols_.reserve(fields.size());
  for (const std::string& f : fields) cols_.push_back(&db.field_column(f));
}

}  // namespace tolvane::query
