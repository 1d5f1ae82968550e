// UTF-8 checks for the storage decoders: strict validation (binary string
// values, field names, slugs) and lossy conversion that replaces each maximal
// invalid subpart by U+FFFD (topology dictionary names).
#pragma once
#include <string>
#include <string_view>

namespace tolvane::storage {

bool is_valid_utf8(std::string_view s);
// Every invalid sequence (the longest prefix of a well-formed sequence, or a
// single byte) becomes U+FFFD, as Unicode's "maximal subpart" practice says.
std::string utf8_lossy(std::string_view s);

}  // namespace tolvane::storage
