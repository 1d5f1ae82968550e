// Trigram GIN index: build, insert, candidate lookups, record read/write.
#include "text_index/gin.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "text_index/trigram.h"
#include "util/coding.h"
#include "util/utf8.h"

namespace tolvane::inline text_index {

namespace {

constexpr uint64_t kMaxPositions = uint64_t(1) << 32;

Error short_input() { return Error::io("failed to fill whole buffer"); }

// The bit of a key in a buffered document's 512-bit filter: the top bits of
// the key mixed by a multiplication (keys are FNV hashes, whose high bits
// alone spread poorly over short texts).
uint32_t filter_bit(uint32_t key) { return uint32_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 55); }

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
  const size_t at = buffer_.keys.size();
  std::vector<uint32_t>& keys = key_scratch_;
  text_trigram_keys(text, keys);
  if (keys.empty()) return;
  if (doc_ids_.size() >= kMaxPositions) {
    full_ = true;
    return;
  }
  if (!doc_ids_.empty() && id <= doc_ids_.back()) ids_ascending_ = false;
  doc_ids_.push_back(id);
  buffer_.keys.insert(buffer_.keys.end(), keys.begin(), keys.end());
  buffer_.ends.push_back(uint32_t(buffer_.keys.size()));
  KeyFilter& f = buffer_.filters.emplace_back();
  for (size_t i = at; i < buffer_.keys.size(); ++i) {
    const uint32_t bit = filter_bit(buffer_.keys[i]);
    f[bit >> 6] |= uint64_t(1) << (bit & 63);
  }
  if (buffer_.keys.size() >= kMergeEntries) {
    start_merge();
    return;
  }
  // A step per kMergeStep / 2 keys buffered: the batch (at most
  // kMergeEntries entries plus one document's) is merged before the
  // buffer, filling from empty, reaches kMergeEntries keys.
  step_credit_ += keys.size();
  while (merged_ < merging_entries_.size() && step_credit_ >= kMergeStep / 2) {
    step_credit_ -= kMergeStep / 2;
    merge_step(kMergeStep);
  }
}

std::vector<uint64_t> GINIndex::Buffer::entries(uint32_t first) const {
  std::vector<uint64_t> out;
  out.reserve(keys.size());
  uint32_t pos = first;
  size_t at = 0;
  for (uint32_t end : ends) {
    for (; at < end; ++at) out.push_back(uint64_t(keys[at]) << 32 | pos);
    ++pos;
  }
  // The entries come in position order: a stable sort by key (least
  // significant digit first, three passes over the 32 key bits) leaves each
  // key's positions ascending.
  std::vector<uint64_t> scratch(out.size());
  constexpr int kShifts[] = {32, 43, 54};
  constexpr size_t kBuckets = 2048;
  std::vector<size_t> count(kBuckets);
  for (int shift : kShifts) {
    std::fill(count.begin(), count.end(), 0);
    for (uint64_t e : out) ++count[(e >> shift) & (kBuckets - 1)];
    size_t sum = 0;
    for (size_t& c : count) sum += std::exchange(c, sum);
    for (uint64_t e : out) scratch[count[(e >> shift) & (kBuckets - 1)]++] = e;
    out.swap(scratch);
  }
  return out;
}

std::vector<uint64_t> GINIndex::pending_entries() const {
  const std::vector<uint64_t> open = buffer_.entries(first_pending_position());
  const std::span<const uint64_t> batch = std::span(merging_entries_).subspan(merged_);
  std::vector<uint64_t> out(batch.size() + open.size());
  std::merge(batch.begin(), batch.end(), open.begin(), open.end(), out.begin());
  return out;
}

void GINIndex::merge_entries(std::span<const uint64_t> entries) {
  // Keys go in windows: the map slots of a window's keys are asked for
  // together, so that their cache misses overlap, then the bitmaps take
  // their positions together (see RoaringBitmap::add_many_to_each). The
  // reserve keeps the slots in place while the window's new keys go in.
  constexpr size_t kWindow = 64;
  std::vector<uint32_t> values;
  size_t starts[kWindow], ends[kWindow];
  RoaringBitmap* maps[kWindow];
  for (size_t i = 0; i < entries.size();) {
    size_t n = 0;
    values.clear();
    for (; n < kWindow && i < entries.size(); ++n) {
      starts[n] = i;
      const uint64_t key = entries[i] >> 32;
      for (; i < entries.size() && entries[i] >> 32 == key; ++i)
        if (i == starts[n] || entries[i] != entries[i - 1]) values.push_back(uint32_t(entries[i]));
      ends[n] = values.size();
    }
    bitmaps_.reserve(bitmaps_.size() + n);
    for (size_t w = 0; w < n; ++w) bitmaps_.prefetch(uint32_t(entries[starts[w]] >> 32));
    for (size_t w = 0; w < n; ++w) maps[w] = &bitmaps_[uint32_t(entries[starts[w]] >> 32)];
    RoaringBitmap::add_many_to_each(std::span(maps, n), values, std::span(ends, n));
  }
}

void GINIndex::merge_step(size_t n) {
  size_t end = std::min(merging_entries_.size(), merged_ + n);
  // A key's repeated entries go in one step.
  while (end < merging_entries_.size() && merging_entries_[end] == merging_entries_[end - 1]) ++end;
  merge_entries(std::span(merging_entries_).subspan(merged_, end - merged_));
  merged_ = end;
  if (merged_ < merging_entries_.size()) return;
  merging_ = Buffer();
  merging_entries_ = std::vector<uint64_t>();
  merged_ = 0;
}

