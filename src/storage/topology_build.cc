// Topology writer side: headers, the name checks, the block
// encoding and build. The readers are in topology_view.cc.
#include <algorithm>
#include <string>

#include "geo/spatial_meta_bytes.h"
#include "storage/topology.h"
#include "util/leb128.h"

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
  put_u32(out, kVersion);
  put_u32(out, 0);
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
    for (int b = 0; b < bytes; ++b) data.push_back(char((v >> (8 * b)) & 0xff));
  }
}

std::string encode_block(const std::vector<EdgeRec>& sorted) {
  std::string out;
  put_uv(out, sorted.size());
  std::vector<uint64_t> deltas;
  deltas.reserve(sorted.size());
  uint64_t prev = 0;
  for (const auto& e : sorted) {
    deltas.push_back(e.neighbour - prev);
    prev = e.neighbour;
  }
  std::string control, data;
  svb_encode(deltas, control, data);
  out += control;
  out += data;
  for (const auto& e : sorted) put_u32(out, e.edge_type);
  for (const auto& e : sorted) put_u32(out, uint32_t(e.meta_id));
  return out;
}

std::string serialize_csr(std::string_view magic8, const std::vector<std::vector<EdgeRec>>& lists) {
  const uint64_t n = lists.size();
  std::vector<std::string> blocks;
  blocks.reserve(lists.size());
  for (const auto& l : lists) blocks.push_back(encode_block(l));
  std::string out;
  put_header(out, magic8);
  put_u64(out, n);
  uint64_t start = 40 + 8 * n;
  put_u64(out, start);
  uint64_t off = start;
  put_u64(out, off);
  for (const auto& b : blocks) {
    off += b.size();
    put_u64(out, off);
  }
  for (const auto& b : blocks) out += b;
  return out;
}

namespace {

std::string blob_table(std::string_view magic8, const std::vector<std::string>& blobs) {
  std::string out;
  put_header(out, magic8);
  const uint64_t c = blobs.size();
  put_u64(out, c);
  uint64_t off = 32 + 8 * c;
  put_u64(out, off);
  for (const auto& b : blobs) {
    off += b.size();
    put_u64(out, off);
  }
  for (const auto& b : blobs) out += b;
  return out;
}

void name_table(std::string& out, const std::vector<std::string>& names) {
  put_u32(out, uint32_t(names.size()));
  for (const auto& n : names) {
    put_u16(out, uint16_t(n.size()));  // checked against the limit in build
    out += n;
  }
}

}  // namespace

Result<TopologyBlob> build(const std::vector<TopoNode>& nodes, const std::vector<TopoEdge>& edges) {
  TopologyBlob blob;
  const uint64_t n = nodes.size();

  // 1. node id -> node index (a repeated id maps to its last position).
  absl::flat_hash_map<uint64_t, uint64_t> index_of;
  index_of.reserve(nodes.size());
  for (uint64_t i = 0; i < n; ++i) index_of[nodes[i].id] = i;

  // 2. nodes.bin and spatial.bin.
  Interner collections;
  std::vector<int32_t> coll_of(nodes.size(), -1);
  blob.nodes.reserve(24 + 32 * nodes.size());
  put_header(blob.nodes, kMagicNodes);
  put_u64(blob.nodes, n);
  put_header(blob.spatial, kMagicSpatial);
  put_u64(blob.spatial, 0);  // record count, set below
  uint64_t spatial_records = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const TopoNode& node = nodes[i];
    int32_t coll = -1;
    if (!node.collection.empty()) {
      TV_TRY(check_dictionary_name(node.collection, "collection name"));
      coll = int32_t(collections.intern(node.collection));
    }
    coll_of[i] = coll;
    int32_t sp = -1;
    if (node.spatial) {
      put_spatial_meta(blob.spatial, *node.spatial);
      sp = int32_t(spatial_records++);
    }
    put_u64(blob.nodes, node.id);
    put_u64(blob.nodes, node.payload_offset);
    put_u32(blob.nodes, node.payload_len);
    put_u32(blob.nodes, uint32_t(coll));
    put_u32(blob.nodes, uint32_t(sp));
    put_u32(blob.nodes, 0);
  }
  set_u64(blob.spatial, 16, spatial_records);

  // 3. Adjacency lists and edge metadata.
  Interner edge_types;
  std::vector<std::vector<EdgeRec>> fwd(nodes.size()), rev(nodes.size());
  std::vector<std::string> metas;
  for (const TopoEdge& e : edges) {
    auto s = index_of.find(e.src);
    auto d = index_of.find(e.dst);
    if (s == index_of.end() || d == index_of.end()) continue;
    TV_TRY(check_dictionary_name(e.edge_type, "edge type name"));
    uint32_t type = edge_types.intern(e.edge_type);
    int32_t meta = -1;
    if (e.meta) {
      meta = int32_t(metas.size());
      metas.push_back(*e.meta);
    }
    fwd[s->second].push_back({d->second, type, meta});
    rev[d->second].push_back({s->second, type, meta});
  }
  // 4. Stable: parallel edges keep their input order.
  auto by_neighbour = [](const EdgeRec& a, const EdgeRec& b) { return a.neighbour < b.neighbour; };
  for (auto& l : fwd) std::stable_sort(l.begin(), l.end(), by_neighbour);
  for (auto& l : rev) std::stable_sort(l.begin(), l.end(), by_neighbour);

  // 5.-6.
  blob.edgemeta = blob_table(kMagicEdgeMeta, metas);
  blob.adj_fwd = serialize_csr(kMagicAdjFwd, fwd);
  blob.adj_rev = serialize_csr(kMagicAdjRev, rev);

  // 7. idx.bin: (node id, node index) stably sorted by id.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(nodes.size());
  for (uint64_t i = 0; i < n; ++i) pairs.emplace_back(nodes[i].id, i);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  put_header(blob.idx, kMagicIdx);
  put_u64(blob.idx, n);
  for (const auto& [id, i] : pairs) {
    put_u64(blob.idx, id);
    put_u64(blob.idx, i);
  }

  // 8. slugs.bin.
  {
    std::vector<std::string> slugs;
    slugs.reserve(nodes.size());
    for (const auto& node : nodes) slugs.push_back(node.slug);
    blob.slugs = blob_table(kMagicSlugs, slugs);
  }

  // 9. collections.bin: ascending member indexes per collection id.
  {
    std::vector<std::vector<uint64_t>> members(collections.names.size());
    for (uint64_t i = 0; i < n; ++i)
      if (coll_of[i] >= 0) members[size_t(coll_of[i])].push_back(i);
    std::vector<std::string> blobs;
    blobs.reserve(members.size());
    for (const auto& m : members) {
      std::string b;
      put_uv(b, m.size());
      std::vector<uint64_t> deltas;
      deltas.reserve(m.size());
      uint64_t prev = 0;
      for (uint64_t x : m) {
        deltas.push_back(x - prev);
        prev = x;
      }
      std::string control, data;
      svb_encode(deltas, control, data);
      b += control;
      b += data;
      blobs.push_back(std::move(b));
    }
    blob.collections = blob_table(kMagicCollections, blobs);
  }

  // 10. dict.bin.
  put_header(blob.dict, kMagicDict);
  name_table(blob.dict, collections.names);
  name_table(blob.dict, edge_types.names);
  return blob;
}

}  // namespace tolvane::storage::topology
