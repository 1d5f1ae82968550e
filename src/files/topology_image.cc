// The topology files of a directory database: built from the node map and
// the edge store (build_topology, write_topology_files) and put back into
// them at open (load_topology_files, load_topology_blob).
//
// Files (layouts in storage/topology_format.h): "nodes.bin", "adj_fwd.bin",
// "adj_rev.bin", "idx.bin", "slugs.bin", "dict.bin", "spatial.bin",
// "edgemeta.bin", "collections.bin". Nodes are written in ascending node id;
// edges grouped by source in the edge store's order. A load reads the nodes,
// the forward adjacency, the slugs, the dictionary, the spatial records and
// the edge metadata; the reverse adjacency and "idx.bin" are only checked;
// "collections.bin" is not read (member lists follow node order).
//
// A load checks every section before it changes anything: a damaged image
// refuses the open rather than opening with less, which the next compaction
// would make permanent. The open loads the nodes only (load_topology_nodes)
// and leaves the edge sections mapped until the edges are first used, which
// checks them then: a walk builds the walks' tables straight from them
// (build_graph_from_image), anything else loads them into the edge store
// (load_pending_edges). Damage there refuses that use and every later one,
// never a wrong answer.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "files/topology_image.h"

#include "core/loader.h"
#include "engine/synced_file.h"
#include "files/image_files.h"
#include "geo/geometry.h"
#include "util/seahash.h"
#include "util/spread_sort.h"
#include "util/utf8.h"

