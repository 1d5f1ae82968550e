// Reading an object record with RecordReader by a table of its members:
// members in any order, unknown ones skipped (still checked for
// well-formedness), a known one twice refused, a required one missing
// refused, and the array form refused (only the object form is written).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "schema/record_reader.h"

namespace tolvane::inline engine {

// How a record treats a member: required (absent is an error), defaulted
// (absent takes the default, null is a type error) or optional (absent and
// null both read as absent).
enum class Need : uint8_t { Required, Defaulted, Optional };

struct Member {
  std::string_view name;
  Need need;
};

// Reads one record, an object: members in any order, unknown ones skipped
// (still checked for well-formedness), a known one twice refused, a
// required one missing refused. each(i) is called with the reader at the
// value of every member i present (and, for an optional one, not null).
template <size_t N, class F>
void read_object(RecordReader& r, std::string_view expecting, const Member (&members)[N], F&& each) {
  static_assert(N <= 64);
  if (r.next_kind() != NextKind::Object) r.fail_invalid_type(expecting);
  uint64_t seen = 0;
  if (r.object_begin()) {
    do {
      std::string key = r.object_key();
      size_t i = 0;
      while (i < N && members[i].name != key) ++i;
      if (i == N) {
        r.skip_value();
        continue;
      }
      if (seen & (uint64_t(1) << i)) r.fail("duplicate field `" + key + "`", r.key_end());
      seen |= uint64_t(1) << i;
      if (members[i].need == Need::Optional && r.consume_null()) continue;
      each(i);
    } while (r.object_next());
  }
  for (size_t i = 0; i < N; ++i) {
    if (members[i].need == Need::Required && !(seen & (uint64_t(1) << i))) {
      r.fail_here("missing field `" + std::string(members[i].name) + "`");
    }
  }
}

}  // namespace tolvane::engine
