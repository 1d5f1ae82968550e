// Topology writer side: headers, the name checks, the block
// encoding and build. The readers are in topology_view.cc.
#include <algorithm>
#include <cstring>
#include <string>

#include "geo/spatial_meta_bytes.h"
#include "storage/topology.h"
#include "util/coding.h"

namespace tolvane::inline storage {

Status check_dictionary_name(std::string_view name, std::string_view what) {
  if (name.size() <= topology::kMaxDictNameBytes) return {};
  return Error::io(std::string(what) + " too long: " + std::to_string(name.size()) +
                   " bytes (limit " + std::to_string(topology::kMaxDictNameBytes) + " bytes)");
}

}  // namespace tolvane::storage

namespace tolvane::inline storage::topology {

void put_header(std::string& out, std::string_view magic8) {
  out.append(magic8.data(), 8);
  put_le32(out, kVersion);
  put_le32(out, 0);
}

Status check_header(std::string_view section, std::string_view magic8) {
  if (section.size() < kHeaderSize || section.substr(0, 8) != magic8.substr(0, 8))
    return Error::io(kBadMagicText);
  uint32_t v = header_version(section);
  if (v > kVersion)
    return Error::io("topology: version " + std::to_string(v) + " newer than supported " +
                     std::to_string(kVersion));
  return {};
}

uint32_t header_version(std::string_view section) {
  return uint32_t(load_le(section.data() + 8, 4));
}

std::vector<std::pair<const char*, const std::string*>> TopologyBlob::sections() const {
  const std::string* p[9] = {&nodes, &adj_fwd, &adj_rev, &idx,        &slugs,
                             &dict,  &spatial, &edgemeta, &collections};
  std::vector<std::pair<const char*, const std::string*>> out;
  for (int i = 0; i < 9; ++i) out.emplace_back(kSectionFiles[i], p[i]);
  return out;
}

uint32_t Interner::intern(std::string_view name) {
  auto it = ids.find(absl::string_view(name.data(), name.size()));
  if (it != ids.end()) return it->second;
  uint32_t id = uint32_t(names.size());
  names.emplace_back(name);
  ids.emplace(std::string(name), id);
  return id;
}

void svb_encode(const std::vector<uint64_t>& values, std::string& control, std::string& data) {
  size_t base = control.size();
  control.append((values.size() + 3) / 4, '\0');
  for (size_t j = 0; j < values.size(); ++j) {
    uint64_t v = values[j];
    unsigned code;
    int bytes;
    if (v < 256) {
      code = 0;
      bytes = 1;
    } else if (v < 65536) {
      code = 1;
      bytes = 2;
    } else if (v <= 0xFFFFFFFFull) {
      code = 2;
      bytes = 4;
    } else {
      code = 3;
      bytes = 8;
    }
    control[base + j / 4] = char(static_cast<unsigned char>(control[base + j / 4]) |
                                 (code << (2 * (j % 4))));
    put_le(data, v, size_t(bytes));
  }
}

namespace {

// Scratch space of block encoding, reused from block to block.
struct BlockScratch {
  std::vector<uint64_t> deltas;
  std::string control, data;
};

// Appends the block of one sorted list to `out`.
void append_block(std::string& out, std::span<const EdgeRec> sorted, BlockScratch& s) {
  put_uv(out, sorted.size());
  if (sorted.empty()) return;
  s.deltas.clear();
  s.control.clear();
  s.data.clear();
  uint64_t prev = 0;
  for (const auto& e : sorted) {
    s.deltas.push_back(e.neighbour - prev);
    prev = e.neighbour;
  }
  svb_encode(s.deltas, s.control, s.data);
  out += s.control;
  out += s.data;
  for (const auto& e : sorted) put_le32(out, e.edge_type);
  for (const auto& e : sorted) put_le32(out, uint32_t(e.meta_id));
}

}  // namespace

std::string encode_block(std::span<const EdgeRec> sorted) {
  std::string out;
  BlockScratch scratch;
  append_block(out, sorted, scratch);
  return out;
}

namespace {

// The adjacency section of n lists holding `entries` entries in all, list i
// being list_at(i).
template <typename ListAt>
std::string serialize_csr(std::string_view magic8, uint64_t n, uint64_t entries, ListAt&& list_at) {
  std::string out;
  // At most 10 bytes of count a block and 17 bytes an entry (control bits,
  // the neighbour delta, type and metadata ids): room that is never written
  // is never touched.
  out.reserve(size_t(40 + 8 * n + 10 * n + 17 * entries));
  put_header(out, magic8);
  put_le64(out, n);
  const uint64_t start = 40 + 8 * n;
  put_le64(out, start);
  // The offsets are set as the blocks are appended behind them.
  out.resize(size_t(start), '\0');
  BlockScratch scratch;
  store_le64(out.data() + 32, start);
  for (uint64_t i = 0; i < n; ++i) {
    append_block(out, list_at(i), scratch);
    store_le64(out.data() + size_t(40 + 8 * i), out.size());
  }
  return out;
}

// The size of the block append_block writes for a sorted list.
uint64_t block_size(std::span<const EdgeRec> sorted) {
  uint64_t size = uv_size(sorted.size());
  if (sorted.empty()) return size;
  size += (sorted.size() + 3) / 4 + 8 * uint64_t(sorted.size());
  uint64_t prev = 0;
  for (const auto& e : sorted) {
    const uint64_t v = e.neighbour - prev;
    prev = e.neighbour;
    size += v < 256 ? 1 : v < 65536 ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
  }
  return size;
}

// `stage` to the sink once it holds `at_least` bytes.
Status drain_to(SectionSink& sink, std::string& stage, size_t at_least) {
  if (stage.empty() || stage.size() < at_least) return {};
  TV_TRY(sink.append(stage));
  stage.clear();
  return {};
}

// The bytes serialize_csr makes, as section `section` of the sink: the
// block offsets from the blocks' sizes first, then the blocks, through
// `stage` (empty before and after).
template <typename ListAt>
Status stream_csr(SectionSink& sink, std::string& stage, size_t section, std::string_view magic8,
                  uint64_t n, ListAt&& list_at) {
  constexpr size_t kAt = TopologyBuilder::kStreamBytes;
  TV_TRY(sink.begin(section));
  put_header(stage, magic8);
  put_le64(stage, n);
  uint64_t off = 40 + 8 * n;
  put_le64(stage, off);
  put_le64(stage, off);
  for (uint64_t i = 0; i < n; ++i) {
    off += block_size(list_at(i));
    put_le64(stage, off);
    TV_TRY(drain_to(sink, stage, kAt));
  }
  BlockScratch scratch;
  for (uint64_t i = 0; i < n; ++i) {
    append_block(stage, list_at(i), scratch);
    TV_TRY(drain_to(sink, stage, kAt));
  }
  TV_TRY(drain_to(sink, stage, 0));
  return sink.end();
}

}  // namespace

std::string serialize_csr(std::string_view magic8, const std::vector<std::vector<EdgeRec>>& lists) {
  uint64_t entries = 0;
  for (const auto& l : lists) entries += l.size();
  return serialize_csr(magic8, lists.size(), entries,
                       [&](uint64_t i) { return std::span<const EdgeRec>(lists[i]); });
}

namespace {

// A blob table of c blobs, blob k being blob_at(k).
template <typename BlobAt>
std::string blob_table(std::string_view magic8, uint64_t c, BlobAt&& blob_at) {
  std::string out;
  put_header(out, magic8);
  put_le64(out, c);
  uint64_t total = 0;
  for (uint64_t k = 0; k < c; ++k) total += std::string_view(blob_at(k)).size();
  const uint64_t first = 32 + 8 * c;
  out.reserve(size_t(first + total));
  uint64_t off = first;
  put_le64(out, off);
  for (uint64_t k = 0; k < c; ++k) {
    off += std::string_view(blob_at(k)).size();
    put_le64(out, off);
  }
  for (uint64_t k = 0; k < c; ++k) out += std::string_view(blob_at(k));
  return out;
}

std::string blob_table(std::string_view magic8, const std::vector<std::string>& blobs) {
  return blob_table(magic8, blobs.size(), [&](uint64_t k) -> const std::string& { return blobs[k]; });
}

void name_table(std::string& out, const std::vector<std::string>& names) {
  put_le32(out, uint32_t(names.size()));
  for (const auto& n : names) {
    put_le16(out, uint16_t(n.size()));  // checked against the limit in build
    out += n;
  }
}

}  // namespace

Result<TopologyBlob> build(const std::vector<TopoNode>& nodes, const std::vector<TopoEdge>& edges) {
  std::vector<TopoNodeRef> refs;
  refs.reserve(nodes.size());
  for (const TopoNode& node : nodes) {
    refs.push_back({node.id, node.slug, node.collection, node.payload_offset, node.payload_len,
                    node.spatial ? &*node.spatial : nullptr});
  }
  return build(std::span<const TopoNodeRef>(refs), edges);
}

Result<TopologyBlob> build(std::span<const TopoNodeRef> nodes, const std::vector<TopoEdge>& edges) {
  // Each end looked up once (a repeated id maps to its last position); the
  // edges between nodes kept in order, their types and metadata numbered
  // as they come.
  ResolvedEdges resolved;
  if (!edges.empty()) {
    absl::flat_hash_map<uint64_t, uint64_t> index_of;
    index_of.reserve(nodes.size());
    for (uint64_t i = 0; i < nodes.size(); ++i) index_of[nodes[i].id] = i;
    Interner edge_types;
    // Consecutive edges mostly share a type: its id is looked up again only
    // when the name changes.
    const std::string* last_name = nullptr;
    uint32_t last_type = 0;
    resolved.edges.reserve(edges.size());
    for (const TopoEdge& e : edges) {
      auto s = index_of.find(e.src);
      if (s == index_of.end()) continue;
      auto d = index_of.find(e.dst);
      if (d == index_of.end()) continue;
      if (!last_name || *last_name != e.edge_type) {
        last_type = edge_types.intern(e.edge_type);
        last_name = &e.edge_type;
      }
      int32_t meta = -1;
      if (e.meta) {
        meta = int32_t(resolved.metas.size());
        resolved.metas.push_back(*e.meta);
      }
      resolved.edges.push_back({s->second, d->second, last_type, meta});
    }
    resolved.type_names = std::move(edge_types.names);
  }
  return build(nodes, resolved);
}

namespace {

// One adjacency list per node, back to back: node i's is
// recs[off[i], off[i + 1]), sorted by neighbour, parallel edges in edge order.
struct FlatLists {
  std::vector<uint64_t> off;
  std::vector<EdgeRec> recs;