namespace tolvane::inline files {

Status write_atomic(Env& env, const std::string& dir, std::string_view name,
                    std::string_view bytes) {
  const std::string target = path_join(dir, name);
  const std::string tmp = target + ".tmp";
  TV_TRY(write_synced_file(env, tmp, bytes));
  return env.rename(tmp, target);
}

namespace {

// The checked content of the edge sections, ready to apply.
struct TopologyEdgeCheck {
  // Ends as node indexes; until applied, `type` is the type's index in
  // edge_type_names and `meta_id` the entry of "edgemeta.bin" (or -1).
  std::vector<BulkEdge> edges;
  std::vector<std::string> edge_type_names;
  // By metadata id, parsed (kept only when asked); none: unused.
  std::vector<std::optional<Json>> metas;
  std::vector<uint32_t> meta_uses;  // edges left to take each one
};

Error damaged(std::string_view file, std::string_view what) {
  std::string t(file);
  t += ": topology: ";
  t += what;
  return Error::io(std::move(t));
}

std::string num(uint64_t v) { return std::to_string(v); }

bool plausible_spatial(const SpatialMeta& m) {
  auto lat = [](double d) { return std::isfinite(d) && d >= -90 && d <= 90; };
  auto lon = [](double d) { return std::isfinite(d) && d >= -180 && d <= 180; };
  return lat(m.centroid_lat) && lat(m.bbox_min_lat) && lat(m.bbox_max_lat) &&
         lon(m.centroid_lon) && lon(m.bbox_min_lon) && lon(m.bbox_max_lon);
}

// Whether every spatial record of the section can be taken as stored: the
// header, a count its bytes hold, each record finite and on the globe.
bool spatial_usable(std::string_view s) {
  if (!topology::check_header(s, topology::kMagicSpatial).ok()) return false;
  auto c = topology::read_u64(s, 16);
  if (!c || *c > (s.size() - 24) / 48) return false;
  for (uint64_t k = 0; k < *c; ++k) {
    auto m = topology::spatial_at(s, k);
    if (!m || !plausible_spatial(*m)) return false;
  }
  return true;
}

// The checked content of the node sections, ready to apply: the view over
// them, whose every node has its slug and record, and the nodes' ids (the
// SeaHash of each slug) by place.
struct NodeCheck {
  std::optional<TopologyView> view;
  std::vector<uint64_t> ids;
  // Each place's collection id in "dict.bin" (-1: none), and the places
  // whose record names a spatial record: read in the same pass, so that no
  // later step walks the records again.
  std::vector<int32_t> collection_ids;
  std::vector<size_t> spatial_places;
  std::vector<std::string> collection_names;
  std::vector<size_t> members;  // by collection id: the nodes that name it
  bool spatial_ok = false;
};


// The headers of the sections at these places of topology::kSectionFiles,
// each refusal naming its file.
Status check_headers(const TopologyBytes& blob, std::initializer_list<int> files) {
  const std::pair<std::string_view, std::string_view> heads[6] = {
      {blob.nodes, topology::kMagicNodes}, {blob.adj_fwd, topology::kMagicAdjFwd},
      {blob.adj_rev, topology::kMagicAdjRev}, {blob.idx, topology::kMagicIdx},
      {blob.slugs, topology::kMagicSlugs}, {blob.dict, topology::kMagicDict}};
  for (int i : files) {
    if (auto st = topology::check_header(heads[i].first, heads[i].second); !st.ok()) {
      return Error::io(std::string(topology::kSectionFiles[i]) + ": " + st.error().text);
    }
  }
  return {};
}

// B1-B2 over "nodes.bin", "slugs.bin", "dict.bin" and "spatial.bin".
Status check_topology_nodes(const TopologyBytes& blob, uint64_t payload_end, NodeCheck* out) {
  TV_TRY(check_headers(blob, {0, 4, 5}));
  auto view = TopologyView::of_node_sections(blob.nodes, blob.slugs, blob.dict);
  if (!view.ok()) return view.error();  // its texts name the file
  const uint64_t n = view->node_count;
  NodeCheck& c = *out;
  c.collection_names = std::move(view->collection_names);
  // B2: every node has its slug and record; no slug twice; its payload lies
  // inside the payload store; its collection id names a collection.
  auto slug_count = topology::blob_count(blob.slugs);
  if (!slug_count || *slug_count < n) {
    return damaged("slugs.bin", "slug table holds fewer slugs than nodes.bin has nodes");
  }
  c.ids.reserve(n);
  c.collection_ids.reserve(n);
  c.members.assign(c.collection_names.size(), 0);
  // Spatial records are taken as stored only when all of them are sound
  // and every node's index lies within them; otherwise they are derived
  // again from the payloads.
  c.spatial_ok = spatial_usable(blob.spatial);
  const uint64_t spatial_records = c.spatial_ok ? topology::spatial_count(blob.spatial) : 0;
  // Images list their nodes by ascending id, so a slug given twice shows
  // as an id not above the one before it; only out-of-order lists need
  // the set of ids seen.
  absl::flat_hash_set<uint64_t> ids;
  bool ascending = true;
  uint64_t last_id = 0;
  for (uint64_t i = 0; i < n; ++i) {
    auto slug = view->slug(i);
    if (!slug) return damaged("slugs.bin", "node " + num(i) + " has no readable slug");
    auto rec = view->node_record(i);
    if (!rec) return damaged("nodes.bin", "node " + num(i) + " has no record");
    const uint64_t id = seahash(*slug);
    if (ascending && i > 0 && id <= last_id) {
      ascending = false;
      ids.reserve(n);
      ids.insert(c.ids.begin(), c.ids.end());
    }
    last_id = id;
    if (!ascending && !ids.insert(id).second) {
      return damaged("slugs.bin", "slug \"" + std::string(*slug) + "\" is given twice");
    }
    if (rec->payload_offset > payload_end || payload_end - rec->payload_offset < rec->payload_len) {
      return damaged("nodes.bin", "the record of \"" + std::string(*slug) + "\" at " +
                                      num(rec->payload_offset) + " (" + num(rec->payload_len) +
                                      " bytes) lies beyond payloads.bin (" + num(payload_end) +
                                      " bytes)");
    }
    if (rec->collection_id < -1 || (rec->collection_id >= 0 &&
                                    uint64_t(rec->collection_id) >= c.collection_names.size())) {
      return damaged("nodes.bin", "the collection id of \"" + std::string(*slug) +
                                      "\" lies outside dict.bin");
    }
    if (rec->collection_id >= 0) ++c.members[size_t(rec->collection_id)];
    c.collection_ids.push_back(rec->collection_id);
    if (rec->spatial_index >= 0) c.spatial_places.push_back(size_t(i));
    if (rec->spatial_index < -1 ||
        (rec->spatial_index >= 0 && uint64_t(rec->spatial_index) >= spatial_records)) {
      c.spatial_ok = false;
    }
    c.ids.push_back(id);
  }
  c.view = std::move(*view);
  return {};
}

// B1 and B3 over "adj_fwd.bin", "adj_rev.bin", "idx.bin" and
// "edgemeta.bin": every edge of the `n` nodes checked and decoded, each
// node's edges given to on_node(place, edges) in place order. Every metadata
// entry an edge names is parsed; with `keep_metas` the values and their uses
// stay in out->metas and out->meta_uses.
template <class F>
Status check_topology_edges(const TopologyBytes& blob, uint64_t n, TopologyEdgeCheck* out,
                            bool keep_metas, F&& on_node) {
  TV_TRY(check_headers(blob, {1, 2, 3}));
  auto view = TopologyView::of_node_sections(blob.nodes, blob.slugs, blob.dict);
  if (!view.ok()) return view.error();
  TopologyEdgeCheck& c = *out;
  c.edge_type_names = std::move(view->edge_type_names);
  // B3: every edge's target, type and metadata id inside its section.
  std::optional<uint64_t> meta_count;
  if (!blob.edgemeta.empty()) {
    if (!topology::check_header(blob.edgemeta, topology::kMagicEdgeMeta).ok()) {
      return damaged("edgemeta.bin", "bad or missing magic");
    }
    meta_count = topology::blob_count(blob.edgemeta);
    if (!meta_count) return damaged("edgemeta.bin", "its offset table runs past its end");
  }
  std::vector<bool> parsed;
  if (meta_count) {
    parsed.resize(size_t(*meta_count));
    if (keep_metas) {
      c.metas.resize(size_t(*meta_count));
      c.meta_uses.resize(size_t(*meta_count));
    }
  }
  std::vector<EdgeRec> block;
  std::vector<uint64_t> scratch;
  JsonParseScratch json_scratch;
  for (uint64_t i = 0; i < n; ++i) {
    block.clear();
    if (!TopologyView::append_checked_edges(blob.adj_fwd, i, n, block, scratch)) {
      return damaged("adj_fwd.bin", "the edges of node " + num(i) + " are damaged");
    }
    for (const EdgeRec& r : block) {
      if (r.edge_type >= c.edge_type_names.size()) {
        return damaged("adj_fwd.bin", "an edge of node " + num(i) + " has type id " +
                                          num(r.edge_type) + " outside dict.bin");
      }
      if (r.meta_id != -1) {
        if (!meta_count) {
          return Error::io(
              "edgemeta.bin: topology: missing, but edges of adj_fwd.bin carry metadata ids");
        }
        if (r.meta_id < 0 || uint64_t(r.meta_id) >= *meta_count) {
          return damaged("adj_fwd.bin", "an edge of node " + num(i) + " has metadata id " +
                                            std::to_string(r.meta_id) + " outside edgemeta.bin");
        }
        if (!parsed[size_t(r.meta_id)]) {
          auto text = topology::blob_at(blob.edgemeta, uint64_t(r.meta_id));
          if (!text || !is_valid_utf8(*text)) {
            return damaged("edgemeta.bin", "entry " + std::to_string(r.meta_id) + " is damaged");
          }
          auto not_json = [&](const Error& e) {
            return damaged("edgemeta.bin",
                           "entry " + std::to_string(r.meta_id) + " is not JSON: " + e.text);
          };
          if (keep_metas) {
            auto value = Json::parse(*text, json_scratch);
            if (!value.ok()) return not_json(value.error());
            c.metas[size_t(r.meta_id)] = std::move(value).value();
          } else if (auto kind = json_check(*text, json_scratch, nullptr); !kind.ok()) {
            // The same refusal as the parse, without building the value.
            return not_json(kind.error());
          }
          parsed[size_t(r.meta_id)] = true;
        }
        if (keep_metas) ++c.meta_uses[size_t(r.meta_id)];
      }
    }
    on_node(i, block);
  }
  return {};
}

// check_topology_edges keeping every edge and its metadata, for the edge store.
Status check_topology_edges(const TopologyBytes& blob, uint64_t n, TopologyEdgeCheck* out) {
  return check_topology_edges(blob, n, out, true,
                              [&](uint64_t i, const std::vector<EdgeRec>& block) {
                                for (const EdgeRec& r : block) {
                                  out->edges.push_back({i, r.neighbour, r.edge_type, r.meta_id});
                                }
                              });
}

// The node half of load_topology_bytes: the node sections checked (a
// refusal changes nothing), then the nodes and member lists put in the
// maps; `ids` becomes the node ids by place in "nodes.bin", and `dense`
// (when given) their dense numbers. With `image` (whose sections `blob`
// views), a fresh map takes the nodes as its layer, each entry made from
// the image when first read (Loader::put_image_layer), which keeps the
// image mapped. `collection_ids` (when given) becomes each place's
// collection id in "dict.bin" (-1: none).
Status load_topology_nodes(CoreDB& db, const TopologyBytes& blob, NodeLayer::SharedIds* ids,
                           std::vector<uint32_t>* dense = nullptr,
                           std::shared_ptr<const MappedTopology> image = nullptr,
                           std::vector<int32_t>* collection_ids = nullptr) {
  const PayloadStore& payloads = db.payload_store();
  NodeCheck c;
  TV_TRY(check_topology_nodes(blob, payloads.backend().end(), &c));
  // Nothing changes before this point.
  const size_t n = c.ids.size();
  // No record is read here: the keyed lookups read theirs when first asked.
  if (n > 0) Loader::mark_keys_unread(db);
  // Per collection id: its hash and its members in place order, which go
  // into the member list in one step.
  const size_t colls = c.collection_names.size();
  std::vector<uint64_t> coll_hashes(colls);
  std::vector<std::vector<uint64_t>> members(colls);
  for (size_t k = 0; k < colls; ++k) coll_hashes[k] = node_id_of(c.collection_names[k]);
  std::vector<uint32_t> own_dense;
  std::vector<uint32_t>& numbers = dense ? *dense : own_dense;
  numbers.resize(n);
  // A node's entry from its records; spatial records derived again from the
  // payloads (when "spatial.bin" cannot be taken as stored) are read here.
  auto entry = [view = *c.view, coll_hashes, spatial = blob.spatial,
                spatial_ok = c.spatial_ok, &payloads](size_t i, NodeData& nd) {
    const topology::NodeRecord rec = *view.node_record(i);
    nd.slug = *view.slug(i);
    nd.payload_offset = rec.payload_offset;
    nd.payload_len = rec.payload_len;
    if (rec.collection_id >= 0) nd.collection_hash = coll_hashes[size_t(rec.collection_id)];
    if (spatial_ok) {
      if (rec.spatial_index >= 0) nd.spatial = topology::spatial_at(spatial, uint64_t(rec.spatial_index));
    } else if (auto doc = payloads.get(nd.payload_offset, nd.payload_len)) {
      nd.spatial = extract_spatial_meta(*doc);
    }
  };
  // Each list at its exact size: no list grows by copies while filled.
  for (size_t k = 0; k < colls; ++k) members[k].reserve(c.members[k]);
  // The ids go to the layer (and to the caller) without a copy.
  auto shared = std::make_shared<const std::vector<uint64_t>>(std::move(c.ids));
  const std::span<const uint64_t> id_span(*shared);
  auto note_members = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (const int32_t k = c.collection_ids[i]; k >= 0) members[size_t(k)].push_back(id_span[i]);
    }
  };
  // Entries made when first read need what they read to stay: the mapped
  // image, and spatial records that need no payload read.
  bool layered = false;
  if (image && c.spatial_ok) {
    layered = Loader::put_image_layer(
        db, shared, [image, entry](size_t i, NodeData& nd) { entry(i, nd); }, numbers);
    if (layered) {
      NodeLayer& layer = Loader::nodes(db).layer();
      for (size_t i : c.spatial_places) layer.mark_spatial(i);
    }
  }
  if (!layered) Loader::put_loaded_nodes(db, id_span, entry, numbers);
  note_members();
  auto& collection_names_by_hash = Loader::collection_names(db);
  auto& collection_member_ids = Loader::collection_members(db);
  for (size_t k = 0; k < colls; ++k) {
    if (members[k].empty()) continue;
    collection_names_by_hash.try_emplace(coll_hashes[k], c.collection_names[k]);
    IdList& list = collection_member_ids[coll_hashes[k]];
    if (list.empty()) {
      list.append_distinct(members[k]);
    } else {
      // A list some earlier load began: each id goes in unless it is there.
      list.reserve(members[k].size());
      for (uint64_t id : members[k]) list.push_back(id);
    }
  }
  if (collection_ids) *collection_ids = std::move(c.collection_ids);
  *ids = std::move(shared);
  return {};
}

