/*
 * Tracks the nodes whose stored `_key` or `_id` string differs from what the node's slug and
 * collection imply, so they can be found by stored value. note replaces any earlier record of a
 * node, forget drops it, and append collects the ids listed under a value. by_id_, by_value_ and
 * per_collection_ are kept in step: each recorded node is counted in its collection and listed
 * under every exceptional stored value it has. After reset_unread, only collections in read_ are
 * covered.
 */
#include "core/key_exceptions.h"

#include <algorithm>

#include "core/node_data.h"
#include "util/json.h"
#include "util/json_scan.h"

namespace tolvane::inline core {

namespace {

absl::string_view asv(std::string_view s) { return {s.data(), s.size()}; }

// The string a member's value text holds, decoded into scratch when it has
// escapes; none for any other value.
std::optional<std::string_view> string_value(std::optional<std::string_view> text,
                                             std::string& scratch) {
  // A missing member, a non-string value or a text shorter than a quote pair gives none.
  if (!text || text->size() < 2 || text->front() != '"') return std::nullopt;
  std::string_view inner = text->substr(1, text->size() - 2);
  // Without escapes, the text between the quotes is the string itself, and nothing is decoded.
  if (inner.find('\\') == std::string_view::npos) return inner;
  auto parsed = Json::parse(*text);
  if (!parsed.ok() || !parsed->is_string()) return std::nullopt;
  scratch = std::move(parsed->str());
  return std::string_view(scratch);
}

size_t at(KeyMember m) { return static_cast<size_t>(m); }

}  // namespace

StoredKeys stored_keys_of(std::string_view text, std::string& key_scratch,
                          std::string& id_scratch) {
  return StoredKeys{string_value(json_top_member_text(text, "_key"), key_scratch),
                    string_value(json_top_member_text(text, "_id"), id_scratch)};
}

std::optional<std::string_view> implied_key(KeyMember member, std::string_view slug,
                                            std::string_view collection) {
  // The `_id` implied by a node is its slug. The `_key` is the slug after "collection/". Example:
  // slug "users/alice" in "users" gives "alice"; slug "users" or "usersx/a" gives none.
  if (member == KeyMember::Id) return slug;
  if (slug.size() <= collection.size() || !slug.starts_with(collection) ||
      slug[collection.size()] != '/') {
    return std::nullopt;
  }
  return slug.substr(collection.size() + 1);
}

std::string_view implied_slug(KeyMember member, std::string_view collection,
                              std::string_view value, SlugBuffer& buf) {
  // The inverse of implied_key. For `_key`, the view points into buf, so it is valid only while
  // buf is unchanged.
  if (member == KeyMember::Id) return value;
  buf.resize(collection.size() + 1 + value.size());
  std::copy(collection.begin(), collection.end(), buf.begin());
  buf[collection.size()] = '/';
  std::copy(value.begin(), value.end(), buf.begin() + ptrdiff_t(collection.size()) + 1);
  return std::string_view(buf.data(), buf.size());
}

void KeyExceptions::note(uint64_t id, std::string_view slug, std::string_view collection,
                         const StoredKeys& keys) {
  // Dropping any earlier record first makes a repeated note replace the old one instead of listing
  // the node twice.
  forget(id);
  if (collection.empty()) return;
  Entry e;
  const std::optional<std::string_view> stored[2] = {keys.key, keys.id};
  bool any = false;
  for (KeyMember m : {KeyMember::Key, KeyMember::Id}) {
    const auto& value = stored[at(m)];
    const auto implied = implied_key(m, slug, collection);
    // A member is an exception when it is not stored, has no implied value, or differs from it.
    // Example: `_key` "bob" in slug "users/alice".
    e.exception[at(m)] = !value || !implied || *value != *implied;
    any = any || e.exception[at(m)];
  }
  // The common node is no exception: nothing to record, nothing hashed.
  if (!any) return;
  const uint64_t collection_hash = node_id_of(collection);
  // Nodes of a collection that is not covered are never recorded.
  if (!covers(collection_hash)) return;
  for (KeyMember m : {KeyMember::Key, KeyMember::Id}) {
    // Only exceptional members with a stored value are filed. A member that is missing altogether
    // is flagged but listed under no value.
    if (e.exception[at(m)] && stored[at(m)]) e.value[at(m)] = std::string(*stored[at(m)]);
  }
  e.collection = collection_hash;
  auto& lists = by_value_[e.collection];
  for (KeyMember m : {KeyMember::Key, KeyMember::Id}) {
    if (e.exception[at(m)] && e.value[at(m)]) lists[at(m)][*e.value[at(m)]].push_back(id);
  }
  ++per_collection_[e.collection];
  by_id_.insert_or_assign(id, std::move(e));
}

void KeyExceptions::unlist(uint64_t id, const Entry& e) {
  auto c = by_value_.find(e.collection);
  if (c == by_value_.end()) return;
  for (KeyMember m : {KeyMember::Key, KeyMember::Id}) {
    if (!e.exception[at(m)] || !e.value[at(m)]) continue;
    ValueLists& lists = c->second[at(m)];
    auto l = lists.find(asv(*e.value[at(m)]));
    if (l == lists.end()) continue;
    // Also drops the value's list once it is empty, and the collection's entry once both members'
    // lists are empty, so append and the empty checks stay cheap.
    l->second.erase(id);
    if (l->second.empty()) lists.erase(l);
  }
  if (c->second[0].empty() && c->second[1].empty()) by_value_.erase(c);
}

bool KeyExceptions::covers(std::string_view collection) const {
  // Outside the unread state every collection is covered.
  return !unread_ || read_.contains(node_id_of(collection));
}

void KeyExceptions::forget(uint64_t id) {
  if (by_id_.empty()) return;
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  unlist(id, it->second);
  if (auto c = per_collection_.find(it->second.collection); c != per_collection_.end()) {
    if (--c->second == 0) per_collection_.erase(c);
  }
  by_id_.erase(it);
}

void KeyExceptions::reset_unread() {
  // Clears every record and turns on the unread state, in which only collections later placed in
  // read_ are covered.
  by_id_.clear();
  per_collection_.clear();
  by_value_.clear();
  read_.clear();
  unread_ = true;
}

void KeyExceptions::moved(uint64_t from_hash, uint64_t to_hash) {
  if (!unread_) return;
  // A rename carries the covered state from the old hash to the new. When the old collection was
  // not covered, the new hash loses any coverage it had.
  if (read_.erase(from_hash) > 0) {
    read_.insert(to_hash);
  } else {
    read_.erase(to_hash);
  }
}

bool KeyExceptions::is_exception(uint64_t id, KeyMember member) const {
  if (by_id_.empty()) return false;
  auto it = by_id_.find(id);
  // A node with no record follows the implied values for both members.
  return it != by_id_.end() && it->second.exception[at(member)];
}

void KeyExceptions::append(uint64_t collection_hash, KeyMember member, std::string_view value,
                           std::vector<uint64_t>& out) const {
  if (by_value_.empty()) return;
  auto c = by_value_.find(collection_hash);
  if (c == by_value_.end()) return;
  const ValueLists& lists = c->second[at(member)];
  auto l = lists.find(asv(value));
  if (l == lists.end()) return;
  // Appends without clearing out, so the caller can gather both members' ids into one list.
  for (uint64_t id : l->second) out.push_back(id);
}

}  // namespace tolvane::core
