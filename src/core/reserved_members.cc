/*
 * Computes and writes the reserved members of a stored document from its slug and the current
 * time: _updated_unix, _created_unix, _id and _key. reserved_members sets _updated_unix every
 * time, and each of the other three only when the document lacks it. A missing _created_unix is
 * taken from the previous record when that record holds an integer there. The result is then
 * written in one of three ways: as splice fields, appended after existing members, or merged into
 * a full dump of the object in key order. stored_keys_written reports the _key and _id strings the
 * stored record ends up holding.
 */
#include "core/reserved_members.h"

#include <algorithm>
#include <charconv>

#include "geo/geometry.h"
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
  // For example, "users/abc" gives "abc"; a slug with no slash is its own key.
  auto slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

StoredKeys stored_keys_written(std::string_view slug, bool key_added, bool id_added,
                               std::string_view stored, std::string& key_scratch,
                               std::string& id_scratch) {
  StoredKeys keys;
  // The stored record is scanned only when at least one of the two members came from the document
  // rather than the slug.
  if (!key_added || !id_added) keys = stored_keys_of(stored, key_scratch, id_scratch);
  if (key_added) keys.key = slug_key_part(slug);
  if (id_added) keys.id = slug;
  return keys;
}

StoredKeys stored_keys_written(std::string_view slug, bool key_added, bool id_added,
                               const Json& doc) {
  auto string_member = [&](std::string_view name) -> std::optional<std::string_view> {
    const Json* v = doc.get(name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->str());
  };
  StoredKeys keys;
  // A _key or _id that is present but not a string yields no key.
  keys.key = key_added ? std::optional(slug_key_part(slug)) : string_member("_key");
  keys.id = id_added ? std::optional(slug) : string_member("_id");
  return keys;
}

namespace {

ReservedMembers reserved_members(std::string_view slug, bool has_created, bool has_id,
                                 bool has_key, int64_t now_ms,
                                 absl::FunctionRef<std::optional<std::string_view>()> previous) {
  ReservedMembers m;
  m.updated = now_ms;
  if (!has_created) {
    m.created = now_ms;
    // The previous record is fetched only here, when the payload lacks _created_unix; otherwise
    // previous is never called.
    if (auto c = previous_created(previous())) m.created = *c;
  }
  if (!has_id) m.id = slug;
  if (!has_key) m.key = slug_key_part(slug);
  return m;
}

}  // namespace

ReservedMembers reserved_members(
    std::string_view slug, const Json& payload, int64_t now_ms,
    absl::FunctionRef<std::optional<std::string_view>()> previous) {
  return reserved_members(slug, payload.get("_created_unix") != nullptr,
                          payload.get("_id") != nullptr, payload.get("_key") != nullptr, now_ms,
                          previous);
}

ReservedMembers reserved_members(
    std::string_view slug, const DocumentFacts& facts, int64_t now_ms,
    absl::FunctionRef<std::optional<std::string_view>()> previous) {
  return reserved_members(slug, facts.has_created, facts.has_id, facts.has_key, now_ms, previous);
}

size_t reserved_splice_fields(const ReservedMembers& m, ReservedTexts& t, SpliceField* fields) {
  size_t n = 0;
  // The texts live in t, so the fields' views stay valid as long as t does; fields needs room for
  // four entries.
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

void append_reserved_members(const ReservedMembers& m, bool first, std::string& out) {
  auto number = [&](std::string_view member, int64_t v) {
    out.append(member);
    // 24 bytes hold any int64 in decimal: at most 19 digits plus a sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  // first says whether out is still at the object's opening brace, so no comma goes before
  // _updated_unix.
  number(first ? "\"_updated_unix\":" : ",\"_updated_unix\":", m.updated);
  if (m.created) number(",\"_created_unix\":", *m.created);
  if (m.id) {
    out.append(",\"_id\":");
    json_escape_to(out, *m.id);
  }
  if (m.key) {
    out.append(",\"_key\":");
    json_escape_to(out, *m.key);
  }
}

std::optional<SpatialMeta> stored_spatial_meta(const Json& doc, const ReservedMembers& m) {
  // Only a top-level member that is an object can be the geometry.
  if (!doc.is_object()) return std::nullopt;
  // Without any top-level object member there is no geometry, so the copy below is skipped.
  if (std::none_of(doc.obj().begin(), doc.obj().end(),
                   [](const JsonMember& member) { return member.second.is_object(); })) {
    return std::nullopt;
  }
  const Json* updated = doc.get("_updated_unix");
  // The stored record replaces _updated_unix with a number. An object there could be mistaken for
  // geometry, so it is replaced in a copy first.
  if (!updated || !updated->is_object()) return extract_spatial_meta(doc);
  Json completed = doc;
  completed.set("_updated_unix", Json(static_cast<long long>(m.updated)));
  return extract_spatial_meta(completed);
}

void dump_with_reserved(const Json& doc, const ReservedMembers& m, std::string& out) {
  // The members to set, in key order; each replaces a member of that name.
  struct Field {
    std::string_view name;
    int64_t number = 0;
    std::optional<std::string_view> text;
  };
  // At most four fields, set in ascending name order (_created_unix, _id, _key, _updated_unix), so
  // they can be merged with the object's sorted members in one pass.
  Field fields[4];
  size_t n = 0;
  if (m.created) fields[n++] = {"_created_unix", *m.created, std::nullopt};
  if (m.id) fields[n++] = {"_id", 0, m.id};
  if (m.key) fields[n++] = {"_key", 0, m.key};
  fields[n++] = {"_updated_unix", m.updated, std::nullopt};

  bool first = true;
  auto open_member = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    json_escape_to(out, name);
    out.push_back(':');
  };
  auto put_field = [&](const Field& f) {
    open_member(f.name);
    if (f.text) {
      json_escape_to(out, *f.text);
      return;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, f.number);
    out.append(buf, r.ptr);
  };
  out.push_back('{');
  size_t next = 0;
  for (const auto& [key, value] : doc.obj()) {
    // When put_reserved_before reports true, the document's member of this name is not written, so
    // a reserved field takes its place.
    if (put_reserved_before(fields, n, next, key, put_field)) continue;
    open_member(key);
    value.dump_to(out);
  }
  while (next < n) put_field(fields[next++]);
  out.push_back('}');
}

}  // namespace tolvane::core