// Puts edges checked against the nodes' `ids` (every edge of the edge
// sections) into the edge store in one bulk step (EdgeStore::add_bulk),
// each list built at its exact size; their metadata ids become the
// store's.
void apply_topology_edges(CoreDB& db, TopologyEdgeCheck& c, std::span<const uint64_t> ids) {
  std::vector<std::pair<uint64_t, std::string_view>> types(c.edge_type_names.size());
  for (size_t k = 0; k < types.size(); ++k) {
    types[k] = {node_id_of(c.edge_type_names[k]), c.edge_type_names[k]};
  }
  // Edges in one pass, as linking them one by one would add them.
  for (BulkEdge& e : c.edges) {
    const uint64_t type = types[size_t(e.type)].first;
    if (e.meta_id >= 0) {
      // Each entry normally belongs to one edge: the last user takes it.
      std::optional<Json>& meta = c.metas[size_t(e.meta_id)];
      e.meta_id = --c.meta_uses[size_t(e.meta_id)] == 0 ? Loader::store_edge_meta(db, type, std::move(*meta))
                                                         : Loader::store_edge_meta(db, type, *meta);
    }
    e.type = type;
  }
  Loader::unloaded_edges(db).add_bulk(ids, c.edges, types);
}

// The checksums of the pending edge sections whose file is one of `files`
// (every one when none is given).
Status check_sums(std::span<const PendingEdges::Check> checks,
                  std::initializer_list<std::string_view> files = {}) {
  for (const PendingEdges::Check& c : checks) {
    if (files.size() != 0 &&
        std::none_of(files.begin(), files.end(),
                     [&](std::string_view f) { return std::string_view(c.path).ends_with(f); })) {
      continue;
    }
    const FileCheck got = check_of(c.bytes);
    if (got != c.want) return Error::io(damaged_text(c.path, c.want, got) + "; nothing was changed");
  }
  return {};
}

