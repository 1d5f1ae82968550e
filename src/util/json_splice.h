// Reserved-member splicing: sets top-level members of a JSON object given as
// text without parsing and re-printing it. Only top-level members are edited
// (found with the member scanner of json_scan.h): a nested member of the same
// name or the same text inside a string value is never touched, and a member
// written with white space around its colon is replaced, not duplicated.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::inline util {

// One member to set: its name and its new value, already printed as JSON text.
struct SpliceField {
  std::string_view key;
  std::string_view value;
};

// Sets every field, in order, as a sequence of single splices would: the last
// top-level member of that name gets the new value in place (key, colon and
// white space kept as written); a field without such a member is appended
// before the object's closing brace as "key":value, preceded by a comma unless
// the object is empty. Nothing else in the text changes. Writes the result to
// `out` (replacing its content) and returns true; false, with `out`
// unspecified, when the text is not a well-formed object at the top level.
bool splice_json_fields_to(std::string_view raw, std::span<const SpliceField> fields,
                           std::string& out);

// The same, returning the text (none when not a well-formed object).
std::optional<std::string> splice_json_fields(std::string_view raw,
                                              const std::vector<SpliceField>& fields);

// One field; see splice_json_fields.
std::optional<std::string> splice_json_field(std::string_view raw, std::string_view key,
                                             std::string_view value);

}  // namespace tolvane::util
