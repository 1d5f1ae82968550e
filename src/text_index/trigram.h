// Trigrams of texts and of LIKE patterns, and their 32-bit keys, shared by
// the GIN and GiST indexes.
//
// Case mapping: both sides go through one context-free mapping, full Unicode
// case folding (ASCII letters simply lower-cased). Folding maps each
// character on its own, so when a piece occurs in a text, the folded piece
// occurs in the folded text, and a text's trigrams include every trigram of
// every piece it contains, whatever the case flag of the match (the lower
// case of a character, final sigma included, folds as the character does).
// Index lookups therefore only ever widen the candidate set.
//
// Text trigrams: fold the text and take its characters; fewer than three
// yield none. Otherwise one space goes before the first and after the last
// character and every run of three characters is a trigram, left to right
// ('Ab c' yields ' ab', 'ab ', 'b c', ' c ').
//
// Pattern trigrams: the pieces the matcher looks for (pattern trimmed of
// Unicode White_Space at both ends, leading and trailing '%' removed, split
// at '%', empty pieces dropped; '_' is an ordinary character), each folded,
// and every run of three characters of each piece, with no added spaces. A
// pattern none of whose pieces has three characters, or that is not valid
// UTF-8, yields no trigram: an index cannot answer it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::inline text_index {

// Full Unicode case folding of UTF-8 text; ill-formed bytes become U+FFFD.
std::string case_fold(std::string_view text);

// 32-bit FNV-1a of the bytes (offset basis 0x811C9DC5, prime 0x01000193).
uint32_t trigram_key(std::string_view trigram);

// The text's trigrams in text order, repeats included.
std::vector<std::string> extract_trigrams(std::string_view text);

// The literal pieces of a LIKE pattern, as the matcher sees them.
std::vector<std::string_view> like_pieces(std::string_view pattern);

// The trigrams a matching text must contain, in pattern order; none when
// the pattern yields no trigram.
std::optional<std::vector<std::string>> extract_pattern_trigrams(std::string_view pattern);

// The list with later repeats removed; first occurrences keep their order.
std::vector<std::string> dedup_trigrams(std::vector<std::string> trigrams);

// Keys of the text's trigrams in text order, repeats included (appended to
// out, which is cleared first).
void text_trigram_keys(std::string_view text, std::vector<uint32_t>& out);

// Distinct keys of the pattern's trigrams, in pattern order; none when the
// pattern yields no trigram.
std::optional<std::vector<uint32_t>> pattern_trigram_keys(std::string_view pattern);

}  // namespace tolvane::text_index
