// The text of the StorageFailure a call throws, for tests of write failures.
#pragma once
#include <string>

#include "util/result.h"

namespace tolvane {

// "" when f throws no StorageFailure.
template <class F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const StorageFailure& e) {
    return e.what();
  }
  return "";
}

}  // namespace tolvane
