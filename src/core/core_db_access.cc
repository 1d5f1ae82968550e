// Storage access for readers: lookups by id, slug and collection, whole,
// partial and batched payload reads, field extraction from stored bytes and
// edge lookups. Nothing here changes the database or reports an error:
// whatever is missing or unreadable comes back empty.
#include <algorithm>

#include <absl/container/inlined_vector.h>

#include "core/core_db.h"
#include "util/json_scan.h"

namespace tolvane::inline core {

namespace {

constexpr uint64_t kRunGap = 16384;
constexpr uint64_t kRunSpan = 33554432;
// A run stops taking records once it would read more than twice the bytes
// of its records plus this slack: records scattered over a large file (ids
// in hash order) are then read apart instead of as one span of the whole
// file, which a chunk of a scan would otherwise copy again and again.
constexpr uint64_t kRunSlack = 4096;

}  // namespace

const NodeData* CoreDB::node_data(uint64_t id) const {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

std::optional<PayloadLoc> CoreDB::payload_loc(uint64_t id) const {
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  return PayloadLoc{it->second.payload_offset, it->second.payload_len};
}

bool CoreDB::contains(std::string_view slug) const { return nodes.contains(node_id_of(slug)); }

std::optional<std::string> CoreDB::get(std::string_view slug) const {
  auto loc = payload_loc(node_id_of(slug));
  if (!loc) return std::nullopt;
  return payloads.get_raw(loc->offset, loc->len);
}

std::optional<Json> CoreDB::get_payload(uint64_t id) const {
  auto loc = payload_loc(id);
  if (!loc) return std::nullopt;
  return payloads.get(loc->offset, loc->len);
}

std::vector<uint64_t> CoreDB::all_hashes() const {
  std::vector<uint64_t> out;
  out.reserve(nodes.size());
  for (const auto& [id, nd] : nodes) out.push_back(id);
  return out;
}

const IdList* CoreDB::collection_members(uint64_t collection_hash) const {
  auto it = collection_member_ids.find(collection_hash);
  return it == collection_member_ids.end() ? nullptr : &it->second;
}

std::optional<std::string_view> CoreDB::collection_name(uint64_t collection_hash) const {
  auto it = collection_names_by_hash.find(collection_hash);
  if (it == collection_names_by_hash.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view CoreDB::collection_of(const NodeData& nd) const {
  if (nd.collection_hash == 0) return {};
  auto it = collection_names_by_hash.find(nd.collection_hash);
  return it == collection_names_by_hash.end() ? std::string_view() : std::string_view(it->second);
}

std::vector<uint64_t> CoreDB::keyed_members(uint64_t collection_hash, KeyMember member,
                                            std::span<const std::string_view> values) const {
  std::vector<uint64_t> out;
  keyed_members_into(collection_hash, member, values, out);
  return out;
}

void CoreDB::keyed_members_into(uint64_t collection_hash, KeyMember member,
                                std::span<const std::string_view> values,
                                std::vector<uint64_t>& out) const {
  out.clear();
  const std::optional<std::string_view> name = collection_name(collection_hash);
  if (!name) return;
  // One value needs no member list: a node is found through the node map
  // and checked to be of the collection, and there is nothing to order.
  const IdList* members = nullptr;
  if (values.size() > 1) {
    members = collection_members(collection_hash);
    if (!members || members->empty()) return;
  }
  ensure_keys_read(collection_hash);
  SlugBuffer spelled;
  for (std::string_view value : values) {
    // The member the value implies, unless its stored value is another.
    const std::string_view slug = implied_slug(member, *name, value, spelled);
    const uint64_t id = node_id_of(slug);
    // When several members are to be ordered by the list, the member's
    // entry in it is asked for beside the node (without waiting for either).
    // A removal asks for it itself (prefetch_removal): a read of one member
    // never reads it.
    if (members) {
      prefetch_node_data(id);
      members->prefetch(id);
    }
    const NodeData* nd = node_data(id);
    if (nd && nd->slug == slug && nd->collection_hash == collection_hash &&
        !key_exceptions_.is_exception(id, member)) {
      // Whoever asks for a member by key reads its record next (an UPDATE
      // or a SELECT for its members, a DELETE for the keys an index files
      // it under): its fetch overlaps the work until then.
      payloads.prefetch(nd->payload_offset, nd->payload_len);
      out.push_back(id);
    }
    key_exceptions_.append(collection_hash, member, value, out);
  }
  if (out.size() > 1) {
    // Member-list order, each once: the order of a scan.
    if (!members) members = collection_members(collection_hash);
    if (!members) {
      out.clear();
      return;
    }
    std::vector<std::pair<size_t, uint64_t>> placed;
    placed.reserve(out.size());
    for (uint64_t id : out) {
      if (auto at = members->place(id)) placed.emplace_back(*at, id);
    }
    std::sort(placed.begin(), placed.end());
    placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
    out.clear();
    for (const auto& [at, id] : placed) out.push_back(id);
  }
}

bool CoreDB::keys_implied_by_slugs(uint64_t collection_hash) const {
  ensure_keys_read(collection_hash);
  return key_exceptions_.count(collection_hash) == 0;
}

std::optional<std::string_view> implied_stored_key(const CoreDB& db, uint64_t id,
                                                   const NodeData& nd) {
  const KeyExceptions& exceptions = db.key_exceptions_;
  if (nd.collection_hash == 0 || !exceptions.covers(nd.collection_hash) ||
      exceptions.is_exception(id, KeyMember::Key)) {
    return std::nullopt;
  }
  return implied_key(KeyMember::Key, nd.slug, db.collection_of(nd));
}

void CoreDB::ensure_keys_read(uint64_t collection_hash) const {
  if (key_exceptions_.covers(collection_hash)) return;
  read_stored_keys(std::span<const uint64_t>(&collection_hash, 1));
}

std::optional<std::string_view> CoreDB::stored_text(uint64_t id, std::string& scratch) const {
  auto loc = payload_loc(id);
  if (!loc) return std::nullopt;
  return stored_text_at(*loc, scratch);
}

std::optional<std::string_view> CoreDB::stored_text_at(PayloadLoc loc, std::string& scratch) const {
  auto v = payloads.view(loc.offset, loc.len);
  // Raw JSON records are shown in place; compressed (0x01) and binary (0x02)
  // ones are decoded.
  if (v && !v->empty() && record_form(*v) == RecordForm::Text) return v;
  auto text = payloads.get_raw(loc.offset, loc.len);
  if (!text) return std::nullopt;
  scratch = std::move(*text);
  return std::string_view(scratch);
}

std::optional<std::pair<std::string, std::string>> CoreDB::get_payload_head_tail(
    uint64_t id, size_t head, size_t tail) const {
  auto loc = payload_loc(id);
  if (!loc) return std::nullopt;
  const uint64_t len = loc->len;
  const uint64_t h = std::min<uint64_t>(head, len), t = std::min<uint64_t>(tail, len);
  if (h + t < len) {
    auto a = payloads.get_raw_at(loc->offset, uint32_t(h));
    auto b = payloads.get_raw_at(loc->offset + len - t, uint32_t(t));
    if (!a || !b) return std::nullopt;
    return std::make_pair(std::move(*a), std::move(*b));
  }
  auto whole = payloads.get_raw(loc->offset, loc->len);
  if (!whole) return std::nullopt;
  std::string copy = *whole;
  return std::make_pair(std::move(*whole), std::move(copy));
}

std::optional<std::string_view> CoreDB::payload_tail_slice(uint64_t id, size_t n) const {
  auto loc = payload_loc(id);
  if (!loc) return std::nullopt;
  const uint64_t k = std::min<uint64_t>(n, loc->len);
  if (k == 0) return std::string_view();
  return payloads.view(loc->offset + loc->len - k, uint32_t(k));
}

absl::flat_hash_map<uint64_t, std::string> CoreDB::read_payloads_batched(
    std::span<const uint64_t> ids) const {
  std::vector<uint64_t> found;
  std::vector<PayloadLoc> locs;
  found.reserve(ids.size());
  locs.reserve(ids.size());
  for (uint64_t id : ids) {
    if (auto loc = payload_loc(id)) {
      found.push_back(id);
      locs.push_back(*loc);
    }
  }
  std::vector<std::string> buffers;
  std::vector<std::optional<std::string_view>> views(locs.size());
  read_payload_runs(locs, buffers, views);
  absl::flat_hash_map<uint64_t, std::string> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (views[i]) {
      out[found[i]] = std::string(*views[i]);
    } else if (auto text = payloads.get_raw(locs[i].offset, locs[i].len)) {
      // Its run could not be read whole: the record alone.
      out[found[i]] = std::move(*text);
    }
  }
  return out;
}

void CoreDB::read_payload_runs(std::span<const PayloadLoc> locs, std::vector<std::string>& buffers,
                               std::span<std::optional<std::string_view>> out) const {
  buffers.clear();
  std::fill(out.begin(), out.end(), std::nullopt);
  // The records in file order (by index into locs).
  std::vector<uint32_t> order(locs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return locs[a].offset < locs[b].offset; });
  // Each run gets its own buffer; reserved so that the views taken into
  // earlier buffers stay put (a short buffer's bytes live inside the string).
  buffers.reserve(order.size());
  size_t i = 0;
  while (i < order.size()) {
    const uint64_t start = locs[order[i]].offset;
    uint64_t end = start + locs[order[i]].len;
    uint64_t wanted = locs[order[i]].len;  // bytes of the run's records
    size_t j = i + 1;
    while (j < order.size()) {
      const PayloadLoc& next = locs[order[j]];
      const uint64_t gap = next.offset > end ? next.offset - end : 0;
      const uint64_t rec_end = next.offset + next.len;
      const uint64_t span = std::max(end, rec_end) - start;
      if (gap > kRunGap || span > kRunSpan || span > 2 * (wanted + next.len) + kRunSlack) break;
      end = std::max(end, rec_end);
      wanted += next.len;
      ++j;
    }
    std::optional<std::string> buf;
    if (end - start <= UINT32_MAX) buf = payloads.get_raw_at(start, uint32_t(end - start));
    if (buf) {
      const std::string& run = buffers.emplace_back(std::move(*buf));
      for (size_t r = i; r < j; ++r) {
        const PayloadLoc& loc = locs[order[r]];
        const uint64_t rel = loc.offset - start;
        if (rel + loc.len <= run.size()) out[order[r]] = std::string_view(run).substr(rel, loc.len);
      }
    }
    i = j;
  }
}

std::optional<Json> CoreDB::extract_stored_field(std::string_view bytes,
                                                 std::string_view field) const {
  if (!bytes.empty()) {
    if (record_form(bytes) != RecordForm::Text) {
      std::string name(field);
      JsonObject m = extract_stored_fields(bytes, std::span<const std::string>(&name, 1));
      if (m.empty()) return std::nullopt;
      return std::move(m.front().second);
    }
  }
  // Plain JSON text: one scan for the last top-level member of that name.
  auto text = json_top_member_text(bytes, field);
  if (!text) return std::nullopt;
  auto v = Json::parse(*text, parse_scratch_);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

JsonObject CoreDB::extract_stored_fields(std::string_view bytes,
                                         std::span<const std::string> fields) const {
  JsonObject out;
  extract_stored_fields_into(bytes, fields, out);
  return out;
}

void CoreDB::extract_stored_fields_into(std::string_view bytes,
                                        std::span<const std::string> fields,
                                        JsonObject& out,
                                        std::span<const MemberTree> trees) const {
  out.clear();
  std::optional<std::string> text;
  if (!bytes.empty()) {
    const RecordForm form = record_form(bytes);
    if (form == RecordForm::Compressed) {
      text = payloads.record_text(bytes);
      if (!text) return;
      bytes = *text;
    } else if (form == RecordForm::Binary) {
      // Members come in record order: sort them as an object's.
      Json found = Json::object(payloads.binary_record_fields(
          bytes, std::vector<std::string>(fields.begin(), fields.end())));
      out = std::move(found.obj());
      return;
    }
  }
  // One pass over the top-level members; the last of each name wins.
  absl::InlinedVector<std::optional<MemberSpan>, 8> found(fields.size());
  std::string scratch;
  json_locate_members(bytes, fields, std::span(found.data(), found.size()), scratch);
  bool ordered = true;  // keys strictly increasing: already an object's members
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!found[i]) continue;
    const std::string_view value =
        bytes.substr(found[i]->value_begin, found[i]->value_end - found[i]->value_begin);
    auto v = trees.empty() ? Json::parse(value, parse_scratch_)
                           : json_parse_pruned(value, trees[i], parse_scratch_);
    if (!v.ok()) continue;
    if (!out.empty() && !(out.back().first < fields[i])) ordered = false;
    out.emplace_back(fields[i], std::move(v).value());
  }
  if (!ordered) {
    Json sorted = Json::object(std::move(out));
    out = std::move(sorted.obj());
  }
}

std::optional<JsonObject> CoreDB::try_tvbin_node_fields(
    uint64_t id, const std::vector<std::string>& fields) const {
  auto loc = payload_loc(id);
  if (!loc || loc->len == 0) return std::nullopt;
  // One byte first: only a binary record is worth reading whole here.
  auto first = payloads.get_raw_at(loc->offset, 1);
  if (!first || record_form(*first) != RecordForm::Binary) {
    return std::nullopt;
  }
  auto rec = payloads.get_raw_at(loc->offset, loc->len);
  if (!rec) return std::nullopt;
  return payloads.binary_record_fields(*rec, fields);
}

std::optional<EdgeLocation> CoreDB::edge_locate(uint64_t from, uint64_t to,
                                                uint64_t type_id) const {
  for (const Edge& e : edges().forward(from)) {
    if (e.other != to || (type_id != 0 && e.type_id != type_id)) continue;
    EdgeLocation loc;
    if (e.meta_id >= 0) loc.meta_id = e.meta_id;
    loc.meta = edges().edge_meta(e);
    return loc;
  }
  return std::nullopt;
}

std::optional<Json> CoreDB::edge_all_attrs(const Edge& e) const {
  JsonObject members;
  if (auto meta = edges().edge_meta(e); meta && meta->is_object()) members = std::move(meta->obj());
  Json out = Json::object(std::move(members));
  for (auto& [name, value] : edges().edge_cols(e)) out.set(name, std::move(value));
  if (out.obj().empty()) return std::nullopt;
  return out;
}

std::optional<Json> CoreDB::edge_linked_meta(const Edge& e) const {
  // Numbers and booleans of object metadata live in typed columns: the
  // merged object gives the metadata as it was linked. A value that is not
  // an object was stored whole.
  if (std::optional<Json> all = edge_all_attrs(e)) return all;
  return edges().edge_meta(e);
}

}  // namespace tolvane::core
