// UUID parsing and printing; v4 from getrandom, v5 through libuuid's SHA-1
// name-based generator.
#include "scalar/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

namespace tolvane::inline scalar {

namespace {

// Gives the digit's value 0 to 15 in either letter case, or -1 so that read_hex can refuse the
// whole text on any other byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens exactly at the hyphenated positions
// when hyphenated is set.
std::optional<UuidBytes> read_hex(std::string_view t, bool hyphenated) {
  UuidBytes out{};
  size_t pos = 0;
  // parse_uuid passes exactly 32 characters, or 36 when hyphenated, so pos stays in range: 16
  // bytes of 2 digits each, plus one hyphen before bytes 4, 6, 8 and 10 (after 8, 4, 4 and 4
  // digits).
  for (size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (t[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(t[pos]), lo = hex_value(t[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

}  // namespace

UuidBytes uuid_dns_namespace() {
  return {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
          0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
}

std::optional<UuidBytes> parse_uuid(std::string_view t) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Length alone picks the form: 32 is simple, 36 hyphenated, 38 braced, and 45 is the 9-character
  // "urn:uuid:" prefix plus 36.
  if (t.size() == 32) return read_hex(t, false);
  if (t.size() == 36) return read_hex(t, true);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return read_hex(t.substr(1, 36), true);
  if (t.size() == 45 && t.substr(0, 9) == kUrn) return read_hex(t.substr(9), true);
  return std::nullopt;
}

std::string format_uuid(const UuidBytes& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 15]);
  }
  return out;
}

std::string uuid_v4() {
  UuidBytes u;
  size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted (EINTR); the loop resumes at got
  // until all 16 bytes are filled.
  while (got < u.size()) {
    ssize_t n = getrandom(u.data() + got, u.size() - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel CSPRNG: libuuid's own random source.
      uuid_t raw;
      uuid_generate_random(raw);
      std::memcpy(u.data(), raw, 16);
      // Returned as libuuid made it, without the version and variant edits below; its random
      // generator already produces a version-4 layout.
      return format_uuid(u);
    }
  }
  // Keeps the low nibble and sets the high nibble to 4, e.g. 0xd3 becomes 0x43.
  u[6] = uint8_t((u[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to binary 10, e.g. 0xff becomes 0xbf.
  u[8] = uint8_t((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return format_uuid(u);
}

std::string uuid_v5(std::string_view ns, std::string_view name) {
  // Any namespace text that parse_uuid refuses, including an empty one, falls back to the DNS
  // namespace.
  UuidBytes nsb = parse_uuid(ns).value_or(uuid_dns_namespace());
  uuid_t ns_raw, out;
  std::memcpy(ns_raw, nsb.data(), 16);
  uuid_generate_sha1(out, ns_raw, name.data(), name.size());
  UuidBytes u;
  std::memcpy(u.data(), out, 16);
  return format_uuid(u);
}

}  // namespace tolvane::scalar
