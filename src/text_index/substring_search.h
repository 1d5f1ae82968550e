// Substring search in time linear in the text: Knuth-Morris-Pratt over a
// border table built once per pattern, so no text byte is examined twice
// over however the pattern repeats itself.
#pragma once
#include <cstddef>
#include <string_view>

namespace tolvane::inline text_index {

// Fills borders[0 .. p.size()) with the Knuth-Morris-Pratt border table of p
// (not empty): borders[i] is the length of the longest proper prefix of
// p[0..i] that is also its suffix.
void kmp_borders(std::string_view p, size_t* borders);

// The end of the first occurrence of p (not empty) in text at or after
// from, or npos.
size_t kmp_find_end(std::string_view text, size_t from, std::string_view p, const size_t* borders);

// The start of that occurrence, or npos.
size_t kmp_find(std::string_view text, size_t from, std::string_view p, const size_t* borders);

}  // namespace tolvane::text_index