// The checksums of the pending edge sections, compared once.
Status check_pending_sums(PendingEdges& pending) {
  if (pending.sums_checked) return {};
  TV_TRY(check_sums(pending.checks));
  pending.sums_checked = true;
  return {};
}

// Checks and loads the pending edges (FileHandlers::load_edges, reached
// through CoreDB::ensure_edges).
void load_pending_edges(CoreDB& db) {
  // Taken out first: the load's own use of the store must not wait for it.
  std::unique_ptr<PendingEdges>& waiting = Loader::pending_edges(db);
  std::unique_ptr<PendingEdges> pending = std::move(waiting);
  TopologyEdgeCheck checked;
  auto load = [&]() -> Status {
    TV_TRY(check_pending_sums(*pending));
    return check_topology_edges(pending->image->bytes, pending->ids->size(), &checked);
  };
  if (auto st = load(); !st.ok()) {
    waiting = std::move(pending);  // every later use refuses alike
    throw StorageFailure(st.error().text);
  }
  apply_topology_edges(db, checked, *pending->ids);
  // Tables built from the image take the ids the store gave (the ones they
  // hold already, see build_graph_from_image) and follow its changes.
  EdgeStore& edges = Loader::unloaded_edges(db);
  Loader::graph(db).take_store_meta(pending->dense, checked.edges, edges);
  edges.remap_meta();
}

// The checks check_topology_edges makes before it reads a block: the
// adjacency headers, and a present "edgemeta.bin"'s header and offset
// table; its count of metadata entries (none without the section).
Result<std::optional<uint64_t>> check_edge_headers(const TopologyBytes& blob) {
  TV_TRY(check_headers(blob, {1, 2, 3}));
  if (blob.edgemeta.empty()) return std::optional<uint64_t>();
  if (!topology::check_header(blob.edgemeta, topology::kMagicEdgeMeta).ok()) {
    return damaged("edgemeta.bin", "bad or missing magic");
  }
  auto count = topology::blob_count(blob.edgemeta);
  if (!count) return damaged("edgemeta.bin", "its offset table runs past its end");
  return std::optional<uint64_t>(*count);
}

// Every edge of the `n` places checked (check_topology_edges) as table
// entries by place, each edge with metadata given the id `next_meta` and
// counting up: the ids the edge store gives them when it loads the image.
Status image_entries(const TopologyBytes& blob, uint64_t n, int32_t next_meta,
                     DenseGraph::ImageEdges* image) {
  TopologyEdgeCheck checked;
  image->off.reserve(n + 1);
  image->off.push_back(0);
  // Each edge takes at least 9 bytes of its block (a neighbour's byte, its
  // type and metadata ids): room for that many is only address space
  // until the entries fill it.
  image->entries.reserve(blob.adj_fwd.size() / 9);
  return check_topology_edges(blob, n, &checked, false,
                              [&](uint64_t, const std::vector<EdgeRec>& block) {
                                for (const EdgeRec& r : block) {
                                  image->entries.push_back({uint32_t(r.neighbour), r.edge_type,
                                                            r.meta_id < 0 ? -1 : next_meta++});
                                }
                                image->off.push_back(image->entries.size());
                              });
}

