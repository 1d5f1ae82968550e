// The snapshot image of a database (engine/snapshot.h): build_snapshot turns
// the current state into a Snapshot, load_snapshot_parts puts one back, and
// finish_image_load runs the declared rebuilds once every node is in memory.
//
// Two shapes, by the payload store's backend when the image is built:
// - inline (memory or remote store): every node with its document and every
//   edge with its metadata; a load re-inserts each node through the upsert;
// - file-backed ("payloads.bin"): nodes and edges are in the topology files
//   (topology_image.cc); the image carries the b-tree contents instead,
//   since nodes restored from those files do not pass through the upsert.
//   Its "edges" list holds what the topology files cannot: the edges whose
//   source or target is not a node (they index edges by node).
// Either way an edge's end that is not a node is named by the slug it was
// linked with (loose_end_slugs).
#include "files/snapshot_image.h"

#include <algorithm>
#include <cmath>

#include "core/loader.h"
#include "files/topology_image.h"
#include "storage/disk_stores.h"
#include "storage/payload_file.h"
#include "storage/vecfile.h"
#include "vector/hnsw_json.h"

namespace tolvane::inline files {

namespace {

std::optional<uint32_t> build_version(const TableSchema& s, std::string_view kind,
                                      std::string_view field) {
  std::string key(kind);
  key.push_back(':');
  key.append(field);
  auto it = s.indexes.build_versions.find(key);
  if (it == s.indexes.build_versions.end()) return std::nullopt;
  return it->second;
}

bool hnsw_params_acceptable(uint64_t m, uint64_t ef) {
  return m >= 2 && m <= kHnswMaxM && ef >= 1 && ef <= kHnswMaxEfConstruction;
}


}  // namespace

namespace {

// The keyed lookups' exceptions of every collection they cover, each
// collection's nodes by slug, the collections by name.
std::vector<SnapKeyExceptions> key_exceptions_image(const CoreDB& db) {
  const KeyExceptions& exceptions = Loader::key_exceptions(db);
  const auto& nodes = Loader::nodes(db);
  const auto& names = Loader::collection_names(db);
  std::vector<SnapKeyExceptions> out;
  absl::flat_hash_map<uint64_t, size_t> place;  // collection hash -> its record
  for (const auto& [hash, members] : Loader::collection_members(db)) {
    auto name = names.find(hash);
    if (members.empty() || name == names.end() || !exceptions.covers(hash)) continue;
    place.emplace(hash, out.size());
    out.push_back({name->second, {}});
  }
  auto slug_of = [&](uint64_t id) -> std::string_view {
    auto it = nodes.find(id);
    return it == nodes.end() ? std::string_view() : std::string_view(it->second.slug);
  };
  auto name_of = [&](uint64_t hash) -> std::string_view {
    auto it = names.find(hash);
    return it == names.end() ? std::string_view() : std::string_view(it->second);
  };
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  exceptions.for_each(slug_of, name_of, [&](uint64_t id, uint64_t hash, const StoredKeys& keys) {
    auto at = place.find(hash);
    auto node = nodes.find(id);
    if (at == place.end() || node == nodes.end() || node->second.collection_hash != hash) return;
    out[at->second].nodes.push_back({node->second.slug, text(keys.key), text(keys.id)});
  });
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.collection < b.collection; });
  for (SnapKeyExceptions& k : out) {
    std::sort(k.nodes.begin(), k.nodes.end(),
              [](const auto& a, const auto& b) { return a.slug < b.slug; });
  }
  return out;
}

}  // namespace

