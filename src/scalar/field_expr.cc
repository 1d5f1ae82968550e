// Field expressions: JSON paths, simple-name test, item-name evaluation and
// epoch reading of field values.
#include "scalar/field_expr.h"

namespace tolvane::query {

namespace {

constexpr std::string_view kJpText = "__JP_TEXT__";
constexpr std::string_view kJpObj = "__JP_OBJ__";

// Walks the "__"-separated keys of rest from row through nested objects.
const Json* walk_keys(std::string_view rest, const Json& row) {
  const Json* cur = &row;
  size_t pos = 0;
  while (true) {
    size_t sep = rest.find("__", pos);
    std::string_view key = rest.substr(pos, sep == std::string_view::npos ? rest.npos : sep - pos);
    cur = cur->get(key);  // nullptr unless cur is an object holding key
    if (cur == nullptr) return nullptr;
    if (sep == std::string_view::npos) return cur;
    pos = sep + 2;
  }
}

}  // namespace

const Json* json_path_ref(std::string_view name, const Json& row) {
  if (name.starts_with(kJpText)) return walk_keys(name.substr(kJpText.size()), row);
  if (name.starts_with(kJpObj)) return walk_keys(name.substr(kJpObj.size()), row);
  return row.get(name);
}

std::optional<Json> json_path_get(std::string_view name, const Json& row) {
  const Json* v = json_path_ref(name, row);
  if (v == nullptr) return std::nullopt;
  if (name.starts_with(kJpText)) {
    if (v->is_string()) return *v;
    return Json(v->dump());
  }
  return *v;
}

bool is_simple_field(std::string_view name) {
  if (name.find("__") != name.npos || name.find("->") != name.npos) return false;
  return name.find_first_of("*()") == name.npos;
}

}  // namespace tolvane::query