// The forward adjacency of an image whose edges wait in their files, read
// block by block (DenseGraph::build_lazy). A block read is checked as
// check_topology_edges checks it (the block, each edge's type and
// metadata id, the metadata entry parsed once); the checksums of the
// sections read ("adj_fwd.bin", "edgemeta.bin") and the headers were
// compared before the first read, the others' before all of them are read.
class ImageForward final : public DenseGraph::ImageSource {
 public:
  ImageForward(std::shared_ptr<const MappedTopology> image, uint64_t n, size_t types,
               std::optional<uint64_t> meta_count, int32_t meta_base,
               std::vector<PendingEdges::Check> checks)
      : image_(std::move(image)), n_(n), types_(types), meta_count_(meta_count),
        meta_base_(meta_base), checks_(std::move(checks)) {
    if (meta_count_) meta_checked_.resize(size_t(*meta_count_));
  }

  void forward(uint32_t place, std::vector<DenseGraph::Entry>& out) const override {
    const TopologyBytes& blob = image_->bytes;
    block_.clear();
    if (!TopologyView::append_checked_edges(blob.adj_fwd, place, n_, block_, scratch_)) {
      fail(damaged("adj_fwd.bin", "the edges of node " + num(place) + " are damaged"));
    }
    // The store numbers the edges with metadata in image order.
    std::optional<int32_t> next_meta;
    for (const EdgeRec& r : block_) {
      if (r.edge_type >= types_) {
        fail(damaged("adj_fwd.bin", "an edge of node " + num(place) + " has type id " +
                                        num(r.edge_type) + " outside dict.bin"));
      }
      int32_t meta = -1;
      if (r.meta_id != -1) {
        check_meta(place, r.meta_id);
        if (!next_meta) next_meta = meta_base_ + int32_t(metas_before(place));
        meta = (*next_meta)++;
      }
      out.push_back({uint32_t(r.neighbour), r.edge_type, meta});
    }
  }

  DenseGraph::ImageEdges all() const override {
    if (!checks_.empty()) {
      if (auto st = check_sums(checks_); !st.ok()) fail(st.error());
      checks_.clear();
    }
    DenseGraph::ImageEdges image;
    if (auto st = image_entries(image_->bytes, n_, meta_base_, &image); !st.ok()) fail(st.error());
    return image;
  }

  uint64_t edge_estimate() const override { return image_->bytes.adj_fwd.size() / 12; }

 private:
  [[noreturn]] static void fail(const Error& e) { throw StorageFailure(e.text); }

  void check_meta(uint32_t place, int32_t id) const {
    if (!meta_count_) {
      fail(Error::io("edgemeta.bin: topology: missing, but edges of adj_fwd.bin carry metadata ids"));
    }
    if (id < 0 || uint64_t(id) >= *meta_count_) {
      fail(damaged("adj_fwd.bin", "an edge of node " + num(place) + " has metadata id " +
                                      std::to_string(id) + " outside edgemeta.bin"));
    }
    if (meta_checked_[size_t(id)]) return;
    auto text = topology::blob_at(image_->bytes.edgemeta, uint64_t(id));
    if (!text || !is_valid_utf8(*text)) {
      fail(damaged("edgemeta.bin", "entry " + std::to_string(id) + " is damaged"));
    }
    if (auto kind = json_check(*text, json_scratch_, nullptr); !kind.ok()) {
      fail(damaged("edgemeta.bin",
                   "entry " + std::to_string(id) + " is not JSON: " + kind.error().text));
    }
    meta_checked_[size_t(id)] = true;
  }

  // The edges with metadata of the places before `place`: the blocks are
  // counted up to the furthest place asked for, each block once.
  uint64_t metas_before(uint32_t place) const {
    if (metas_before_.empty()) {
      metas_before_.reserve(n_ + 1);  // address space until counted
      metas_before_.push_back(0);
    }
    for (uint64_t i = metas_before_.size() - 1; i < place; ++i) {
      auto with = TopologyView::count_block_metas(image_->bytes.adj_fwd, i, n_);
      if (!with) fail(damaged("adj_fwd.bin", "the edges of node " + num(i) + " are damaged"));
      metas_before_.push_back(metas_before_.back() + uint32_t(*with));
    }
    return metas_before_[place];
  }

  std::shared_ptr<const MappedTopology> image_;
  uint64_t n_;
  size_t types_;
  std::optional<uint64_t> meta_count_;
  int32_t meta_base_;
  mutable std::vector<PendingEdges::Check> checks_;  // left to compare
  mutable std::vector<bool> meta_checked_;
  mutable std::vector<uint32_t> metas_before_;
  mutable std::vector<EdgeRec> block_;
  mutable std::vector<uint64_t> scratch_;
  mutable JsonParseScratch json_scratch_;
};

