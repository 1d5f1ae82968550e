// tvbin: the tagged binary form of JSON values whose object keys are field ids
// of a FieldTable, and the binary payload record built on it.
//
// Encoded value: one tag byte, then its payload. Counts, lengths and ids are
// unsigned LEB128 (util/coding.h, at most 10 bytes).
//   0 null | 1 false | 2 true
//   3 integer fitting signed 64: LEB128(zigzag(v))
//   4 double: 8 bytes IEEE-754 little-endian
//   5 unsigned above 2^63-1: LEB128(v)
//   6 string: LEB128 length, UTF-8 bytes
//   7 array: LEB128 count, elements
//   8 object: LEB128 count, then per member LEB128 field id and the value
//  11 zstd string: LEB128 string length, LEB128 compressed length, one frame
// Binary record: 0x02, CRC-32 of the body (u32 LE), body = one encoded value.
//
// Decoders never read outside their input and never reserve memory from a
// count they have not checked against the bytes that remain; every problem
// yields none. Nesting deeper than kMaxDecodeDepth fails
// (documents the system accepts nest at most 128 deep).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_table.h"
#include "util/json.h"
#include "util/coding.h"

namespace tolvane::inline storage::tvbin {

enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kDouble = 4,
  kBigUInt = 5,
  kString = 6,
  kArray = 7,
  kObject = 8,
  kZstdString = 11,
};

inline constexpr uint8_t kRecordByte = 0x02;
inline constexpr size_t kRecordHeaderSize = 5;  // 0x02 + CRC-32
inline constexpr size_t kMaxDecodeDepth = 512;
// Strings this long or longer are compressed when compress_strings is on.
inline constexpr size_t kCompressMinLength = 64;

// Appends the encoding of one value; object keys missing from the table are
// appended to it. compress_strings is off everywhere in this system.
void enc_value(const Json& v, FieldTable& table, bool compress_strings, std::string& out);
// The binary record: 0x02, CRC-32 of the body (little-endian), body.
std::string encode(const Json& v, FieldTable& table, bool compress_strings = false);

// Decodes one value at data[pos], advancing pos past it. Bytes after the
// value are not looked at. None on any damage.
std::optional<Json> dec_value(std::string_view data, size_t& pos, const FieldTable& table);
// Advances over one whole value without building it (framing only, no
// content checks); false on an invalid tag or when the input ends early.
bool skip_value(std::string_view data, size_t& pos);

// The body of a binary record: none unless the record is at least 5 bytes,
// starts with 0x02 and its CRC-32 matches. The view borrows from `record`.
std::optional<std::string_view> record_body(std::string_view record);

// For the payload store (`get`): the JSON value of a binary
// record (0x02, CRC, value; trailing bytes ignored), none when the record is
// short, its CRC differs or the value does not decode.
std::optional<Json> decode_record(std::string_view record, const FieldTable& table);
// For the payload store (`get_raw`): decode_record printed as
// compact JSON with sorted keys.
std::optional<std::string> record_to_json_text(std::string_view record, const FieldTable& table);

// `get_field`: the value of one top-level member of a binary
// record without decoding the others (members before it are skipped, nothing
// after it is read). None when the key is not in the table, the record is not
// a valid binary record of an object, the member is absent or undecodable.
std::optional<Json> get_field(std::string_view record, std::string_view key,
                              const FieldTable& table);
// Several top-level members in one walk, the CRC checked once; the result
// equals calling get_field for each key (the first member with a key's id
// wins; a member that does not decode is absent): the members found, sorted
// by name, each once. An invalid record gives an empty map (as the storage accessors'
// extract_stored_fields and try_tvbin_node_fields want the map).
JsonObject get_fields(std::string_view record, const std::vector<std::string>& keys,
                      const FieldTable& table);

}  // namespace tolvane::storage::tvbin