  std::span<const EdgeRec> at(uint64_t i) const {
    if (off.empty()) return {};
    return std::span<const EdgeRec>(recs.data() + off[i], size_t(off[i + 1] - off[i]));
  }
};

// The lists of `n` nodes by `from` of each edge, the entry holding `to`.
template <class From, class To>
FlatLists flat_lists(uint64_t n, const std::vector<TopoEdgeAt>& edges, From&& from, To&& to) {
  FlatLists l;
  if (edges.empty()) return l;
  l.off.assign(n + 1, 0);
  for (const TopoEdgeAt& e : edges) ++l.off[from(e) + 1];
  for (uint64_t i = 0; i < n; ++i) l.off[i + 1] += l.off[i];
  l.recs.resize(edges.size());
  {
    std::vector<uint64_t> at(l.off.begin(), l.off.end() - 1);
    for (const TopoEdgeAt& e : edges) l.recs[at[from(e)]++] = EdgeRec{to(e), e.type, e.meta};
  }
  // Stable: parallel edges keep their input order.
  auto by_neighbour = [](const EdgeRec& a, const EdgeRec& b) { return a.neighbour < b.neighbour; };
  for (uint64_t i = 0; i < n; ++i) {
    auto first = l.recs.begin() + ptrdiff_t(l.off[i]);
    auto last = l.recs.begin() + ptrdiff_t(l.off[i + 1]);
    if (last - first > 1 && !std::is_sorted(first, last, by_neighbour)) {
      std::stable_sort(first, last, by_neighbour);
    }
  }
  return l;
}

}  // namespace

TopologyBuilder::TopologyBuilder(uint64_t n, SectionSink* sink) : sink_(sink), n_(n) {
  coll_of_.reserve(n);
  if (sink_) {
    ids_.reserve(n);
    stage_.reserve(kStreamBytes + 64);
  } else {
    put_header(blob_.nodes, kMagicNodes);
    put_le64(blob_.nodes, n);
    blob_.nodes.resize(size_t(24 + 32 * n));
    put_header(blob_.idx, kMagicIdx);
    put_le64(blob_.idx, n);
    blob_.idx.resize(size_t(24 + 16 * n));
  }
  put_header(blob_.spatial, kMagicSpatial);
  put_le64(blob_.spatial, 0);  // record count, set at the end
  // slugs.bin: the offsets in place, the bytes appended behind them (room
  // for slugs of 16 bytes reserved: what is never written is never
  // touched).
  put_header(blob_.slugs, kMagicSlugs);
  put_le64(blob_.slugs, n);
  blob_.slugs.reserve(size_t(32 + 8 * n + 16 * n));
  blob_.slugs.resize(size_t(32 + 8 * n));
  store_le64(blob_.slugs.data() + 24, blob_.slugs.size());
}

Status TopologyBuilder::drain(bool all) { return drain_to(*sink_, stage_, all ? 0 : kStreamBytes); }

void TopologyBuilder::put_pair(uint64_t at, uint64_t id, uint64_t index) {
  store_le64(blob_.idx.data() + size_t(24 + 16 * at), id);
  store_le64(blob_.idx.data() + size_t(32 + 16 * at), index);
}

Status TopologyBuilder::add(const TopoNodeRef& node) {
  if (added_ == n_) return Error::io("topology: more nodes than announced");
  const uint64_t i = added_++;
  int32_t coll = -1;
  if (!node.collection.empty()) {
    // Nodes mostly come in runs of one collection: its id is looked up
    // again only when the name changes.
    if (!last_collection_ || *last_collection_ != node.collection) {
      TV_TRY(check_dictionary_name(node.collection, "collection name"));
      last_coll_ = int32_t(collections_.intern(node.collection));
      last_collection_.emplace(node.collection);
    }
    coll = last_coll_;
  }
  coll_of_.push_back(coll);
  int32_t sp = -1;
  if (node.spatial) {
    put_spatial_meta(blob_.spatial, *node.spatial);
    sp = int32_t(spatial_records_++);
  }
  char* rec;
  if (sink_) {
    if (i == 0) {
      TV_TRY(sink_->begin(0));
      put_header(stage_, kMagicNodes);
      put_le64(stage_, n_);
    }
    stage_.resize(stage_.size() + kNodeRecordSize);
    rec = stage_.data() + stage_.size() - kNodeRecordSize;
  } else {
    rec = blob_.nodes.data() + size_t(24 + 32 * i);
  }
  store_le64(rec, node.id);
  store_le64(rec + 8, node.payload_offset);
  store_le32(rec + 16, node.payload_len);
  store_le32(rec + 20, uint32_t(coll));
  store_le32(rec + 24, uint32_t(sp));
  store_le32(rec + 28, 0);
  // idx.bin while the nodes come sorted by id, as they mostly do.
  sorted_ = sorted_ && (i == 0 || !(node.id < last_id_));
  last_id_ = node.id;
  if (sink_) {
    ids_.push_back(node.id);
  } else if (sorted_) {
    put_pair(i, node.id, i);
  }
  blob_.slugs.append(node.slug);
  store_le64(blob_.slugs.data() + size_t(32 + 8 * i), blob_.slugs.size());
  if (sink_) TV_TRY(drain(false));
  return {};
}

// idx.bin from the ids kept: (id, index) pairs stably sorted by id.
Status TopologyBuilder::stream_idx() {
  TV_TRY(sink_->begin(3));
  put_header(stage_, kMagicIdx);
  put_le64(stage_, n_);
  if (sorted_) {
    for (uint64_t k = 0; k < n_; ++k) {
      put_le64(stage_, ids_[k]);
      put_le64(stage_, k);
      TV_TRY(drain(false));
    }
  } else {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    pairs.reserve(size_t(n_));
    for (uint64_t k = 0; k < n_; ++k) pairs.emplace_back(ids_[k], k);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, index] : pairs) {
      put_le64(stage_, id);
      put_le64(stage_, index);
      TV_TRY(drain(false));
    }
  }
  TV_TRY(drain(true));
  return sink_->end();
}

