// KeyExceptions: what keyed lookups need besides the node map to find the
// members of a collection whose stored `_key` (or `_id`) is a given string in
// constant time.
//
// A member is normally found through the slug its stored value implies: the
// slug "<collection>/<key>" for `_key`, the slug itself for `_id`. A member
// whose stored value is not the one its slug implies is an exception (a
// document that gives its own `_key` or `_id`, a row whose table was renamed,
// a member whose `_key` is missing or not a string). Exceptions are listed
// here by collection and stored value, so that a lookup is one probe of the
// node map plus one probe here, and a member's canonical slug is trusted only
// when the member is not an exception.
//
// The write path keeps the list current for every node it writes, rewrites,
// moves or removes (`note`, `forget`). A load that puts nodes into the maps
// without reading their records leaves the list unread (`reset_unread`):
// then only the collections read since (`mark_read`, done by the first
// lookup in each) are covered, and writes keep just those current, so a
// lookup never costs more than one pass over its own table, once.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <absl/container/inlined_vector.h>

#include "core/id_list.h"

namespace tolvane::inline core {

// The two reserved members a keyed lookup reads.
enum class KeyMember : uint8_t { Key, Id };

// A document's stored `_key` and `_id` as a keyed lookup compares them: the
// string, or none when the member is missing or not a string.
struct StoredKeys {
  std::optional<std::string_view> key;
  std::optional<std::string_view> id;
};

// The stored keys of a JSON text: the last top-level member of each name, as
// the member scanner (and so the scan path) reads it. A string with escapes
// is decoded into the scratch string of its member; the views point into the
// text or the scratch strings.
StoredKeys stored_keys_of(std::string_view text, std::string& key_scratch,
                          std::string& id_scratch);

// The value of `member` that the slug implies for a member of `collection`:
// the slug for `_id`; for `_key` the rest of the slug after "<collection>/",
// or none when the slug does not start with it.
std::optional<std::string_view> implied_key(KeyMember member, std::string_view slug,
                                            std::string_view collection);

// Room for a slug spelled by implied_slug, on the heap only when it is long.
using SlugBuffer = absl::InlinedVector<char, 128>;

// The slug whose node implies `value` for `member` of `collection`: the
// value for `_id`, "<collection>/<value>" (spelled into `buf`) for `_key`.
std::string_view implied_slug(KeyMember member, std::string_view collection,
                              std::string_view value, SlugBuffer& buf);

class KeyExceptions {
 public:
  // Records the node (a member of `collection`; empty: of none, and nothing
  // is recorded) with the keys it stores, replacing what was recorded for it.
  // A node of a collection not covered is only forgotten.
  void note(uint64_t id, std::string_view slug, std::string_view collection,
            const StoredKeys& keys);
  // Forgets the node.
  void forget(uint64_t id);

  // Whether the list is current for the members of the collection.
  bool covers(uint64_t collection_hash) const {
    return !unread_ || read_.contains(collection_hash);
  }
  // The same by name (hashed only while some collection is unread).
  bool covers(std::string_view collection) const;
  // Forgets everything; no collection is covered until marked read.
  void reset_unread();
  // The collection's members have all been noted: it is covered.
  void mark_read(uint64_t collection_hash) { read_.insert(collection_hash); }
  // A collection's members now belong to another: the cover moves with them.
  void moved(uint64_t from_hash, uint64_t to_hash);

  // Whether the node is recorded as an exception for the member: its slug
  // does not imply its stored value.
  bool is_exception(uint64_t id, KeyMember member) const;
  // Appends the exceptions of the collection whose stored member is value.
  void append(uint64_t collection_hash, KeyMember member, std::string_view value,
              std::vector<uint64_t>& out) const;
  // The number of nodes recorded.
  size_t size() const { return by_id_.size(); }
  // Calls f(id, collection_hash, keys) for every node recorded, in no
  // particular order: `keys` holds what the node stores for each member
  // that is an exception, and the value its slug implies (`slug` of the
  // node, `collection` of the hash) for the other.
  template <class Slug, class Name, class F>
  void for_each(Slug&& slug, Name&& collection, F&& f) const {
    for (const auto& [id, e] : by_id_) {
      StoredKeys keys;
      for (KeyMember m : {KeyMember::Key, KeyMember::Id}) {
        const size_t i = size_t(m);
        (m == KeyMember::Key ? keys.key : keys.id) =
            e.exception[i] ? (e.value[i] ? std::optional<std::string_view>(*e.value[i])
                                         : std::nullopt)
                           : implied_key(m, slug(id), collection(e.collection));
      }
      f(id, e.collection, keys);
    }
  }
  // The number of the collection's members recorded.
  size_t count(uint64_t collection_hash) const {
    auto it = per_collection_.find(collection_hash);
    return it == per_collection_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    uint64_t collection = 0;
    // Per member: whether the node is an exception, and its stored string
    // (none: missing or not a string, so no lookup finds it).
    std::array<bool, 2> exception{};
    std::array<std::optional<std::string>, 2> value;
  };
  using ValueLists = absl::flat_hash_map<std::string, IdList>;
  void unlist(uint64_t id, const Entry& e);

  bool unread_ = false;                  // see reset_unread
  absl::flat_hash_set<uint64_t> read_;   // collections covered while unread_
  absl::flat_hash_map<uint64_t, Entry> by_id_;
  absl::flat_hash_map<uint64_t, size_t> per_collection_;  // entries of by_id_ by collection
  // Collection hash -> per member: stored value -> exception ids.
  absl::flat_hash_map<uint64_t, std::array<ValueLists, 2>> by_value_;
};

}  // namespace tolvane::core
