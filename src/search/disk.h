// The saved record of one search index, and the readers and writer of its
// parts. All integers little-endian, in this order:
//
//   magic          8 bytes  "TVSRCH02"
//   version        u32      2
//   field count F  u16      at most 256
//   field names    F times: u16 length, UTF-8 bytes
//   doc count N    u32
//   node ids       N times u64, in document-index order
//   token counts   N times F times u16: document 0's counts (field 0 first),
//                  then document 1's, ...
//   dictionary     u64 length, then the term dictionary image (search/fst.h)
//   postings       u64 length, then the postings bytes (search/index.h)
//   field entries  u32 count; each: u16 term length, term bytes, u8 field
//                  index, bitmap
//   block entries  u32 count; each: u16 term length, term bytes, u16 block,
//                  bitmap
//
// A bitmap is a u32 length and that many bytes of a portable Roaring bitmap
// of document indexes. Entries come in no defined order (the writer sorts
// them, so equal indexes give equal bytes); a repeated entry replaces the
// earlier one. The document index of a node id is rebuilt from the ids (a
// repeated id keeps its last position). Nothing follows the block entries.
//
// Every length and count is compared with the bytes that remain before
// anything is reserved for it. Errors are I/O errors: "unexpected end of
// file" when the bytes end first, or one of the invalid-data texts of
// SearchIndex::read_binary.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "search/index.h"
#include "text_index/roaring_bitmap.h"
#include "util/result.h"

namespace tolvane::inline search {

namespace search_format {
constexpr std::string_view kMagic = "TVSRCH02";
constexpr uint32_t kVersion = 2;
}  // namespace search_format

// Appends a u32 length and the bitmap's portable bytes.
void write_bitmap(std::string& out, const RoaringBitmap& b);
// Reads a u32 length n and n bytes off the front of `in` (which then advances
// by n + 4, whatever part of the n bytes the bitmap uses); fails with
// "unexpected end of file" or the Roaring checker's message, leaving `in`
// unchanged.
Result<RoaringBitmap> read_bitmap(std::string_view& in);
// Reads a u16 length and that many bytes of UTF-8; fails with "unexpected
// end of file" or the UTF-8 decoder's message, leaving `in` unchanged.
Result<std::string> read_string(std::string_view& in);

}  // namespace tolvane::search
