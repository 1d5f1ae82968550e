// Column type checks and vector values.
#include "exec/schema_check.h"

#include "geo/geometry.h"

namespace tolvane::inline exec {

namespace {

// The message names the field, the name of its declared type and the rejected value as printed by
// dump(), so the caller sees exactly what was refused.
sql::SqlError type_violation(const FieldDef& f, const Json& value) {
  return sql::SqlError::invalid_value("field '" + f.name + "': expected " +
                                      std::string(field_type_name(f.ty)) + ", got " +
                                      value.dump());
}

// A linear scan that returns the earliest field with that name, so only the first of two
// same-named declarations is checked; returns null when nothing matches.
const FieldDef* first_column(std::span<const FieldDef> fields, std::string_view name) {
  for (const FieldDef& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

bool value_fits_type(const Json& value, FieldType t) {
  // Null fits every type and is tested before the switch, so assigning null never fails the type
  // check.
  if (value.is_null()) return true;
  switch (t) {
    case FieldType::Text: return value.is_string();
    case FieldType::Integer:
    case FieldType::Real: return value.is_number();
    case FieldType::Timestamptz: return value.is_number() || value.is_string();
    case FieldType::Geo: return is_geometry(value);
    case FieldType::Vector: return value.is_array();
    case FieldType::Json: return true;
  }
  // Reached only for a FieldType outside the cases above, and such a value passes.
  return true;
}

std::optional<sql::SqlError> validate_payload_against_schema(std::span<const FieldDef> fields,
                                                             const Json& payload) {
  // A member the document lacks is skipped below as well, so only the columns present in the
  // document are checked.
  if (!payload.is_object()) return std::nullopt;
  for (const FieldDef& f : fields) {
    const Json* v = payload.get(f.name);
    if (v && !value_fits_type(*v, f.ty)) return type_violation(f, *v);
  }
  return std::nullopt;
}

std::optional<sql::SqlError> validate_updates_against_schema(
    std::span<const FieldDef> fields, std::span<const std::pair<std::string, Json>> assignments) {
  // Without declared columns nothing is checked; an assignment to an undeclared name also passes,
  // because first_column returns null for it.
  if (fields.empty()) return std::nullopt;
  for (const auto& [name, value] : assignments) {
    const FieldDef* f = first_column(fields, name);
    if (f && !value_fits_type(value, f->ty)) return type_violation(*f, value);
  }
  return std::nullopt;
}

std::optional<std::vector<float>> vector_value_floats(const Json& value) {
  // An empty array is refused here, so [] is never read as a vector.
  if (!value.is_array() || value.arr().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(value.arr().size());
  for (const Json& e : value.arr()) {
    if (!e.is_number()) return std::nullopt;
    // Integers and doubles alike are narrowed, so 0.1 becomes the nearest float.
    out.push_back(static_cast<float>(e.number()));
  }
  return out;
}

Status VectorChecks::check(std::string_view field, std::span<const float> v) {
  if (auto st = db_.check_vector(field, v); !st.ok()) {
    return sql::SqlError::invalid_value(std::move(st.error().text)).to_error();
  }
  // When the field's store already has a dimension, the core check above is the only one; the list
  // below applies only to fields whose dimension is not yet fixed.
  if (const VectorStore* store = db_.vector_store(field); store && store->dimension() != 0) {
    return {};
  }
  // For example, if the first vector for "emb" in the statement has 3 values, ("emb", 3) is
  // recorded; a later one with 3 values passes, and one with 4 is refused.
  for (const auto& [name, dim] : dims_) {
    if (name != field) continue;
    if (v.size() == dim) return {};
    return sql::SqlError::invalid_value("vector for field '" + std::string(field) + "' has " +
                                        std::to_string(v.size()) +
                                        " values but the field's dimension is " +
                                        std::to_string(dim))
        .to_error();
  }
  // This is the first vector for this field in the statement, so its length becomes the one that
  // later vectors must match.
  dims_.emplace_back(std::string(field), v.size());
  return {};
}

}  // namespace tolvane::exec
