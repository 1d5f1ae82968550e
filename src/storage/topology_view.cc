// Topology reader side. Every offset, count and length read from
// a section is checked against the section before it is used, and no
// reservation exceeds what the remaining bytes can hold.
#include <algorithm>
#include <array>

#include "geo/spatial_meta_bytes.h"
#include "storage/topology.h"

#include "util/utf8.h"
#include "util/coding.h"
#include "util/seahash.h"

namespace tolvane::inline storage::topology {

// Appends `count` decoded values to `out` and returns the number of data bytes consumed. Each
// value has a 2-bit code in the control bytes, four codes per byte starting at the low bits, and
// the code picks 1, 2, 4 or 8 little-endian data bytes. For example, control byte 0x1B gives codes
// 3, 2, 1, 0, so 8, 4, 2 and 1 bytes (15 in all). On failure, values decoded before the shortfall
// stay in `out`.
std::optional<size_t> svb_decode(std::string_view control, std::string_view data, size_t count,
                                 std::vector<uint64_t>& out) {
  if (control.size() < (count + 3) / 4) return std::nullopt;
  size_t used = 0;
  for (size_t j = 0; j < count; ++j) {
    unsigned code = (static_cast<unsigned char>(control[j / 4]) >> (2 * (j % 4))) & 3;
    static constexpr int kBytes[4] = {1, 2, 4, 8};
    int bytes = kBytes[code];
    // `used` never exceeds data.size(), so this subtraction cannot wrap.
    if (data.size() - used < size_t(bytes)) return std::nullopt;
    out.push_back(load_le(data.data() + used, bytes));
    used += size_t(bytes);
  }
  return used;
}

// Reads one dict.bin name table (u32 count, then u16 length and bytes per name). It returns the
// names and the position just past the table, which is where the next table begins.
std::optional<std::pair<std::vector<std::string>, size_t>> read_string_table(std::string_view s,
                                                                             size_t pos) {
  auto count = read_u32(s, pos);
  if (!count) return std::nullopt;
  pos += 4;
  // Every name takes at least its two length bytes.
  if (*count > (s.size() - pos) / 2) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto len = read_u16(s, pos);
    if (!len) return std::nullopt;
    pos += 2;
    if (*len > s.size() - pos) return std::nullopt;
    names.push_back(utf8_lossy(s.substr(pos, *len)));
    pos += *len;
  }
  return std::make_pair(std::move(names), pos);
}

namespace {

// [start, end) of entry k of an offset table at `table_at`, checked: both
// offsets readable, in order, and inside the section.
std::optional<std::string_view> offset_range(std::string_view s, uint64_t table_at, uint64_t k) {
  // offset_range reads offsets k and k + 1 of the table. This guard caps k so the byte positions
  // stay small enough to check.
  if (k > (s.size() / 8)) return std::nullopt;  // keeps table_at + 8k from overflowing
  auto a = read_u64(s, table_at + 8 * k);
  auto b = read_u64(s, table_at + 8 * k + 8);
  if (!a || !b || *a > *b || *b > s.size()) return std::nullopt;
  return s.substr(size_t(*a), size_t(*b - *a));
}

}  // namespace

// The slug of a node is blob `index` of slugs.bin. The index is bounded by the node count, not the
// blob count, and a slug that is not valid UTF-8 counts as missing.
std::optional<std::string_view> slug_in(std::string_view slugs, uint64_t node_count,
                                        uint64_t index) {
  if (index >= node_count) return std::nullopt;
  auto r = offset_range(slugs, 24, index);
  if (!r || !is_valid_utf8(*r)) return std::nullopt;
  return r;
}

// A table of c blobs needs c + 1 offsets after byte 24. The first test keeps c + 1 from
// overflowing. read_u64 at 16 succeeding means the section has at least 24 bytes, so size() - 24
// cannot wrap.
std::optional<uint64_t> blob_count(std::string_view s) {
  auto c = read_u64(s, 16);
  if (!c || *c > (s.size() - 24) / 8 || (s.size() - 24) / 8 < *c + 1) return std::nullopt;
  return c;
}

std::optional<std::string_view> blob_at(std::string_view s, uint64_t k) {
  auto c = blob_count(s);
  if (!c || k >= *c) return std::nullopt;
  return offset_range(s, 24, k);
}

// A member list is a LEB128 count followed by stream-vbyte deltas, which are turned into running
// sums. For example, deltas 3, 2, 5 become members 3, 5, 10.
std::optional<std::vector<uint64_t>> decode_member_list(std::string_view blob) {
  size_t pos = 0;
  auto m = get_uv(blob, pos);
  // Every member takes at least one data byte and a quarter control byte.
  if (!m || *m > blob.size() - pos) return std::nullopt;
  size_t k = size_t(*m);
  size_t ctrl = (k + 3) / 4;
  if (ctrl > blob.size() - pos) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(k);
  if (!svb_decode(blob.substr(pos, ctrl), blob.substr(pos + ctrl), k, out)) return std::nullopt;
  uint64_t sum = 0;
  for (auto& v : out) {
    sum += v;
    v = sum;
  }
  return out;
}

