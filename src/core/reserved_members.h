// The reserved top-level members every stored document carries, decided once
// for both forms of the upsert: the single upsert splices them into the
// caller's text, the bulk upsert (and a statement's single row) prints them
// with the parsed value.
//
// `_updated_unix` is always the write time; `_created_unix` (when the
// document lacks it) is the previous record's integer `_created_unix`, or
// the write time; `_id` (when lacking) is the slug and `_key` (when lacking)
// the part of the slug after its first '/'.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>

#include "core/document_facts.h"
#include "core/key_exceptions.h"
#include "geo/spatial_meta.h"
#include "util/json.h"
#include "util/json_splice.h"

namespace tolvane::inline core {

struct ReservedMembers {
  int64_t updated = 0;
  std::optional<int64_t> created;      // set only when the document lacks it
  std::optional<std::string_view> id;  // likewise; views of the slug
  std::optional<std::string_view> key;
};

// `previous` gives the node's previous stored text (none for a new node); it
// is called only when `_created_unix` must be carried over. (A function
// reference: the upserts' callers pass a lambda per row, never copied.)
ReservedMembers reserved_members(
    std::string_view slug, const Json& payload, int64_t now_ms,
    absl::FunctionRef<std::optional<std::string_view>()> previous);
// The same for a document of the given facts.
ReservedMembers reserved_members(
    std::string_view slug, const DocumentFacts& facts, int64_t now_ms,
    absl::FunctionRef<std::optional<std::string_view>()> previous);

// The members as JSON texts, ready to splice: writes into `out` (reused).
struct ReservedTexts {
  std::string updated, created, id, key;
};
// Fills `texts` and returns the number of fields written to `fields` (at most 4).
size_t reserved_splice_fields(const ReservedMembers& m, ReservedTexts& texts, SpliceField* fields);
// Appends the same members to `out` as object members in the same order,
// each after a comma unless it comes `first` in its object.
void append_reserved_members(const ReservedMembers& m, bool first, std::string& out);

// The spatial data of the document stored as `doc` completed with `m`: read
// from `doc`, unless the one member the write replaces, `_updated_unix`,
// holds an object there (a geometry the stored text does not keep).
std::optional<SpatialMeta> stored_spatial_meta(const Json& doc, const ReservedMembers& m);

// Appends to `out` the compact JSON of the object `doc` with the members set
// on it, keys sorted (a member of the same name replaced): the dump of the
// completed value, printed in one pass without changing `doc`.
void dump_with_reserved(const Json& doc, const ReservedMembers& m, std::string& out);

// The `_key` a slug gives a document that lacks one: the part after its
// first '/', or the whole slug.
std::string_view slug_key_part(std::string_view slug);

// The stored keys of a document just written under `slug` as `stored`: a
// member the write added is the slug's (`key_added`, `id_added`), any other
// is read from the text (decoded into the scratch strings when escaped).
StoredKeys stored_keys_written(std::string_view slug, bool key_added, bool id_added,
                               std::string_view stored, std::string& key_scratch,
                               std::string& id_scratch);
// The same for a document stored as the text dump_with_reserved prints of
// `doc`: the members the write did not add are read from the value (the
// views point into `doc`).
StoredKeys stored_keys_written(std::string_view slug, bool key_added, bool id_added,
                               const Json& doc);

// One step of writing a document's members in name order with the reserved
// fields (`fields[next..n)`, sorted by `name`, every name starting with '_')
// merged in: before the member `key`, puts (with `put`) every field whose
// name sorts before it, and true when `key` is itself the next field's name,
// which is then put in the member's place (the caller skips the member).
// A key starting with a smaller byte than '_' (or empty) comes before every
// field; one starting with a greater byte after them all.
template <class Field, class Put>
bool put_reserved_before(const Field* fields, size_t n, size_t& next, std::string_view key,
                         Put&& put) {
  if (next >= n || key.empty() || key[0] < '_') return false;
  if (key[0] > '_') {
    while (next < n) put(fields[next++]);
    return false;
  }
  while (next < n && fields[next].name < key) put(fields[next++]);
  if (next < n && fields[next].name == key) {
    put(fields[next++]);
    return true;
  }
  return false;
}

}  // namespace tolvane::core
