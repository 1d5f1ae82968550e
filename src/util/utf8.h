// UTF-8 checks: the length of one well-formed sequence (the JSON readers),
// strict validation (binary string values, field names, slugs) and lossy
// conversion that replaces each maximal invalid subpart by U+FFFD.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::inline util {

// Length (1 to 4) of the well-formed sequence at s[i], or 0 when it is not
// well formed; then *invalid_len, when given, is the length of the maximal
// invalid subpart.
size_t utf8_seq_len(std::string_view s, size_t i, size_t* invalid_len = nullptr);

bool is_valid_utf8(std::string_view s);
// Every invalid sequence (the longest prefix of a well-formed sequence, or a
// single byte) becomes U+FFFD, as Unicode's "maximal subpart" practice says.
std::string utf8_lossy(std::string_view s);
// The decoder's message for the first ill-formed sequence of `s` ("invalid
// utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte
// sequence from index I" when the bytes end inside a sequence), for readers
// of records that refuse a string.
std::string utf8_error_text(std::string_view s);

}  // namespace tolvane::util
