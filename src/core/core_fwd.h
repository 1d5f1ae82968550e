// Declarations of the core's types for headers above the core that only
// refer to them.
#pragma once

namespace tolvane::inline core {

class CoreDB;
struct BTreeIndex;
class WriteGroup;

}  // namespace tolvane::core