// Builds the walks' tables from the pending edge sections after the checks
// load_pending_edges makes, which throw alike; the edges stay pending
// (FileHandlers::build_graph). The node arrays are made at once, the edge
// tables only once a walk has read enough nodes' edges from the image
// (DenseGraph::build_lazy): until then each node's block is read and
// checked when walked, after every edge section's checksum and header.
void build_graph_from_image(CoreDB& db) {
  EdgeStore& edges = Loader::unloaded_edges(db);
  // The load gives each edge with metadata the store's next id, in the
  // image's order: the tables take those ids now, so that an edge a walk
  // found reads the same metadata before and after the load. A store that
  // cannot say its ids ahead is loaded first.
  const std::optional<int32_t> meta_base = edges.meta().sequential_from();
  if (!meta_base) {
    load_pending_edges(db);
    return;
  }
  PendingEdges& pending = *Loader::pending_edges(db);
  DenseGraph::ImageEdges image;
  std::optional<uint64_t> meta_count;

  auto build = [&]() -> Status {
    // The sections the first reads read; the others are compared before
    // the tables are made (ImageForward::all).
    TV_TRY(check_sums(pending.checks, {"adj_fwd.bin", "edgemeta.bin"}));
    const TopologyBytes& blob = pending.image->bytes;
    auto counted = check_edge_headers(blob);
    if (!counted.ok()) return counted.error();
    meta_count = *counted;
    // The collections the node records give (noted by the open, which
    // checked the node sections), for the entries the node map has not made.
    auto view = TopologyView::of_node_sections(blob.nodes, blob.slugs, blob.dict);
    if (!view.ok()) return view.error();
    image.types.reserve(view->edge_type_names.size());
    for (const std::string& name : view->edge_type_names) image.types.push_back(node_id_of(name));
    std::vector<uint64_t> coll_hashes(view->collection_names.size());
    for (size_t k = 0; k < coll_hashes.size(); ++k) {
      coll_hashes[k] = node_id_of(view->collection_names[k]);
    }
    image.coll = pending.collection_ids;
    image.coll_hashes = std::move(coll_hashes);
    return {};
  };
  if (auto st = build(); !st.ok()) throw StorageFailure(st.error().text);
  DenseGraph& graph = Loader::graph(db);
  auto source = std::make_shared<ImageForward>(pending.image, pending.ids->size(),
                                               image.types.size(), meta_count, *meta_base,
                                               pending.checks);
  if (graph.build_lazy(Loader::nodes(db), edges, db.dense_limit(), pending.dense, image,
                       std::move(source))) {
    return;
  }
  if (auto st = check_pending_sums(pending); !st.ok()) throw StorageFailure(st.error().text);
  if (auto st = image_entries(pending.image->bytes, pending.ids->size(), *meta_base, &image);
      !st.ok()) {
    throw StorageFailure(st.error().text);
  }
  graph.build_from_image(Loader::nodes(db), edges, db.dense_limit(), pending.dense,
                         std::move(image));
}


}  // namespace

std::string edge_type_image_name(const CoreDB& db, uint64_t type_id) {
  if (const std::string* name = db.edge_store().type_name(type_id)) return *name;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, type_id >>= 4) out[size_t(i)] = kHex[type_id & 15];
  return out;
}

std::optional<Json> edge_image_meta(const CoreDB& db, const Edge& e) {
  std::optional<Json> meta = db.edge_store().edge_meta(e);
  if (!meta) return std::nullopt;
  if (!meta->is_object() && !meta->is_null()) return meta;  // carried as stored
  // An object's members with its typed attributes; a null record is an
  // object that kept none of them in the bag, or metadata that was null.
  auto all = db.edge_all_attrs(e);
  if (!all && meta->is_null()) return meta;
  return all;
}

