// Encoded postings lists of the BM25 index.
//
// One list holds one term's postings in ascending doc_id order, all integers
// little-endian:
//   count  4 bytes   number of postings
//   then per posting:
//     delta  LEB128 (1 to 10 bytes)  doc_id minus the previous doc_id (the
//                                    first posting's full id)
//     tf     LEB128 (1 to 5 bytes)   occurrences of the term in the document
// The index keeps every list in one byte string, each list starting at an
// 8-byte boundary (zero bytes pad the gap), and finds a term's list through
// its TermEntry.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::inline bm25 {

struct Posting {
  uint64_t doc_id = 0;
  uint32_t tf = 0;
  bool operator==(const Posting&) const = default;
};

// Where one term's list lies in the postings blob.
struct TermEntry {
  uint64_t offset = 0;  // a multiple of 8
  uint32_t len = 0;     // bytes
  bool operator==(const TermEntry&) const = default;
};

// The encoded list of postings sorted by doc_id.
std::string encode_postings_to_file(std::span<const Posting> postings);

// Unsigned LEB128 at the front of `bytes`: (value, bytes read). At most 10
// bytes are read; the tenth supplies only bit 63 (its other bits are
// ignored). Nothing when the bytes end before a byte with the high bit
// clear, or when the tenth byte has its high bit set.
std::optional<std::pair<uint64_t, size_t>> decode_varint(std::string_view bytes);

}  // namespace tolvane::bm25
