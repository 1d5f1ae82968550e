// Test helper: a hop of a MATCH pattern, written compactly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plan/graph_stmt.h"

// A hop to `dest` over lo..hi edges of `type` (empty: any type), backward
// or not, ending on members of `label` when given.
inline tolvane::HopSpec hop(std::string dest, uint32_t lo = 1, uint32_t hi = 1,
                            std::string_view type = "", bool backward = false,
                            std::optional<std::string> label = std::nullopt) {
  tolvane::HopSpec h;
  h.dest_var = std::move(dest);
  h.min_depth = lo;
  h.max_depth = hi;
  h.type_hash = type.empty() ? 0 : tolvane::match_name_hash(type);
  h.backward = backward;
  h.dest_collection = std::move(label);
  return h;
}
