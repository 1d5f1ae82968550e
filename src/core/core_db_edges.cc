// Edge and vector writes: link, unlink, link_meta and put_vector, each as the
// logged operation and its unlogged form (which replay calls).
#include <cmath>

#include "core/core_db.h"
#include "storage/topology_format.h"

namespace tolvane {

Status CoreDB::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  TV_TRY(check_dictionary_name(edge_type, "edge type name"));
  // WAL: log the Link entry here.
  link_raw(from, to, edge_type);
  autocompact_after_write();
  return {};
}

void CoreDB::link_raw(std::string_view from, std::string_view to, std::string_view edge_type) {
  edges.link(node_id_of(from), node_id_of(to), node_id_of(edge_type), edge_type);
}

void CoreDB::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  // WAL: log the Unlink entry here.
  unlink_raw(from, to, edge_type);
  autocompact_after_write();
}

void CoreDB::unlink_raw(std::string_view from, std::string_view to, std::string_view edge_type) {
  edges.unlink(node_id_of(from), node_id_of(to), node_id_of(edge_type));
}

Status CoreDB::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta) {
  auto parsed = Json::parse(meta);
  if (!parsed.ok()) return parsed.error();
  TV_TRY(check_dictionary_name(edge_type, "edge type name"));
  // WAL: log the LinkMeta entry (the text as passed) here.
  link_meta_value(from, to, edge_type, std::move(parsed).value());
  autocompact_after_write();
  return {};
}

Status CoreDB::link_meta_raw(std::string_view from, std::string_view to,
                             std::string_view edge_type, std::string_view meta) {
  auto parsed = Json::parse(meta);
  if (!parsed.ok()) return parsed.error();
  link_meta_value(from, to, edge_type, std::move(parsed).value());
  return {};
}

void CoreDB::link_meta_value(std::string_view from, std::string_view to,
                             std::string_view edge_type, Json meta) {
  Json* parsed = &meta;
  const uint64_t f = node_id_of(from), t = node_id_of(to), ty = node_id_of(edge_type);
  if (!parsed->is_object()) {
    edges.link_meta(f, t, ty, edge_type, *parsed);
    return;
  }
  // Booleans and numbers become typed attribute columns; everything else
  // rides in the JSON bag, which is stored only when it has a member.
  std::vector<std::pair<std::string, ColVal>> attrs;
  JsonObject rest;
  for (auto& [name, value] : parsed->obj()) {
    if (value.is_bool()) {
      attrs.emplace_back(name, ColVal::Bool(value.as_bool()));
    } else if (value.is_number()) {
      attrs.emplace_back(name, ColVal::Num(value.number()));
    } else {
      rest.emplace_back(name, std::move(value));
    }
  }
  if (rest.empty()) {
    edges.link_with_attrs(f, t, ty, edge_type, attrs, nullptr);
  } else {
    Json bag = Json::object(std::move(rest));
    edges.link_with_attrs(f, t, ty, edge_type, attrs, &bag);
  }
}

Status CoreDB::check_vector(std::string_view field, std::span<const float> v) const {
  std::string name(field);
  if (v.empty()) return Error::msg("vector for field '" + name + "' is empty");
  if (v.size() > 65535) {
    return Error::msg("vector for field '" + name + "' has " + std::to_string(v.size()) +
                      " values; at most 65535 are stored");
  }
  for (float x : v) {
    if (!std::isfinite(x)) {
      return Error::msg("vector for field '" + name + "' holds a non-finite value");
    }
  }
  if (auto it = vector_stores.find(asv(field)); it != vector_stores.end()) {
    uint16_t dim = it->second->dimension();
    if (dim != 0 && v.size() != dim) {
      return Error::msg("vector for field '" + name + "' has " + std::to_string(v.size()) +
                        " values but the field's dimension is " + std::to_string(dim));
    }
  }
  return {};
}

Status CoreDB::put_vector(std::string_view slug, std::string_view field, std::vector<float> v) {
  TV_TRY(check_vector(field, v));
  // WAL: log the PutVector entry here. Not counted as a write: no compaction check.
  put_vector_raw(slug, field, std::move(v));
  return {};
}

void CoreDB::put_vector_raw(std::string_view slug, std::string_view field, std::vector<float> v) {
  const uint64_t id = node_id_of(slug);
  VectorStore& store = ensure_vector_store(field);
  store.put(id, std::move(v));
  store.remap();
  // HNSW: when a table schema declares the field as a vector index, insert
  // the node into the field's graph (created with m, 2m, 1/ln m on first use).
}

}  // namespace tolvane
