// Edge and vector writes: the logged change::Edges and change::PutVector
// (and link, unlink, link_meta and put_vector, which apply one), and their
// unlogged forms.
#include <cmath>

#include "core/core_db.h"
#include "storage/edge_meta_file.h"
#include "storage/topology_format.h"
#include "storage/vecfile.h"

namespace tolvane::inline core {

namespace {

// Whether the typed column `name` of the edge type takes the member's value:
// it must read back as the same value. A column holds booleans or numbers
// (its kind is set by its first value), as doubles, and gives back a whole
// number below 2^53 in magnitude as an integer. So a boolean goes to a
// boolean column or a new one, a number to a number column or a new one,
// and an integer only when it is below 2^53 in magnitude; anything else
// stays in the metadata record, where it is kept as written.
bool column_takes(const EdgeStore& store, uint64_t type, std::string_view name,
                  const Json& value) {
  if (!value.is_bool() && !value.is_number()) return false;
  if (value.is_u64() && value.as_u64() >= (uint64_t{1} << 53)) return false;
  if (value.is_i64()) {
    const int64_t v = value.as_i64();
    if (v <= -(int64_t{1} << 53) || v >= (int64_t{1} << 53)) return false;
  }
  const EdgeColumn* column = store.edge_column(type, name);
  return !column || column->is_bool == value.is_bool();
}

// A member the typed columns do not take, as the metadata record keeps it:
// as written, except a whole double below 2^53 in magnitude (a number under
// a boolean column), kept as the integer a number column gives back. Which
// kind a column has depends on which value came first, and an image links
// its edges again in another order than they were written; so the value
// reads back the same whichever of the two holds it.
Json kept_member(Json value) {
  if (value.is_double()) {
    const double v = value.as_double_raw();
    if (std::fabs(v) < 0x1p53 && v == std::trunc(v)) return Json(static_cast<int64_t>(v));
  }
  return value;
}

// The largest record an edge's metadata can take: a non-object whole; of an
// object every member, as the record keeps one that no typed column takes.
// Which members a column takes hangs on the kind of the column's first
// value, and an image links its edges again in another order than they were
// written; so metadata whose record could outgrow the store's records under
// some order is refused when written, not met when an image is opened.
Json largest_edge_record(const Json& meta) {
  if (!meta.is_object()) return meta;
  JsonObject all;
  for (const auto& [name, value] : meta.obj()) all.emplace_back(name, kept_member(value));
  return Json::object(std::move(all));
}

}  // namespace

Status CoreDB::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  const EdgeWrite w{from, to, edge_type, std::nullopt, false};
  return status_of(apply(change::Edges{std::span<const EdgeWrite>(&w, 1), false}));
}

void CoreDB::link_raw(std::string_view from, std::string_view to, std::string_view edge_type) {
  const uint64_t f = node_id_of(from), t = node_id_of(to);
  note_edge_end(f, from);
  note_edge_end(t, to);
  edges().link(f, t, node_id_of(edge_type), edge_type);
}

void CoreDB::note_edge_end(uint64_t id, std::string_view slug) {
  if (!nodes.contains(id)) loose_end_slugs.try_emplace(id, slug);
}

const std::string* CoreDB::edge_end_slug(uint64_t id) const {
  if (auto it = nodes.find(id); it != nodes.end()) return &it->second.slug;
  if (auto it = loose_end_slugs.find(id); it != loose_end_slugs.end()) return &it->second;
  return nullptr;
}

void CoreDB::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  const EdgeWrite w{from, to, edge_type, std::nullopt, true};
  log_or_fail(status_of(apply(change::Edges{std::span<const EdgeWrite>(&w, 1), false})));
}

uint64_t CoreDB::unlink_raw(std::string_view from, std::string_view to,
                            std::string_view edge_type) {
  return edges().unlink(node_id_of(from), node_id_of(to), node_id_of(edge_type));
}

Status CoreDB::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta) {
  const EdgeWrite w{from, to, edge_type, meta, false};
  return status_of(apply(change::Edges{std::span<const EdgeWrite>(&w, 1), false}));
}

