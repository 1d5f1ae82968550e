#include "text_index/substring_search.h"

#include <cstring>

namespace tolvane::inline text_index {

// The Knuth-Morris-Pratt border table of p (not empty): borders[i] is the
// length of the longest proper prefix of p[0..i] that is also its suffix.
void kmp_borders(std::string_view p, size_t* borders) {
  borders[0] = 0;
  size_t k = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    while (k > 0 && p[i] != p[k]) k = borders[k - 1];
    if (p[i] == p[k]) ++k;
    borders[i] = k;
  }
}

// The end of the first occurrence of p (not empty) in text at or after
// from, or npos. Each text byte is read once and every fall-back along the
// border table is paid for by an earlier advance, so the search costs time
// linear in the text searched; while nothing is matched, memchr skips to the
// next byte that can start p.
size_t kmp_find_end(std::string_view text, size_t from, std::string_view p, const size_t* borders) {
  const size_t n = text.size(), m = p.size();
  const char* t = text.data();
  size_t q = 0;  // bytes of p matched so far, ending just before t[i]
  for (size_t i = from; i < n;) {
    if (q == 0) {
      if (n - i < m) return std::string_view::npos;
      const void* hit = std::memchr(t + i, p[0], n - i - m + 1);
      if (!hit) return std::string_view::npos;
      i = size_t(static_cast<const char*>(hit) - t) + 1;
      q = 1;
    } else {
      if (n - i < m - q) return std::string_view::npos;
      const char c = t[i++];
      while (q > 0 && c != p[q]) q = borders[q - 1];
      if (c == p[q]) ++q;
    }
    if (q == m) return i;
  }
  return std::string_view::npos;
}

size_t kmp_find(std::string_view text, size_t from, std::string_view p,
                             const size_t* borders) {
  const size_t end = kmp_find_end(text, from, p, borders);
  return end == std::string_view::npos ? end : end - p.size();
}

}  // namespace tolvane::text_index
