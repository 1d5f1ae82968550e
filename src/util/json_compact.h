// The compact text of a JSON text without building its value: the bytes
// `Json::parse(text)->dump()` gives (no white space, object members sorted by
// key), produced in one pass over text for the texts this scanner vouches
// for. It refuses (returns false, out then holds partial output) any text it
// does not vouch for, valid or not: an escape other than \" \\ \b \f \n \r \t,
// a key holding an escape or a byte above 0x7F, duplicate keys, an integer of
// more than 18 digits, -0, a float out of the range of a double (an
// underflow included), nesting deeper than kJsonCompactDepth, malformed text.
// A float is written as the dump writes the value it reads as. A caller
// falls back to parse and dump on false.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::inline util {

inline constexpr size_t kJsonCompactDepth = 64;
// The capacity a call may use past the end of what it appends (working
// room, given back before it returns): a caller that reserves the text's
// size plus this much allocates once for most texts.
inline constexpr size_t kJsonCompactSpare = 16;

// Reused between calls so that the common small document allocates nothing
// beyond out.
struct JsonCompactScratch {
  struct Member {
    size_t begin = 0;  // the member's output ("key":value) in out
    size_t key_len = 0;
    size_t end = 0;
  };
  std::vector<Member> members;
  std::string moved;
  // A member of the outermost object: its key in the text, quotes included,
  // and its value's compact text, in the text itself when the text already
  // spells it compactly, else in `values`.
  struct TopMember {
    size_t key_begin = 0;
    size_t key_end = 0;
    size_t value_begin = 0;
    size_t value_end = 0;
    bool in_values = false;
  };
  std::vector<TopMember> top;
  std::string values;
};

// Appends the compact text of text to out; false when refused (see above).
bool json_compact_to(std::string_view text, std::string& out, JsonCompactScratch& scratch);

}  // namespace tolvane::util