Result<Snapshot> build_snapshot(
    const CoreDB& db, std::optional<std::vector<std::pair<std::string, uint64_t>>> file_sizes,
    std::optional<ImageChecks> checks, bool topology_holds_every_edge) {
  const auto& nodes = Loader::nodes(db);
  const auto& payloads = db.payload_store();
  const auto& vector_stores = Loader::vector_stores(db);
  const IndexRegistry& indexes = db.indexes();
  Snapshot s;
  s.version = 3;
  const bool file_backed = dynamic_cast<const FilePayloads*>(&payloads.backend()) != nullptr;
  s.is_disk_backed = file_backed;
  s.topology_in_files = file_backed;

  if (!file_backed) {
    s.nodes.reserve(nodes.size());
    for (const auto& [id, nd] : nodes) {
      auto value = payloads.get(nd.payload_offset, nd.payload_len);
      if (!value) continue;  // unreadable: left out
      SnapNode n;
      n.slug = nd.slug;
      n.payload = std::move(*value);
      s.nodes.push_back(std::move(n));
    }
  }
  // Edges: every one in an inline image; in a file-backed one those the
  // topology files cannot hold, whose source or target is not a node. By
  // source id, then in the order they were added (in a file-backed image
  // whose topology files hold every edge, none).
  const std::vector<uint64_t> sources = file_backed && topology_holds_every_edge
                                            ? std::vector<uint64_t>()
                                            : db.edge_store().forward_ids_ascending();
  for (uint64_t src : sources) {
    const std::string* from = Loader::edge_end_slug(db, src);
    if (!from) continue;  // only damaged data lacks the slug of an end
    const bool src_is_node = nodes.contains(src);
    for (const Edge& e : db.edge_store().forward(src)) {
      if (file_backed && src_is_node && nodes.contains(e.other)) continue;
      const std::string* to = Loader::edge_end_slug(db, e.other);
      if (!to) continue;
      s.edges.push_back(
          SnapEdge{*from, *to, edge_type_image_name(db, e.type_id), edge_image_meta(db, e)});
    }
  }

  // Vectors: carried only while some store lives in memory.
  if (!vector_stores.empty()) {
    const bool all_files = std::all_of(vector_stores.begin(), vector_stores.end(),
                                       [](const auto& kv) { return kv.second->on_disk(); });
    s.has_vector_files = all_files;
    if (!all_files) {
      std::vector<SnapVector> out;
      std::optional<Error> bad;
      for (const auto& [field, store] : vector_stores) {
        store->for_each([&](uint64_t id, std::span<const float> v) {
          if (bad) return;
          auto nd = nodes.find(id);
          if (nd == nodes.end()) return;
          if (!std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) {
            bad = Error::io("the vector of field '" + field + "' of node '" + nd->second.slug +
                            "' holds a non-finite value");
            return;
          }
          out.push_back(SnapVector{nd->second.slug, field, std::vector<float>(v.begin(), v.end())});
        });
        if (bad) return *bad;
      }
      if (!out.empty()) s.vectors = std::move(out);
    }
  }

  // HNSW graphs, borrowed.
  const HnswKind& hnsw = *indexes.find<HnswKind>();
  std::vector<std::string> graph_fields = hnsw.fields();
  if (!graph_fields.empty()) {
    std::vector<SnapHnsw> out;
    out.reserve(graph_fields.size());
    for (std::string& field : graph_fields) {
      SnapHnsw h;
      const HnswParams p = hnsw.params_or_default(field);
      h.version = 1;
      h.m = p.first;
      h.ef_construction = p.second;
      h.graph = hnsw.find(field);
      h.field = std::move(field);
      out.push_back(std::move(h));
    }
    s.hnsw_indexes = std::move(out);
  }

  // B-tree contents, file-backed images only, keys ascending.
  if (file_backed && !indexes.find<BTreeKind>()->all().empty()) {
    std::vector<SnapBtree> out;
    for (const auto& [hash, fields] : indexes.find<BTreeKind>()->all()) {
      for (const auto& [field, index] : fields) {
        SnapBtree b;
        b.collection_hash = hash;
        b.field = field;
        b.entries.reserve(index.entries.size());
        for (const auto& [key, ids] : index.entries) {
          b.entries.emplace_back(field_key_to_json(key),
                                 std::vector<uint64_t>(ids.begin(), ids.end()));
        }
        b.whole_doubles.emplace(index.whole_doubles.begin(), index.whole_doubles.end());
        std::sort(b.whole_doubles->begin(), b.whole_doubles->end());
        out.push_back(std::move(b));
      }
    }
    // By collection and field, not in the registry's hash order.
    std::sort(out.begin(), out.end(), [](const SnapBtree& a, const SnapBtree& b) {
      return a.collection_hash != b.collection_hash ? a.collection_hash < b.collection_hash
                                                    : a.field < b.field;
    });
    s.btree_indexes = std::move(out);
  }

  std::vector<TableSchema> tables;
  tables.reserve(db.catalog().tables().size());
  for (const auto& [name, schema] : db.catalog().tables()) tables.push_back(schema);
  std::sort(tables.begin(), tables.end(), [](const TableSchema& a, const TableSchema& b) {
    return a.collection < b.collection;
  });
  s.schemas = std::move(tables);
  s.file_sizes = std::move(file_sizes);

  // The fields of the vector files whose hashed names do not spell them
  // (an older build's hashed name stays its field's file).
  std::vector<std::pair<std::string, std::string>> hashed;
  for (const auto& [field, store] : vector_stores) {
    const auto* file_store = dynamic_cast<const FileVectorStore*>(store.get());
    if (!file_store) continue;
    const std::string& name = file_store->file().file_name();
    if (is_hashed_vector_file_name(name)) hashed.emplace_back(name, field);
  }
  if (!hashed.empty()) s.vector_file_fields = std::move(hashed);
  // With the nodes in the topology files, the exceptions of the keyed
  // lookups, which an open would otherwise read from every document.
  if (s.topology_in_files) s.key_exceptions = key_exceptions_image(db);
  s.checks = std::move(checks);
  return s;
}

