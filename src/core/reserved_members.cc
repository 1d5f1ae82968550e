#include "core/reserved_members.h"

#include "util/json_scan.h"
#include "util/json_splice.h"

namespace tolvane::inline core {

namespace {

// `_created_unix` of a previous record when it is an integer that fits i64.
std::optional<int64_t> previous_created(std::optional<std::string_view> prev) {
  if (!prev) return std::nullopt;
  auto text = json_top_member_text(*prev, "_created_unix");
  if (!text) return std::nullopt;
  auto v = Json::parse(*text);
  if (!v.ok() || !(v->is_u64() || v->is_i64())) return std::nullopt;
  return v->to_i64();
}

}  // namespace

std::string_view slug_key_part(std::string_view slug) {
  auto slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

StoredKeys stored_keys_written(std::string_view slug, bool key_added, bool id_added,
                               std::string_view stored, std::string& key_scratch,
                               std::string& id_scratch) {
  StoredKeys keys;
  if (!key_added || !id_added) keys = stored_keys_of(stored, key_scratch, id_scratch);
  if (key_added) keys.key = slug_key_part(slug);
  if (id_added) keys.id = slug;
  return keys;
}

ReservedMembers reserved_members(
    std::string_view slug, const Json& payload, int64_t now_ms,
    const std::function<std::optional<std::string_view>()>& previous) {
  ReservedMembers m;
  m.updated = now_ms;
  if (!payload.get("_created_unix")) {
    m.created = now_ms;
    if (previous) {
      if (auto c = previous_created(previous())) m.created = *c;
    }
  }
  if (!payload.get("_id")) m.id = slug;
  if (!payload.get("_key")) m.key = slug_key_part(slug);
  return m;
}

size_t reserved_splice_fields(const ReservedMembers& m, ReservedTexts& t, SpliceField* fields) {
  size_t n = 0;
  t.updated = std::to_string(m.updated);
  fields[n++] = {"_updated_unix", t.updated};
  if (m.created) {
    t.created = std::to_string(*m.created);
    fields[n++] = {"_created_unix", t.created};
  }
  if (m.id) {
    t.id = json_quote(*m.id);
    fields[n++] = {"_id", t.id};
  }
  if (m.key) {
    t.key = json_quote(*m.key);
    fields[n++] = {"_key", t.key};
  }
  return n;
}

void set_reserved_members(const ReservedMembers& m, Json& doc) {
  doc.set("_updated_unix", Json(static_cast<long long>(m.updated)));
  if (m.created) doc.set("_created_unix", Json(static_cast<long long>(*m.created)));
  if (m.id) doc.set("_id", Json(*m.id));
  if (m.key) doc.set("_key", Json(*m.key));
}

}  // namespace tolvane::core
