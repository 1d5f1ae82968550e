// UUIDs of the scalar functions and column defaults: random version 4 from
// the operating system's CSPRNG and name-based version 5 (SHA-1), printed as
// 36 lower-case characters with hyphens.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::inline scalar {

using UuidBytes = std::array<uint8_t, 16>;

// The DNS namespace, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
UuidBytes uuid_dns_namespace();

// Parses the standard textual forms: hyphenated (36 characters), simple (32
// hex digits), braced "{...}" and "urn:uuid:..." of the hyphenated form; hex
// digits in either letter case.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string format_uuid(const UuidBytes& u);

// A random version-4 UUID.
std::string uuid_v4();

// The version-5 UUID of the UTF-8 bytes of name in namespace ns; a namespace
// that is not a UUID is replaced by the DNS namespace.
std::string uuid_v5(std::string_view ns, std::string_view name);

}  // namespace tolvane::scalar