// Clamps the stored count to the whole records present, so a truncated section exposes only its
// complete records. An unreadable count yields 0.
uint64_t spatial_count(std::string_view s) {
  auto c = read_u64(s, 16);
  if (!c) return 0;
  uint64_t present = (s.size() - 24) / kSpatialMetaBytes;
  return std::min(*c, present);
}

std::optional<SpatialMeta> spatial_at(std::string_view s, uint64_t k) {
  if (k >= spatial_count(s)) return std::nullopt;
  return read_spatial_meta(s.data() + 24 + kSpatialMetaBytes * k);
}

// Only the headers of the adjacency and index sections are checked here. Their bodies are checked
// on each lookup, by offset_range, the block checks and find_index's clamp.
Result<TopologyView> TopologyView::from_slices(std::string_view nodes, std::string_view adj_fwd,
                                               std::string_view adj_rev, std::string_view idx,
                                               std::string_view slugs, std::string_view dict) {
  TV_TRY(check_header(nodes, kMagicNodes));
  TV_TRY(check_header(adj_fwd, kMagicAdjFwd));
  TV_TRY(check_header(adj_rev, kMagicAdjRev));
  TV_TRY(check_header(idx, kMagicIdx));
  auto v = of_node_sections(nodes, slugs, dict);
  if (!v.ok()) return v.error();
  v->adj_fwd = adj_fwd;
  v->adj_rev = adj_rev;
  v->idx = idx;
  return v;
}

Result<TopologyView> TopologyView::of_node_sections(std::string_view nodes, std::string_view slugs,
                                                    std::string_view dict) {
  TV_TRY(check_header(nodes, kMagicNodes));
  TV_TRY(check_header(slugs, kMagicSlugs));
  TV_TRY(check_header(dict, kMagicDict));
  TopologyView v;
  v.nodes = nodes;
  v.slugs = slugs;
  // The collection table starts right after the header, and the edge-type table starts where the
  // collection table ended.
  auto colls = read_string_table(dict, kHeaderSize);
  if (!colls) return Error::io("topology: dict.bin damaged (collection name table)");
  auto types = read_string_table(dict, colls->second);
  if (!types) return Error::io("topology: dict.bin damaged (edge type name table)");
  v.collection_names = std::move(colls->first);
  v.edge_type_names = std::move(types->first);
  v.nodes_version = header_version(nodes);
  auto n = read_u64(nodes, 16);
  // Versions 0 and 1 use 24-byte records, so the bound on the node count depends on the header
  // version.
  size_t rec = v.nodes_version >= 2 ? kNodeRecordSize : kNodeRecordSizeV1;
  // Once this bound holds, every record below node_count lies inside the section, which
  // node_record relies on to read without further checks.
  if (!n || *n > (nodes.size() - 24) / rec)
    return Error::io("topology: nodes.bin damaged (node count beyond its records)");
  v.node_count = *n;
  return v;
}

// The i32 fields are read as u32 and reinterpreted, so stored values such as -1 come back
// negative.
std::optional<NodeRecord> TopologyView::node_record(uint64_t index) const {
  if (index >= node_count) return std::nullopt;  // node_count is within the section
  NodeRecord r;
  if (nodes_version >= 2) {
    const char* p = nodes.data() + 24 + kNodeRecordSize * index;
    r.id = load_le(p, 8);
    r.payload_offset = load_le(p + 8, 8);
    r.payload_len = uint32_t(load_le(p + 16, 4));
    r.collection_id = int32_t(uint32_t(load_le(p + 20, 4)));
    r.spatial_index = int32_t(uint32_t(load_le(p + 24, 4)));
  } else {
    const char* p = nodes.data() + 24 + kNodeRecordSizeV1 * index;
    auto s = slug_in(slugs, node_count, index);
    // Older records carry no id: it is the seahash of the node's slug, or 0 when the slug cannot
    // be read.
    r.id = s ? seahash(*s) : 0;
    r.payload_offset = load_le(p, 8);
    r.payload_len = uint32_t(load_le(p + 8, 4));
    r.collection_id = int32_t(uint32_t(load_le(p + 12, 4)));
    r.spatial_index = int32_t(uint32_t(load_le(p + 16, 4)));
  }
  return r;
}

// A damaged block, or an index out of range, yields an empty list, the same as a node with no
// edges.
std::vector<EdgeRec> TopologyView::edges_of(std::string_view adj, uint64_t index,
                                            uint64_t node_count) {
  auto out = checked_edges_of(adj, index, node_count);
  return out ? std::move(*out) : std::vector<EdgeRec>{};
}

std::optional<std::vector<EdgeRec>> TopologyView::checked_edges_of(std::string_view adj,
                                                                   uint64_t index,
                                                                   uint64_t node_count) {
  std::vector<EdgeRec> out;
  std::vector<uint64_t> scratch;
  if (!append_checked_edges(adj, index, node_count, out, scratch)) return std::nullopt;
  return out;
}