namespace {

// The edges of the store whose two ends are nodes, the `count` nodes being
// at places 0.. in ascending id (id_at(place)), with their dense numbers
// `dense_of`: by source id and then in the order they were added, so that
// edge types and metadata records are numbered alike in every process.
// The others are counted in `left_out`.
template <class IdAt>
topology::ResolvedEdges resolve_edges(const CoreDB& db, size_t count, IdAt&& id_at,
                                      std::vector<uint32_t>& dense_of, uint64_t* left_out) {
  const auto& nodes = Loader::nodes(db);
  const EdgeStore& edges = db.edge_store();
  topology::ResolvedEdges resolved;
  // A target's place through its entry's dense number (unique among the
  // nodes and below dense_limit); should that not hold, through a map of
  // the ids.
  constexpr uint32_t kNoPlace = UINT32_MAX;
  std::vector<uint32_t> place_of_dense(db.dense_limit(), kNoPlace);
  bool by_dense = count < kNoPlace;
  for (size_t i = 0; by_dense && i < count; ++i) {
    const uint32_t d = dense_of[i];
    by_dense = d < place_of_dense.size() && place_of_dense[d] == kNoPlace;
    if (by_dense) place_of_dense[d] = uint32_t(i);
  }
  dense_of = {};
  absl::flat_hash_map<uint64_t, uint64_t> place_of_id;
  if (!by_dense) {
    place_of_dense = {};
    place_of_id.reserve(count);
    for (size_t i = 0; i < count; ++i) place_of_id[id_at(i)] = i;
  }
  // The sources by id, walked alongside the nodes (by id as well).
  std::vector<std::pair<uint64_t, EdgeRange>> sources;
  sources.reserve(edges.forward_map().size());
  for (const auto& [src, out] : edges.forward_map()) sources.emplace_back(src, out.range());
  spread_sort(
      sources, [](const auto& p) { return p.first; },
      [](const auto& a, const auto& b) { return a.first < b.first; });
  // 1. The edges of the sources that are nodes, in order; each list is
  // asked for a few sources ahead.
  struct Found {
    uint64_t src;  // place
    Edge edge;
    uint64_t dst = 0;  // the target's place (kNoNode: not a node)
  };
  constexpr uint64_t kNoNode = UINT64_MAX;
  std::vector<Found> found;
  found.reserve(edges.edge_count());
  constexpr size_t kAhead = 8;
  size_t at = 0;
  for (size_t k = 0; k < sources.size(); ++k) {
    if (k + kAhead < sources.size()) __builtin_prefetch(sources[k + kAhead].second.data());
    const auto& [src, out] = sources[k];
    while (at < count && id_at(at) < src) ++at;
    if (at == count || id_at(at) != src) {
      *left_out += out.size();
      continue;
    }
    for (const Edge& e : out) found.push_back({at, e});
  }
  sources = {};
  // 2. Each target's place, its entry asked for a few edges ahead.
  for (size_t k = 0; k < found.size(); ++k) {
    if (by_dense && k + kAhead < found.size()) nodes.prefetch(found[k + kAhead].edge.other);
    Found& f = found[k];
    if (by_dense) {
      auto it = nodes.find(f.edge.other);
      f.dst = it == nodes.end() ? kNoNode : place_of_dense[it->second.dense];
    } else {
      auto it = place_of_id.find(f.edge.other);
      f.dst = it == place_of_id.end() ? kNoNode : it->second;
    }
  }
  // 3. The edges between nodes, their types and metadata numbered as they
  // come. Each type's name is looked up and interned once.
  topology::Interner types;
  absl::flat_hash_map<uint64_t, uint32_t> type_of_id;
  std::optional<uint64_t> last_type_id;
  uint32_t last_type = 0;
  resolved.edges.reserve(found.size());
  for (const Found& f : found) {
    if (f.dst == kNoNode) {
      ++*left_out;
      continue;
    }
    if (last_type_id != f.edge.type_id) {
      auto [it, fresh] = type_of_id.try_emplace(f.edge.type_id, 0);
      if (fresh) it->second = types.intern(edge_type_image_name(db, f.edge.type_id));
      last_type = it->second;
      last_type_id = f.edge.type_id;
    }
    int32_t meta = -1;
    if (auto m = edge_image_meta(db, f.edge)) {
      meta = int32_t(resolved.metas.size());
      resolved.metas.push_back(m->dump());
    }
    resolved.edges.push_back({f.src, f.dst, last_type, meta});
  }
  resolved.type_names = std::move(types.names);
  return resolved;
}

}  // namespace

Result<TopologyBlob> build_topology(const CoreDB& db, const std::vector<NewRecordPlace>* new_places,
                                    uint64_t* edges_left_out, topology::SectionSink* sink) {
  const auto& nodes = Loader::nodes(db);
  const EdgeStore& edges = db.edge_store();
  // W1-W2: one record per node, ascending node id.
  const bool places_are_nodes =
      new_places && new_places->size() == nodes.size() &&
      std::all_of(new_places->begin(), new_places->end(),
                  [](const NewRecordPlace& p) { return p.node != nullptr; });
  // Otherwise the nodes are sorted by id first (so that the records are
  // built in place rather than moved), and each place found alongside.
  std::vector<std::pair<uint64_t, const NodeData*>> order;
  if (!places_are_nodes) {
    order.reserve(nodes.size());
    for (const auto& [id, nd] : nodes) order.emplace_back(id, &nd);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const size_t count = places_are_nodes ? new_places->size() : order.size();
  auto node_at = [&](size_t i) -> const NodeData* {
    return places_are_nodes ? (*new_places)[i].node : order[i].second;
  };
  auto id_at = [&](size_t i) { return places_are_nodes ? (*new_places)[i].id : order[i].first; };
  // Each node goes to the sections while its entry is at hand.
  topology::TopologyBuilder sections(count, sink);
  // The nodes' dense numbers, by place (only when there are edges).
  std::vector<uint32_t> dense_of;
  if (edges.edge_count() > 0) dense_of.reserve(count);
  // The places are sorted by id too: one walk alongside the nodes. The
  // entries lie at random in the node map: each is asked for a few ahead.
  constexpr size_t kAhead = 8;
  size_t place = 0;
  // Nodes mostly come in runs of one collection: its name is looked up
  // again only when the collection changes.
  uint64_t last_hash = 0;
  std::string_view last_name;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const char* ahead = reinterpret_cast<const char*>(node_at(i + kAhead));
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(NodeData) - 1);
    }
    const NodeData& nd = *node_at(i);
    TopoNodeRef t;
    t.id = id_at(i);
    t.slug = nd.slug;
    if (nd.collection_hash != last_hash) {
      last_hash = nd.collection_hash;
      last_name = db.collection_of(nd);
    }
    t.collection = last_name;
    t.payload_offset = nd.payload_offset;
    t.payload_len = nd.payload_len;
    if (places_are_nodes) {
      t.payload_offset = (*new_places)[i].loc.offset;
      t.payload_len = (*new_places)[i].loc.len;
    } else if (new_places) {
      const std::vector<NewRecordPlace>& places = *new_places;
      while (place < places.size() && places[place].id < t.id) ++place;
      if (place == places.size() || places[place].id != t.id) {
        return Error::io("topology: node \"" + nd.slug + "\" has no new payload location");
      }
      t.payload_offset = places[place].loc.offset;
      t.payload_len = places[place].loc.len;
    }
    if (nd.spatial) t.spatial = &*nd.spatial;
    TV_TRY(sections.add(t));
    if (edges.edge_count() > 0) dense_of.push_back(nd.dense);
  }
  // W3: the edges whose two ends are nodes.
  uint64_t left_out = 0;
  topology::ResolvedEdges resolved;
  if (edges.edge_count() > 0) resolved = resolve_edges(db, count, id_at, dense_of, &left_out);
  if (edges_left_out) *edges_left_out = left_out;
  // W4.
  return sections.finish(resolved);
}

