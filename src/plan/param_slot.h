// ParamSlot: a parameter that a parsed statement copies into a value
// position (CheckedSlot: one it checks there too). The parser tags the record holding the value with the slot, so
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

// A parameter whose value the statement checks where it takes it (a count:
// LIMIT, OFFSET). `tok`, the token it stands at, orders the checks of a
// kept form's binding as a parse orders its errors: the first in the text.
struct CheckedSlot {
  uint32_t param = 0;
  uint32_t tok = 0;
  friend bool operator==(const CheckedSlot&, const CheckedSlot&) = default;
};

// A parameter that gives a number of a condition (a score threshold, a
// distance, a point's coordinate, a VECTOR_NEAR k, a BETWEEN bound, a
// coordinate of a polygon's vertex): the member of the record it lands in.
struct NumberSlot {
  enum class Of : uint8_t { X, Lat, Lon, K, Lo, Hi, VertexLat, VertexLon };
  Of of = Of::X;
  CheckedSlot slot;
  uint32_t vertex = 0;  // VertexLat, VertexLon: the vertex, from 0, in the polygon
  friend bool operator==(const NumberSlot&, const NumberSlot&) = default;
};

}  // namespace tolvane::plan