Result<uint64_t> CoreDB::apply_one(change::Edges& c) {
  const std::span<const EdgeWrite> writes = c.writes;
  TV_TRY(check_log_writer());
  if (wal) TV_TRY(check_owner());
  ensure_edges();  // damage refuses before anything is logged
  // ---- every check and every frame; nothing changes in this section
  std::vector<std::optional<Json>> metas(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    const EdgeWrite& w = writes[i];
    if (!w.unlink) {
      if (w.meta) {
        auto parsed = Json::parse(*w.meta);
        if (!parsed.ok()) return parsed.error();
        metas[i] = std::move(parsed).value();
      }
      // A statement's refused edge is its fault, whatever the check's kind.
      // The replay links what was logged, as it was accepted then.
      if (!replaying_wal) {
        if (auto st = check_link(w.edge_type, metas[i] ? &*metas[i] : nullptr); !st.ok()) {
          if (!c.statement) return st.error();
          return Error::msg(st.error().text);
        }
      }
    }
  }
  LogFrames frames;
  frames.ends.reserve(writes.size());
  TV_TRY(encode_change(c, wal.get(), frames));
  // ---- the log, then the edges in order; the count is of the edges each
  // write added (one) or removed (none, one, or every parallel edge)
  uint64_t count = 0;
  log_and_apply(frames, [&](size_t i) {
    const EdgeWrite& w = writes[i];
    if (w.unlink) {
      count += unlink_raw(w.from, w.to, w.edge_type);
    } else if (metas[i]) {
      link_meta_value(w.from, w.to, w.edge_type, std::move(*metas[i]));
      ++count;
    } else {
      link_raw(w.from, w.to, w.edge_type);
      ++count;
    }
  }, c.statement ? LogTexts::Batch : LogTexts::Single);
  return count;
}

Status CoreDB::check_link(std::string_view edge_type, const Json* meta) const {
  TV_TRY(check_dictionary_name(edge_type, "edge type name"));
  // A directory database keeps metadata in records of at most 65535 bytes:
  // what might not fit is refused here rather than cut short later.
  if (meta && dir) TV_TRY(edge_meta_acceptable(largest_edge_record(*meta)));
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
  const uint64_t f = node_id_of(from), t = node_id_of(to), ty = node_id_of(edge_type);
  note_edge_end(f, from);
  note_edge_end(t, to);
  if (!meta.is_object()) {
    edges().link_meta(f, t, ty, edge_type, meta);
    return;
  }
  edges().link_stored_meta(f, t, ty, edge_type, store_edge_meta(ty, std::move(meta)));
}

int32_t CoreDB::store_edge_meta(uint64_t type, Json meta) {
  if (!meta.is_object()) return edges().store_meta(meta);
  // Booleans and numbers a typed attribute column gives back as written go
  // to the columns; everything else rides in the JSON bag, which is stored
  // only when it has a member.
  std::vector<std::pair<std::string, ColVal>> attrs;
  JsonObject rest;
  for (auto& [name, value] : meta.obj()) {
    if (!column_takes(edges(), type, name, value)) {
      rest.emplace_back(name, kept_member(std::move(value)));
    } else if (value.is_bool()) {
      attrs.emplace_back(name, ColVal::Bool(value.as_bool()));
    } else {
      attrs.emplace_back(name, ColVal::Num(value.number()));
    }
  }
  if (rest.empty()) return edges().store_attrs_meta(type, attrs, nullptr);
  Json bag = Json::object(std::move(rest));
  return edges().store_attrs_meta(type, attrs, &bag);
}

Status CoreDB::check_vector(std::string_view field, std::span<const float> v) const {
  // Names are kept with 16-bit lengths where indexes are saved; a longer one
  // could not be stored, so it is refused here, before anything is logged.
  if (field.size() > kMaxVectorFieldName) {
    return Error::msg("vector field name of " + std::to_string(field.size()) +
                      " bytes; at most 65535 are stored");
  }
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
  return status_of(apply(change::PutVector{slug, field, std::move(v)}));
}

Result<uint64_t> CoreDB::apply_one(change::PutVector& c) {
  TV_TRY(check_vector(c.field, c.floats));
  // Not counted as a write: no compaction check. A vector record that
  // cannot be written takes the logged entry back.
  TV_TRY(undo_log_if_throws([&]() -> Status {
    TV_TRY(log_change(c));
    put_vector_raw(c.slug, c.field, std::move(c.floats));
    return {};
  }));
  return uint64_t{1};
}

void CoreDB::put_vector_raw(std::string_view slug, std::string_view field, std::vector<float> v) {
  const uint64_t id = node_id_of(slug);
  VectorStore& store = ensure_vector_store(field);
  store.put(id, std::move(v));
  store.remap();
  if (auto stored = store.get(id)) index_event(VectorPut{id, field, *stored});
}

}  // namespace tolvane::core
