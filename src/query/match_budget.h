// The work budget of one graph MATCH query. Walks keep their plain semantics
// (no visited set), so a dense graph with a wide depth range grows
// geometrically; every stage of the query charges one shared budget and the
// query fails with a clear error once it is spent, instead of exhausting
// memory. Charged: every walk entry created at every hop and level, every
// node held in a walked list, and every binding row built.
#pragma once
#include <cstdint>
#include <limits>
#include <string>

#include "util/result.h"

namespace tolvane::inline query {

// Units of work one MATCH query may spend (far above what a neighbourhood
// query of a large social graph needs).
inline constexpr uint64_t kMatchWorkLimit = 10'000'000;

struct MatchBudget {
  uint64_t limit = kMatchWorkLimit;
  uint64_t used = 0;  // saturates; never wraps

  // Adds n units; false once the total is past the limit.
  bool charge(uint64_t n) {
    used = n > std::numeric_limits<uint64_t>::max() - used ? std::numeric_limits<uint64_t>::max()
                                                           : used + n;
    return used <= limit;
  }
  bool exceeded() const { return used > limit; }

  // "graph pattern too large: more than {limit} walks; narrow the start, the
  // depth range or the edge type"
  Error error() const {
    return Error::sql("graph pattern too large: more than " + std::to_string(limit) +
                      " walks; narrow the start, the depth range or the edge type");
  }
};

}  // namespace tolvane::query