void load_key_exceptions(CoreDB& db, std::vector<SnapKeyExceptions> image) {
  KeyExceptions& exceptions = Loader::key_exceptions(db);
  const auto& nodes = Loader::nodes(db);
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  for (const SnapKeyExceptions& k : image) {
    const uint64_t hash = node_id_of(k.collection);
    if (exceptions.covers(hash)) continue;
    exceptions.mark_read(hash);
    for (const SnapKeyNode& n : k.nodes) {
      const uint64_t id = node_id_of(n.slug);
      auto it = nodes.find(id);
      if (it == nodes.end() || it->second.collection_hash != hash || it->second.slug != n.slug) {
        continue;
      }
      exceptions.note(id, n.slug, k.collection, StoredKeys{view(n.key), view(n.id)});
    }
  }
}

ImageLoad load_snapshot_parts(CoreDB& db, Snapshot snap, bool with_nodes_and_edges) {
  IndexRegistry& indexes = db.indexes();
  ImageLoad out;
  // L1-L3: nodes and edges.
  if (with_nodes_and_edges) {
    if (snap.is_disk_backed) {
      // Located nodes: straight into the maps, nothing read (the keyed
      // lookups read the records they need when first asked).
      auto& nodes = Loader::nodes(db);
      nodes.reserve(nodes.size() + snap.nodes.size());
      Loader::mark_keys_unread(db);
      for (SnapNode& n : snap.nodes) {
        if (!n.payload_offset || !n.payload_len) continue;
        const uint64_t id = node_id_of(n.slug);
        NodeData nd;
        nd.slug = std::move(n.slug);
        nd.payload_offset = *n.payload_offset;
        nd.payload_len = *n.payload_len;
        nd.spatial = n.spatial_meta;
        if (n.collection && !n.collection->empty()) {
          const uint64_t h = node_id_of(*n.collection);
          nd.collection_hash = h;
          Loader::collection_members(db)[h].push_back(id);
          Loader::collection_names(db).try_emplace(h, std::move(*n.collection));
        }
        Loader::put_loaded_node(db, id, std::move(nd));
      }
    } else {
      // Inline nodes through the upsert; each keeps its stored write time.
      std::string text;
      for (SnapNode& n : snap.nodes) {
        if (!n.payload) continue;
        text.clear();
        n.payload->dump_to(text);
        int64_t now = db.write_time_ms();
        if (n.payload->is_object()) {
          if (const Json* u = n.payload->get("_updated_unix")) {
            if (auto t = u->to_i64()) now = *t;
          }
        }
        (void)Loader::put_raw(db, n.slug, text, *n.payload, now);
      }
    }
    load_snapshot_edges(db, snap.edges);
  }
  snap.nodes = {};
  snap.edges = {};

  // L4: schemas, under their collection names.
  if (snap.schemas) {
    for (TableSchema& t : *snap.schemas) {
      std::string name = t.collection;
      Loader::catalog(db).tables().insert_or_assign(std::move(name), std::move(t));
    }
  }

  // L5: inline vectors (a vector replay could not take is left out).
  if (!snap.has_vector_files && snap.vectors) {
    for (SnapVector& v : *snap.vectors) {
      if (!db.check_vector(v.field, v.data).ok()) continue;
      auto& stores = Loader::vector_stores(db);
      auto it = stores.find(asv(v.field));
      if (it == stores.end()) {
        it = stores.emplace(v.field, std::make_unique<MemoryVectorStore>()).first;
      }
      it->second->put(node_id_of(v.slug), std::move(v.data));
    }
  }

  // L6: HNSW graphs. Only a version-1 record with sound parameters whose
  // graph reads is taken as stored; any other is built once the vectors are
  // there (finish_image_load).
  if (snap.hnsw_indexes) {
    for (SnapHnsw& h : *snap.hnsw_indexes) {
      const bool params_ok = hnsw_params_acceptable(h.m, h.ef_construction);
      if (h.version == 1 && params_ok) {
        auto graph = hnsw_from_json_value(h.graph_json);
        if (graph.ok()) {
          indexes.find<HnswKind>()->install(h.field, std::move(graph).value(), {h.m, h.ef_construction});
          continue;
        }
      }
      const HnswParams p = (h.version != 1 && params_ok) ? HnswParams{h.m, h.ef_construction}
                                                         : kDefaultHnswParams;
      indexes.find<HnswKind>()->remove(h.field);
      out.hnsw_to_build.emplace_back(std::move(h.field), p);
    }
  }

  // L7: b-tree contents; for a key given twice the later entry wins. An
  // index with a key that does not read is left to the declared rebuild.
  if (snap.btree_indexes) {
    for (SnapBtree& b : *snap.btree_indexes) {
      BTreeIndex index;
      bool ok = true;
      for (auto& [key_json, ids] : b.entries) {
        auto key = field_key_from_json_form(key_json);
        if (!key.ok()) {
          ok = false;
          break;
        }
        IdList list;
        for (uint64_t id : ids) list.push_back(id);
        index.entries.insert_or_assign(std::move(key).value(), std::move(list));
      }
      if (!ok) continue;
      if (b.whole_doubles) {
        index.whole_doubles.insert(b.whole_doubles->begin(), b.whole_doubles->end());
      } else {
        // An older image does not tell 3.0 from 3 under one key.
        out.btrees_to_build.emplace_back(b.collection_hash, b.field);
      }
      indexes.find<BTreeKind>()->install(b.collection_hash, b.field, std::move(index));
    }
  }
  return out;
}

