// Raw-text scanner over a JSON object given as text: finds top-level members
// without building a value. String-aware and depth-aware: a nested member or
// text inside a string never matches. White space around the colon is allowed.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace tolvane {

struct MemberSpan {
  size_t member_begin;  // the key's opening quote
  size_t value_begin;   // first byte of the value
  size_t value_end;     // one past the value's last byte
};

// Skips white space from pos; returns the new position.
size_t json_skip_ws(std::string_view t, size_t pos);
// Skips one value starting at pos (no full validation); nullopt if malformed/truncated.
std::optional<size_t> json_skip_value(std::string_view t, size_t pos);

// Calls f(key, span) for each top-level member, in text order, until f returns
// false. The key is the raw text between its quotes (escapes not decoded).
// Returns false when the text is not an object or is malformed.
bool json_for_each_top_member(std::string_view text,
                              const std::function<bool(std::string_view, const MemberSpan&)>& f);

// The last top-level member named key (escaped keys compared decoded).
std::optional<MemberSpan> json_find_top_member(std::string_view text, std::string_view key);
// The text of that member's value.
std::optional<std::string_view> json_top_member_text(std::string_view text, std::string_view key);

// Decodes the escapes of a raw key; returns false when malformed.
bool json_unescape_key(std::string_view raw, std::string& out);

}  // namespace tolvane
