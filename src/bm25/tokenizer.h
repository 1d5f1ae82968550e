// The word tokenizer of the full-text indexes.
//
// The whole text is lower-cased with the full Unicode lower-case mapping of
// the root locale (so a capital sigma at the end of a word becomes the final
// form), then split into maximal runs of token characters: characters with
// the Alphabetic property or of general category Nd, Nl or No. A run is a
// token when its UTF-8 encoding is at least 3 bytes long ('ab' is dropped;
// 'abc', 'éa' and a single CJK ideograph are kept). Tokens come out in text
// order, repeats included; the position of a token is its 0-based ordinal
// among the kept tokens of the text.
//
// Ill-formed UTF-8 never forms part of a token.
//
// Speed: the text is cut at ASCII bytes that can neither be part of a token
// nor carry the context of the final-sigma rule (they are neither cased nor
// case-ignorable), so the pieces lower-case independently. A piece of ASCII
// bytes is split and lower-cased byte by byte, and a token without capitals
// is handed out as a view of the text itself; only pieces with other bytes
// go through ICU. tokenize_unicode is the plain path over the whole text,
// which every piece-wise result equals.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::inline bm25 {

std::vector<std::string> tokenize(std::string_view text);
std::vector<std::pair<std::string, uint64_t>> tokenize_with_positions(std::string_view text);

// Calls sink(token) for each token in text order. The view is valid only
// during the call.
using TokenSink = void (*)(void* ctx, std::string_view token);
void for_each_token(std::string_view text, void* ctx, TokenSink sink);

template <typename F>
void for_each_token(std::string_view text, F&& f) {
  for_each_token(text, const_cast<void*>(static_cast<const void*>(&f)),
                 [](void* ctx, std::string_view token) { (*static_cast<std::remove_reference_t<F>*>(ctx))(token); });
}

// The same tokens, computed by lower-casing the whole text with ICU and
// walking it character by character.
std::vector<std::string> tokenize_unicode(std::string_view text);

// True for the ASCII bytes at which the text may be cut into pieces that
// tokenize independently.
bool is_piece_break(unsigned char c);

}  // namespace tolvane::bm25
