// DocumentFacts: what the single upsert reads of a document's top-level
// members — whether it is an object, its string `_collection`, which
// reserved members it already holds. Read off a parsed value, or found while
// the text is checked (no value built); the check cannot tell a member that
// may hold a geometry, or an escaped `_collection`, and then asks for the
// parsed value (`value_needed`).
#pragma once
#include <optional>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline core {

struct DocumentFacts {
  bool object = false;
  bool empty = true;  // an object without members
  bool has_created = false;
  bool has_updated = false;
  bool has_id = false;
  bool has_key = false;
  // The string `_collection`: a view of the value, or of the text it was
  // found in (unescaped there).
  std::optional<std::string_view> collection;
  // The text alone does not settle the write: parse the value and take its
  // facts instead.
  bool value_needed = false;
};

DocumentFacts document_facts(const Json& payload);

// Checks the text as Json::parse does (the same refusals and messages) and
// reads the facts off its top-level members.
Result<DocumentFacts> scan_document_facts(std::string_view text, JsonParseScratch& scratch);

}  // namespace tolvane::core
