// Vector columns of declared tables put back into result rows.
#include "query/result_set_vectors.h"

#include <algorithm>
#include <cmath>

#include "core/core_db.h"

namespace tolvane::inline query {

namespace {

// The vector columns of the table the steps read (see resolve_vectors), each
// with its store.
std::vector<std::pair<std::string, const VectorStore*>> vector_columns(
    const CoreDB& db, const std::vector<Item>* select, const StepList& steps) {
  std::vector<std::pair<std::string, const VectorStore*>> columns;
  // Without any vector store no column can resolve, so the step and catalog lookups are skipped.
  if (!db.has_vector_stores()) return columns;
  // Only the first Collection step is looked at; steps without one yield no columns.
  auto coll = std::find_if(steps.begin(), steps.end(),
                           [](const Step& s) { return s.kind == StepKind::Collection; });
  if (coll == steps.end()) return columns;
  auto name = db.collection_name(coll->id);
  // A collection id with no name, or a name the catalog does not declare, yields no columns.
  if (!name) return columns;
  const TableSchema* schema = db.catalog().find(*name);
  if (!schema) return columns;
  for (const FieldDef& f : schema->fields) {
    if (f.ty != FieldType::Vector) continue;
    // A null select means every vector column; otherwise a column stays only if some item is a
    // Field without alias whose first key is the column name, so `SELECT v AS w` drops v.
    if (select && std::none_of(select->begin(), select->end(), [&](const Item& item) {
          return item.kind == Item::Kind::Field && !item.alias && item.keys.front() == f.name;
        })) {
      continue;
    }
    // A declared column with no store is skipped rather than giving empty arrays.
    const VectorStore* store = db.vector_store(f.name);
    if (!store) continue;
    columns.emplace_back(f.name, store);
  }
  return columns;
}

}  // namespace

bool has_vector_columns(const CoreDB& db, const std::vector<Item>* select,
                        const StepList& steps) {
  // The same column list resolve_vectors builds, so this answers true exactly when resolve_vectors
  // would set at least one column.
  return !vector_columns(db, select, steps).empty();
}

void resolve_vectors(const CoreDB& db, HitList& rows, const std::vector<Item>* select,
                     const StepList& steps) {
  const auto columns = vector_columns(db, select, steps);
  if (columns.empty()) return;
  for (Hit& row : rows) {
    if (!row.payload || !row.payload->is_object()) continue;
    for (const auto& [field, store] : columns) {
      auto v = store->get(row.id);
      // An id with no stored vector leaves that payload member as it was.
      if (!v) continue;
      JsonArray arr;
      arr.reserve(v->size());
      for (float x : *v) {
        // JSON has no number for NaN or infinity, so such components become null: [1.5, NaN]
        // becomes [1.5, null].
        if (std::isfinite(x)) {
          arr.emplace_back(double(x));
        } else {
          arr.emplace_back(nullptr);
        }
      }
      row.payload->set(field, Json(std::move(arr)));
    }
  }
}

}  // namespace tolvane::query