void load_snapshot_edges(CoreDB& db, std::vector<SnapEdge>& list) {
  for (SnapEdge& e : list) {
    if (e.meta) {
      Loader::link_meta_value(db, e.from, e.to, e.edge_type, std::move(*e.meta));
    } else {
      Loader::link_raw(db, e.from, e.to, e.edge_type);
    }
  }
}

void finish_image_load(CoreDB& db, const ImageLoad& load) {
  IndexRegistry& indexes = db.indexes();
  for (const auto& [hash, field] : load.btrees_to_build) {
    indexes.find<BTreeKind>()->create(db, hash, field);
  }
  // B-trees of the `range` lists, unless current.
  std::vector<std::pair<std::string, std::string>> btrees;
  for (const auto& [name, schema] : db.catalog().tables()) {
    for (const std::string& f : schema.indexes.range) {
      const bool current = indexes.find<BTreeKind>()->find(node_id_of(schema.collection), f) &&
                           build_version(schema, "btree", f) == 1u;
      if (!current) btrees.emplace_back(schema.collection, f);
    }
  }
  for (const auto& [collection, field] : btrees) {
    indexes.build_declared(db, Loader::catalog(db), IndexMethod::Btree, collection, {&field, 1});
  }
  // BM25 has no saved image: always built. Neither have the GiST path
  // indexes: built while some table declares gist, unless a rebuild of
  // the replay built them already.
  Loader::rebuild_declared(db, IndexMethod::Bm25);
  if (GistKind& gist = *indexes.find<GistKind>(); gist.size() == 0 && GistKind::declared(db)) {
    gist.rebuild_all(db);
  }
  for (const auto& [field, params] : load.hnsw_to_build) {
    (void)indexes.find<HnswKind>()->build_field(db, field, params);
  }
}

void load_snapshot(CoreDB& db, Snapshot snap) {
  const bool was_deferred = Loader::upkeep_deferred(db);
  Loader::defer_upkeep(db, true);
  ImageLoad load = load_snapshot_parts(db, std::move(snap), true);
  if (!was_deferred) Loader::flush_deferred_indexes(db);
  finish_image_load(db, load);
  Loader::rebuild_declared(db, IndexMethod::Gin);
  Loader::rebuild_declared(db, IndexMethod::Search);
  db.indexes().find<SpatialKind>()->build(db);
}

}  // namespace tolvane::files
