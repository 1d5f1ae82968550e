// PlanOptions: what the planners (query/planner.h) are asked for beside the
// statement.
#pragma once

namespace tolvane::inline plan {

struct PlanOptions {
  // Every short-cut off: the general route answers (the differential tests
  // compare every route against it).
  bool general = false;
};

}  // namespace tolvane::plan
