// Hit: one result row of a read query, as every read path returns it.
//
// A row that stands for one node carries the node's slug and id; a computed
// row (groups, aggregates, EXPLAIN, SHOW, graph executors) has an empty slug
// and id 0, and its payload is a JSON object.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tolvane::inline query {

struct Hit {
  std::string slug;              // empty for a computed row
  std::optional<Json> payload;   // absent only for an unreadable record with no projection
  uint64_t id = 0;               // node id; 0 for a computed row

  // A computed row: empty slug, id 0, the given object as payload.
  static Hit computed(Json object) { return Hit{std::string(), std::move(object), 0}; }

  friend bool operator==(const Hit&, const Hit&) = default;
};

using HitList = std::vector<Hit>;

// A row with its payload as text: the payload's compact JSON text with
// sorted keys (its dump).
struct TextHit {
  std::string slug;                    // empty for a computed row
  std::optional<std::string> payload;  // absent where a Hit's payload is
};

}  // namespace tolvane::query
