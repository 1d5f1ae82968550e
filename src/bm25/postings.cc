/*
 * Writes a postings list as a 4-byte count and then each posting's id delta and tf as varints, and
 * reads one varint back with its byte count.
 */
#include "bm25/postings.h"

#include "util/coding.h"

namespace tolvane::inline bm25 {

std::string encode_postings_to_file(std::span<const Posting> postings) {
  std::string out;
  out.reserve(4 + postings.size() * 3);
  const auto count = uint32_t(postings.size());
  put_le32(out, count);
  uint64_t prev = 0;
  for (const Posting& p : postings) {
    // With prev starting at 0, the first delta is the full id.
    put_uv(out, p.doc_id - prev);
    put_uv(out, p.tf);
    prev = p.doc_id;
  }
  return out;
}

std::optional<std::pair<uint64_t, size_t>> decode_varint(std::string_view bytes) {
  size_t pos = 0;
  std::optional<uint64_t> v = get_uv(bytes, pos);
  if (!v) return std::nullopt;
  return std::pair{*v, pos};
}

}  // namespace tolvane::bm25