Status write_topology_files(const CoreDB& db, const std::string& dir) {
  auto blob = build_topology(db);
  if (!blob.ok()) return blob.error();
  // An in-memory database has no file layer of its own.
  std::shared_ptr<Env> files = Loader::env(db) ? Loader::env(db) : make_posix_env();
  for (const auto& [name, bytes] : blob->sections()) {
    TV_TRY(write_atomic(*files, dir, name, *bytes));
  }
  return {};
}

Result<TopologyBlob> read_topology_sections(Env& env, const std::string& dir) {
  TopologyBlob blob;
  std::string* required[6] = {&blob.nodes, &blob.adj_fwd, &blob.adj_rev,
                              &blob.idx,   &blob.slugs,   &blob.dict};
  for (int i = 0; i < 6; ++i) {
    auto bytes = read_whole_file(env, path_join(dir, topology::kSectionFiles[i]));
    if (!bytes.ok()) return bytes.error();
    *required[i] = std::move(*bytes);
  }
  // Optional ones: unreadable counts as empty (the load decides what an
  // empty section means).
  std::string* optional[3] = {&blob.spatial, &blob.edgemeta, &blob.collections};
  for (int i = 0; i < 3; ++i) {
    auto bytes = read_whole_file(env, path_join(dir, topology::kSectionFiles[6 + i]));
    if (bytes.ok()) *optional[i] = std::move(*bytes);
  }
  return blob;
}

bool topology_section_may_be_missing(std::string_view name) {
  return name == "spatial.bin" || name == "collections.bin";
}

Status load_topology_files(CoreDB& db, const std::string& dir) {
  std::shared_ptr<Env> files = Loader::env(db) ? Loader::env(db) : make_posix_env();
  auto blob = read_topology_sections(*files, dir);
  if (!blob.ok()) return blob.error();
  return load_topology_blob(db, *blob);
}

Result<std::unique_ptr<MappedTopology>> map_topology_sections(Env& env, const std::string& dir) {
  auto out = std::make_unique<MappedTopology>();
  out->copies.reserve(9);
  std::string_view* views[9] = {&out->bytes.nodes,   &out->bytes.adj_fwd, &out->bytes.adj_rev,
                                &out->bytes.idx,     &out->bytes.slugs,   &out->bytes.dict,
                                &out->bytes.spatial, &out->bytes.edgemeta, &out->bytes.collections};
  for (int i = 0; i < 9; ++i) {
    const bool required = i < 6;
    const std::string path = path_join(dir, topology::kSectionFiles[i]);
    auto f = env.open(path, O_RDONLY);
    if (!f.ok()) {
      if (required) return f.error();
      continue;  // an optional section that cannot be read counts as empty
    }
    auto size = env.size(*f);
    if (!size.ok()) {
      if (required) return file_error("reading the size of", path, size.error());
      continue;
    }
    if (*size == 0) continue;
    if (auto map = MmapView::try_new(*f, *size)) {
      *views[i] = std::string_view(reinterpret_cast<const char*>(map->data()), size_t(map->len()));
      out->maps.push_back(std::move(*map));
      continue;
    }
    auto bytes = read_whole_file(env, path);
    if (!bytes.ok()) {
      if (required) return bytes.error();
      continue;
    }
    out->copies.push_back(std::move(*bytes));
    *views[i] = out->copies.back();
  }
  return out;
}

Status load_topology_blob(CoreDB& db, const TopologyBlob& blob) {
  return load_topology_bytes(db, TopologyBytes::of(blob));
}

Status load_topology_bytes(CoreDB& db, const TopologyBytes& blob) {
  // Every section is checked before the nodes go in, so that damage
  // anywhere refuses the whole load, the node sections' refusals first.
  NodeCheck nodes_checked;
  TV_TRY(check_topology_nodes(blob, db.payload_store().backend().end(), &nodes_checked));
  TopologyEdgeCheck checked;
  TV_TRY(check_topology_edges(blob, nodes_checked.ids.size(), &checked));
  NodeLayer::SharedIds ids;
  TV_TRY(load_topology_nodes(db, blob, &ids));
  apply_topology_edges(db, checked, *ids);
  return {};
}

Status load_topology_nodes_only(CoreDB& db, std::unique_ptr<MappedTopology> image,
                                std::vector<PendingEdges::Check> checks) {
  auto pending = std::make_unique<PendingEdges>();
  std::shared_ptr<const MappedTopology> mapped = std::move(image);
  TV_TRY(load_topology_nodes(db, mapped->bytes, &pending->ids, &pending->dense, mapped,
                             &pending->collection_ids));
  pending->image = std::move(mapped);
  pending->checks = std::move(checks);
  Loader::pending_edges(db) = std::move(pending);
  FileHandlers& handlers = Loader::handlers(db);
  handlers.load_edges = &load_pending_edges;
  handlers.build_graph = &build_graph_from_image;
  return {};
}

}  // namespace tolvane::files