// Appends the edges of node `index` to `out` and returns false on damage. `scratch` is cleared
// here and holds the decoded deltas.
bool TopologyView::append_checked_edges(std::string_view adj, uint64_t index, uint64_t node_count,
                                        std::vector<EdgeRec>& out,
                                        std::vector<uint64_t>& scratch) {
  if (index >= node_count) return false;
  auto block = offset_range(adj, 32, index);
  if (!block) return false;
  size_t pos = 0;
  auto k64 = get_uv(*block, pos);
  if (!k64) return false;
  // A node without edges succeeds and appends nothing.
  if (*k64 == 0) return true;
  // Each entry takes at least one data byte and eight id bytes.
  size_t rem = block->size() - pos;
  // Each edge needs at least one data byte plus four type bytes and four meta bytes. This bounds
  // k, so 8 * k cannot overflow and the reserve below fits what the block can hold.
  if (*k64 > rem / 9) return false;
  size_t k = size_t(*k64);
  size_t ctrl = (k + 3) / 4;
  if (ctrl > rem) return false;
  scratch.clear();
  auto used = svb_decode(block->substr(pos, ctrl), block->substr(pos + ctrl), k, scratch);
  if (!used) return false;
  // The type ids follow the delta data, and the meta ids follow the k type ids.
  size_t ids_at = pos + ctrl + *used;
  if (block->size() - ids_at < 8 * k) return false;
  const char* types = block->data() + ids_at;
  const char* metas = types + 4 * k;
  const size_t first = out.size();
  out.reserve(first + k);
  uint64_t sum = 0;
  // Neighbour indexes are running sums of the deltas, so they come out in non-decreasing order.
  for (size_t j = 0; j < k; ++j) {
    sum += scratch[j];
    if (sum >= node_count) {  // a neighbour outside the node list
      // Drops the edges already appended for this node, so `out` is left as it was before the
      // call.
      out.resize(first);
      return false;
    }
    out.push_back({sum, uint32_t(load_le(types + 4 * j, 4)),
                   int32_t(uint32_t(load_le(metas + 4 * j, 4)))});
  }
  return true;
}

// Counts the edges of node `index` whose meta id is not -1, stored as 0xFFFFFFFF. It skips the
// delta values and sums their lengths from the control bytes instead.
std::optional<uint64_t> TopologyView::count_block_metas(std::string_view adj, uint64_t index,
                                                        uint64_t node_count) {
  if (index >= node_count) return std::nullopt;
  auto block = offset_range(adj, 32, index);
  if (!block) return std::nullopt;
  size_t pos = 0;
  auto k64 = get_uv(*block, pos);
  if (!k64) return std::nullopt;
  if (*k64 == 0) return 0;
  const size_t rem = block->size() - pos;
  if (*k64 > rem / 9) return std::nullopt;
  const size_t k = size_t(*k64);
  const size_t ctrl = (k + 3) / 4;
  if (ctrl > rem) return std::nullopt;
  // The data bytes the control bytes give (svb_decode's lengths): by
  // control byte, the bytes of its first 1, 2, 3 and 4 values.
  static constexpr auto kLengths = [] {
    // Entry [c][j] is the total data length of the first j + 1 values under control byte c. For
    // example, 0x1B gives 8, 12, 14 and 15.
    std::array<std::array<uint8_t, 4>, 256> t{};
    constexpr uint8_t kBytes[4] = {1, 2, 4, 8};
    for (unsigned c = 0; c < 256; ++c) {
      unsigned sum = 0;
      for (unsigned j = 0; j < 4; ++j) {
        sum += kBytes[(c >> (2 * j)) & 3];
        t[c][j] = uint8_t(sum);
      }
    }
    return t;
  }();
  const auto* control = reinterpret_cast<const unsigned char*>(block->data() + pos);
  size_t used = 0;
  for (size_t j = 0; j < k / 4; ++j) used += kLengths[control[j]][3];
  // A final partial control byte covers only k % 4 values. For k = 6, this adds entry [1] of the
  // second control byte.
  if (k % 4 != 0) used += kLengths[control[k / 4]][k % 4 - 1];
  const size_t ids_at = pos + ctrl + used;
  // Unlike svb_decode, the lengths summed here were never compared with the block, so ids_at
  // itself can lie past the end.
  if (ids_at > block->size() || block->size() - ids_at < 8 * k) return std::nullopt;
  const char* metas = block->data() + ids_at + 4 * k;
  uint64_t with = 0;
  for (size_t j = 0; j < k; ++j) with += uint32_t(load_le(metas + 4 * j, 4)) != UINT32_MAX;
  return with;
}

// Binary search for the first pair whose id is not below node_id, over the pairs actually present.
// A stored index at or beyond node_count is treated as not found.
std::optional<uint64_t> TopologyView::find_index(uint64_t node_id) const {
  auto c = read_u64(idx, 16);
  if (!c) return std::nullopt;
  uint64_t n = std::min<uint64_t>(*c, (idx.size() - 24) / 16);
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (load_le(idx.data() + 24 + 16 * mid, 8) < node_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= n || load_le(idx.data() + 24 + 16 * lo, 8) != node_id) return std::nullopt;
  uint64_t i = load_le(idx.data() + 24 + 16 * lo + 8, 8);
  if (i >= node_count) return std::nullopt;
  return i;
}

}  // namespace tolvane::storage::topology
