// Trigram GIN index: build, insert, candidate lookups, record read/write.
#include "text_index/gin.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "text_index/trigram.h"
#include "util/coding.h"
#include "util/utf8.h"

namespace tolvane::inline text_index {

namespace {

constexpr uint64_t kMaxPositions = uint64_t(1) << 32;

Error short_input() { return Error::io("failed to fill whole buffer"); }

// Reads little-endian fields off the front of a byte view.
struct Reader {
  std::string_view in;
  size_t pos = 0;

  size_t left() const { return in.size() - pos; }
  bool take(size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = in.substr(pos, n);
    pos += n;
    return true;
  }
  template <typename T>
  bool num(T& v) {
    if (left() < sizeof(T)) return false;
    v = T(load_le(in.data() + pos, sizeof(T)));
    pos += sizeof(T);
    return true;
  }
};

}  // namespace

template <typename Pairs>
GINIndex GINIndex::build_from(const Pairs& docs, std::string name) {
  GINIndex g(std::move(name));
  // Ids usually come ascending: then each is new and needs no lookup. The
  // map from id to position is made only once an id comes out of order.
  absl::flat_hash_map<uint64_t, uint32_t> position_of;
  // Positions per key, gathered first and turned into bitmaps at the end:
  // one bulk insert per key instead of one bitmap insert per trigram.
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> lists;
  std::vector<uint32_t> keys;
  for (const auto& [id, text] : docs) {
    text_trigram_keys(text, keys);
    if (keys.empty()) continue;
    uint32_t pos;
    if (g.ids_ascending_ && !g.doc_ids_.empty() && id <= g.doc_ids_.back()) {
      g.ids_ascending_ = false;
      position_of.reserve(g.doc_ids_.size());
      for (size_t i = 0; i < g.doc_ids_.size(); ++i) position_of.emplace(g.doc_ids_[i], uint32_t(i));
    }
    auto found = g.ids_ascending_ ? position_of.end() : position_of.find(id);
    if (found != position_of.end()) {
      pos = found->second;
    } else {
      if (g.doc_ids_.size() >= kMaxPositions) {
        g.full_ = true;
        continue;
      }
      pos = uint32_t(g.doc_ids_.size());
      g.doc_ids_.push_back(id);
      if (!g.ids_ascending_) position_of.emplace(id, pos);
    }
    for (uint32_t k : keys) {
      std::vector<uint32_t>& l = lists[k];
      if (l.empty() || l.back() != pos) l.push_back(pos);
    }
  }
  g.bitmaps_.reserve(lists.size());
  for (auto& [k, l] : lists) {
    RoaringBitmap b;
    b.add_many(l);
    b.optimize();
    g.bitmaps_.emplace(k, std::move(b));
    std::vector<uint32_t>().swap(l);
  }
  return g;
}

GINIndex GINIndex::build(std::span<const std::pair<uint64_t, std::string_view>> docs, std::string name) {
  return build_from(docs, std::move(name));
}

GINIndex GINIndex::build(std::span<const std::pair<uint64_t, std::string>> docs, std::string name) {
  return build_from(docs, std::move(name));
}

void GINIndex::insert_doc(uint64_t id, std::string_view text) {
  std::vector<uint32_t> keys;
  text_trigram_keys(text, keys);
  if (keys.empty()) return;
  if (doc_ids_.size() >= kMaxPositions) {
    full_ = true;
    return;
  }
  uint32_t pos = uint32_t(doc_ids_.size());
  if (!doc_ids_.empty() && id <= doc_ids_.back()) ids_ascending_ = false;
  doc_ids_.push_back(id);
  // In a large index every key's slot, bitmap and last container are cold:
  // their cache misses are overlapped, not taken one key after another.
  // The slots are asked for first (after a reserve that keeps the map from
  // moving them while new keys go in), then found, then the bitmaps add
  // together.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  bitmaps_.reserve(bitmaps_.size() + keys.size());
  for (uint32_t k : keys) bitmaps_.prefetch(k);
  std::vector<RoaringBitmap*> maps;
  maps.reserve(keys.size());
  for (uint32_t k : keys) maps.push_back(&bitmaps_[k]);
  RoaringBitmap::add_to_each(maps, pos);
}

std::optional<std::vector<uint32_t>> GINIndex::positions(std::string_view pattern) const {
  if (full_) return std::nullopt;
  auto keys = pattern_trigram_keys(pattern);
  if (!keys) return std::nullopt;
  std::vector<const RoaringBitmap*> maps;
  maps.reserve(keys->size());
  for (uint32_t k : *keys) {
    auto it = bitmaps_.find(k);
    if (it == bitmaps_.end()) return std::vector<uint32_t>();
    maps.push_back(&it->second);
  }
  // Smallest first, so the running intersection stays small.
  std::sort(maps.begin(), maps.end(),
            [](const RoaringBitmap* a, const RoaringBitmap* b) { return a->cardinality() < b->cardinality(); });
  RoaringBitmap acc = *maps[0];
  for (size_t i = 1; i < maps.size() && !acc.empty(); ++i) acc.intersect_with(*maps[i]);
  std::vector<uint32_t> out = acc.to_vector();
  // Positions past the ids (possible only in a damaged record) are skipped.
  while (!out.empty() && out.back() >= doc_ids_.size()) out.pop_back();
  return out;
}

std::optional<std::vector<uint64_t>> GINIndex::ilike(std::string_view pattern, std::optional<size_t> limit) const {
  auto pos = positions(pattern);
  if (!pos) return std::nullopt;
  std::vector<uint64_t> out;
  const size_t cap = limit.value_or(SIZE_MAX);
  absl::flat_hash_set<uint64_t> seen;
  for (uint32_t p : *pos) {
    if (out.size() >= cap) break;
    uint64_t id = doc_ids_[p];
    if (ids_ascending_ || seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::optional<std::vector<uint64_t>> GINIndex::candidates(std::string_view pattern, bool case_insensitive) const {
  // The keys are case-folded, so one candidate set serves both flags.
  (void)case_insensitive;
  auto pos = positions(pattern);
  if (!pos) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(pos->size());
  for (uint32_t p : *pos) out.push_back(doc_ids_[p]);
  if (!ids_ascending_) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

const RoaringBitmap* GINIndex::bitmap(uint32_t key) const {
  auto it = bitmaps_.find(key);
  return it == bitmaps_.end() ? nullptr : &it->second;
}

bool GINIndex::operator==(const GINIndex& other) const {
  if (name_ != other.name_ || doc_ids_ != other.doc_ids_ || bitmaps_.size() != other.bitmaps_.size()) return false;
  for (const auto& [k, b] : bitmaps_) {
    const RoaringBitmap* o = other.bitmap(k);
    if (!o || !(*o == b)) return false;
  }
  return true;
}

Status GINIndex::write_binary(std::string& out, uint32_t version) const {
  if (name_.size() > gin_format::kMaxNameBytes)
    return Error::io("gin.bin index name of " + std::to_string(name_.size()) + " bytes is longer than " +
                     std::to_string(gin_format::kMaxNameBytes));
  put_le16(out, uint16_t(name_.size()));
  out.append(name_);
  put_le32(out, version);
  put_le64(out, doc_ids_.size());
  for (uint64_t id : doc_ids_) put_le64(out, id);
  put_le32(out, uint32_t(bitmaps_.size()));
  // Ascending keys, so equal indexes give equal bytes.
  std::vector<uint32_t> keys;
  keys.reserve(bitmaps_.size());
  for (const auto& kv : bitmaps_) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  for (uint32_t k : keys) {
    put_le32(out, k);
    size_t len_at = out.size();
    put_le32(out, 0);
    bitmaps_.find(k)->second.write_portable(out);
    uint32_t len = uint32_t(out.size() - len_at - 4);
    store_le32(out.data() + len_at, len);
  }
  return {};
}

Result<std::pair<std::string, GINIndex>> GINIndex::read_binary(std::string_view& in, uint32_t expected_version) {
  Reader r{in};
  uint16_t name_len = 0;
  std::string_view name;
  if (!r.num(name_len) || !r.take(name_len, name)) return short_input();
  if (!is_valid_utf8(name)) return Error::io(utf8_error_text(name));
  uint32_t version = 0;
  if (!r.num(version)) return short_input();
  if (version != expected_version)
    return Error::io("gin.bin version " + std::to_string(version) + " != expected " +
                     std::to_string(expected_version));
  GINIndex g{std::string(name)};
  uint64_t id_count = 0;
  if (!r.num(id_count)) return short_input();
  // Checked against the bytes left before anything is reserved.
  if (id_count > r.left() / gin_format::kIdBytes) return short_input();
  g.doc_ids_.resize(size_t(id_count));
  for (uint64_t& id : g.doc_ids_) (void)r.num(id);
  for (size_t i = 1; i < g.doc_ids_.size() && g.ids_ascending_; ++i)
    if (g.doc_ids_[i] <= g.doc_ids_[i - 1]) g.ids_ascending_ = false;
  g.full_ = id_count > kMaxPositions;
  uint32_t entries = 0;
  if (!r.num(entries)) return short_input();
  if (entries > r.left() / gin_format::kEntryHeaderBytes) return short_input();
  g.bitmaps_.reserve(entries);
  for (uint32_t e = 0; e < entries; ++e) {
    uint32_t key = 0, len = 0;
    std::string_view bytes;
    if (!r.num(key) || !r.num(len) || !r.take(len, bytes)) return short_input();
    auto b = RoaringBitmap::read_portable(bytes);
    if (!b) return b.error();
    g.bitmaps_.insert_or_assign(key, std::move(*b));
  }
  in.remove_prefix(r.pos);
  std::string copy = g.name_;
  return std::pair<std::string, GINIndex>(std::move(copy), std::move(g));
}

}  // namespace tolvane::text_index
