// ParamSlot: a parameter that a parsed statement copies into a value
// position. The parser tags the record holding the value with the slot, so
// that a parse kept for its text takes each call's value at that place
// (sql/bind.h) instead of being parsed again.
#pragma once
#include <cstdint>

namespace tolvane::inline plan {

struct ParamSlot {
  uint32_t value = 0;  // which value of the record (Cond::values) the parameter is
  uint32_t param = 0;  // the parameter, from 0 ($1 is 0)
  friend bool operator==(const ParamSlot&, const ParamSlot&) = default;
};

}  // namespace tolvane::plan
