// What the kinds that keep one index per field name (GIN, BM25) share about
// table schemas: which fields a schema change touches.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <absl/strings/string_view.h>

#include "core/catalog.h"
#include "core/index_event.h"
#include "schema/schema.h"

namespace tolvane::inline core {

// The fields a schema change touches, appended to `touched`, for a kind whose
// declarations are `list`, made by `methods`, and whose indexes are the keys
// of `indexes`: a removed declaration of one of the methods touches its
// field's index; a dropped table touches every index no table declares any
// more; a renamed column touches the old name's index and the new name when
// declared.
template <class Map>
void fields_touched_by(const Catalog& catalog, const SchemaChanged& e, DeclarationList list,
                       std::initializer_list<IndexMethod> methods, const Map& indexes,
                       std::vector<std::string>& touched) {
  auto has = [&](std::string_view field) {
    return indexes.contains(absl::string_view(field.data(), field.size()));
  };
  switch (e.kind) {
    case SchemaChangeKind::DeclarationRemoved: {
      bool ours = !e.method;
      for (IndexMethod m : methods) ours = ours || *e.method == m;
      if (ours && has(e.name)) touched.emplace_back(e.name);
      break;
    }
    case SchemaChangeKind::TableDropped:
      for (const auto& [field, _] : indexes) {
        if (!catalog.declares(list, field)) touched.push_back(field);
      }
      break;
    case SchemaChangeKind::ColumnRenamed:
      if (has(e.name)) touched.emplace_back(e.name);
      if (catalog.declares(list, e.new_name)) touched.emplace_back(e.new_name);
      break;
    case SchemaChangeKind::TableRenamed: break;
  }
}

}  // namespace tolvane::core