void GINIndex::start_merge() {
  if (merging_.docs() > 0) merge_step(merging_entries_.size());
  if (buffer_.docs() == 0) return;
  merging_entries_ = buffer_.entries(first_pending_position());
  merged_ = 0;
  merging_ = std::move(buffer_);
  buffer_ = Buffer();
  step_credit_ = 0;
}

void GINIndex::merge_pending() {
  start_merge();
  if (merging_.docs() > 0) merge_step(merging_entries_.size());
}

void GINIndex::retire(PacedRelease& release) {
  release.take(doc_ids_);
  release.take_map(bitmaps_);
  release.take(merging_entries_);
  *this = GINIndex();
}

bool GINIndex::Buffer::holds(size_t i, std::span<const uint32_t> wanted) const {
  const KeyFilter& f = filters[i];
  for (uint32_t k : wanted) {
    const uint32_t bit = filter_bit(k);
    if (!(f[bit >> 6] >> (bit & 63) & 1)) return false;
  }
  const uint32_t* begin = keys.data() + (i == 0 ? 0 : ends[i - 1]);
  const uint32_t* end = keys.data() + ends[i];
  for (uint32_t k : wanted)
    if (std::find(begin, end, k) == end) return false;
  return true;
}

std::optional<std::vector<uint32_t>> GINIndex::positions(std::string_view pattern) const {
  if (full_) return std::nullopt;
  auto keys = pattern_trigram_keys(pattern);
  if (!keys) return std::nullopt;
  // The keys' bitmaps, smallest first (a key without one counts as empty).
  struct Probe {
    uint64_t size;
    uint32_t key;
    const RoaringBitmap* map;
  };
  std::vector<Probe> probes;
  probes.reserve(keys->size());
  for (uint32_t k : *keys) {
    auto it = bitmaps_.find(k);
    const RoaringBitmap* m = it == bitmaps_.end() ? nullptr : &it->second;
    probes.push_back({m ? m->cardinality() : 0, k, m});
  }
  std::sort(probes.begin(), probes.end(),
            [](const Probe& a, const Probe& b) { return a.size < b.size || (a.size == b.size && a.key < b.key); });
  // Merged positions: the intersection of the bitmaps, smallest first so
  // that the running intersection stays small; none when a key has none.
  std::vector<uint32_t> out;
  const uint32_t first = first_merging_position();
  if (std::all_of(probes.begin(), probes.end(), [](const Probe& p) { return p.map != nullptr; })) {
    RoaringBitmap acc = *probes[0].map;
    for (size_t i = 1; i < probes.size() && !acc.empty(); ++i) acc.intersect_with(*probes[i].map);
    out = acc.to_vector();
    // Positions of the merging batch (some of whose entries are in the
    // bitmaps already) are read from the batch below; positions past them
    // (possible only in a damaged record) are skipped.
    while (!out.empty() && out.back() >= first) out.pop_back();
  }
  // Unmerged documents holding every key; the rarest merged key is tried
  // first, since it is the likeliest to be missing.
  if (pending_docs() > 0) {
    std::vector<uint32_t> rarest_first;
    rarest_first.reserve(probes.size());
    for (const Probe& p : probes) rarest_first.push_back(p.key);
    uint32_t pos = first;
    for (const Buffer* b : {&merging_, &buffer_})
      for (size_t i = 0; i < b->docs(); ++i, ++pos)
        if (b->holds(i, rarest_first)) out.push_back(pos);
  }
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
  if (pending_docs() > 0 || other.pending_docs() > 0) {
    GINIndex a = *this, b = other;
    a.merge_pending();
    b.merge_pending();
    return a == b;
  }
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
  // Buffered documents are written as merged: a key they reach is written
  // as its bitmap with their positions added.
  const std::vector<uint64_t> pending = pending_entries();
  // Ascending keys, so equal indexes give equal bytes.
  std::vector<uint32_t> keys;
  keys.reserve(bitmaps_.size());
  for (const auto& kv : bitmaps_) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  const size_t merged_keys = keys.size();
  for (size_t i = 0; i < pending.size(); ++i)
    if ((i == 0 || pending[i] >> 32 != pending[i - 1] >> 32) && !bitmaps_.contains(uint32_t(pending[i] >> 32)))
      keys.push_back(uint32_t(pending[i] >> 32));
  std::inplace_merge(keys.begin(), keys.begin() + ptrdiff_t(merged_keys), keys.end());
  put_le32(out, uint32_t(keys.size()));
  size_t next = 0;  // the first pending entry not yet written
  std::vector<uint32_t> values;
  for (uint32_t k : keys) {
    put_le32(out, k);
    size_t len_at = out.size();
    put_le32(out, 0);
    auto it = bitmaps_.find(k);
    values.clear();
    for (; next < pending.size() && pending[next] >> 32 == k; ++next)
      if (values.empty() || values.back() != uint32_t(pending[next])) values.push_back(uint32_t(pending[next]));
    if (values.empty()) {
      it->second.write_portable(out);
    } else {
      RoaringBitmap b = it == bitmaps_.end() ? RoaringBitmap() : it->second;
      b.add_many(values);
      b.write_portable(out);
    }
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