Status TopologyBuilder::stream_whole(size_t section, const std::string& bytes) {
  TV_TRY(sink_->begin(section));
  TV_TRY(sink_->append(bytes));
  return sink_->end();
}

Result<TopologyBlob> TopologyBuilder::finish(const ResolvedEdges& resolved) {
  if (added_ != n_) return Error::io("topology: fewer nodes than announced");
  const uint64_t n = n_;
  TopologyBlob& blob = blob_;
  const std::vector<TopoEdgeAt>& edges = resolved.edges;
  store_le64(blob.spatial.data() + 16, spatial_records_);
  for (const std::string& name : resolved.type_names) {
    TV_TRY(check_dictionary_name(name, "edge type name"));
  }
  if (sink_) {
    // nodes.bin is complete (begun here when there are no nodes).
    if (n == 0) {
      TV_TRY(sink_->begin(0));
      put_header(stage_, kMagicNodes);
      put_le64(stage_, n);
    }
    TV_TRY(drain(true));
    TV_TRY(sink_->end());
  }

  // 3.-4. Adjacency lists, each sorted by neighbour (without edges every
  // list is empty: none is made).
  const FlatLists fwd = flat_lists(
      n, edges, [](const TopoEdgeAt& e) { return e.src; },
      [](const TopoEdgeAt& e) { return e.dst; });
  const FlatLists rev = flat_lists(
      n, edges, [](const TopoEdgeAt& e) { return e.dst; },
      [](const TopoEdgeAt& e) { return e.src; });

  // 5.-6.
  blob.edgemeta = blob_table(kMagicEdgeMeta, resolved.metas);
  if (sink_) {
    TV_TRY(stream_csr(*sink_, stage_, 1, kMagicAdjFwd, n, [&](uint64_t i) { return fwd.at(i); }));
    TV_TRY(stream_csr(*sink_, stage_, 2, kMagicAdjRev, n, [&](uint64_t i) { return rev.at(i); }));
    // 7. idx.bin, from the ids kept.
    TV_TRY(stream_idx());
  } else {
    blob.adj_fwd =
        serialize_csr(kMagicAdjFwd, n, edges.size(), [&](uint64_t i) { return fwd.at(i); });
    blob.adj_rev =
        serialize_csr(kMagicAdjRev, n, edges.size(), [&](uint64_t i) { return rev.at(i); });
  }

  // 7. idx.bin: (node id, node index) stably sorted by id, written with
  // the nodes when they came sorted; else from the ids of nodes.bin.
  if (!sink_ && !sorted_) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    pairs.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) {
      pairs.emplace_back(load_le(blob.nodes.data() + size_t(24 + 32 * i), 8), i);
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (uint64_t k = 0; k < n; ++k) put_pair(k, pairs[k].first, pairs[k].second);
  }

  // 8. slugs.bin was written with the nodes.
  // 9. collections.bin: ascending member indexes per collection id.
  const std::vector<int32_t>& coll_of = coll_of_;
  const Interner& collections = collections_;
  {
    // The members of each collection back to back (counted first), in
    // node order; then each list's deltas, encoded in reused space.
    const size_t colls = collections.names.size();
    std::vector<uint64_t> start(colls + 1, 0);
    for (uint64_t i = 0; i < n; ++i)
      if (coll_of[i] >= 0) ++start[size_t(coll_of[i]) + 1];
    for (size_t k = 0; k < colls; ++k) start[k + 1] += start[k];
    std::vector<uint64_t> members(start[colls]);
    {
      std::vector<uint64_t> at(start.begin(), start.end() - 1);
      for (uint64_t i = 0; i < n; ++i)
        if (coll_of[i] >= 0) members[at[size_t(coll_of[i])]++] = i;
    }
    std::vector<std::string> blobs;
    blobs.reserve(colls);
    std::vector<uint64_t> deltas;
    std::string control, data;
    for (size_t k = 0; k < colls; ++k) {
      deltas.clear();
      uint64_t prev = 0;
      for (uint64_t j = start[k]; j < start[k + 1]; ++j) {
        deltas.push_back(members[j] - prev);
        prev = members[j];
      }
      control.clear();
      data.clear();
      svb_encode(deltas, control, data);
      std::string b;
      b.reserve(10 + control.size() + data.size());
      put_uv(b, deltas.size());
      b += control;
      b += data;
      blobs.push_back(std::move(b));
    }
    blob.collections = blob_table(kMagicCollections, blobs);
  }

  // 10. dict.bin.
  put_header(blob.dict, kMagicDict);
  name_table(blob.dict, collections.names);
  name_table(blob.dict, resolved.type_names);
  if (sink_) {
    TV_TRY(stream_whole(4, blob.slugs));
    TV_TRY(stream_whole(5, blob.dict));
    TV_TRY(stream_whole(6, blob.spatial));
    TV_TRY(stream_whole(7, blob.edgemeta));
    TV_TRY(stream_whole(8, blob.collections));
    return TopologyBlob{};
  }
  return std::move(blob_);
}

Result<TopologyBlob> build(std::span<const TopoNodeRef> nodes, const ResolvedEdges& resolved) {
  TopologyBuilder builder(nodes.size());
  for (const TopoNodeRef& node : nodes) TV_TRY(builder.add(node));
  return builder.finish(resolved);
}

}  // namespace tolvane::storage::topology
