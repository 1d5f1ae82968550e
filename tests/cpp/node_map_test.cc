#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "resident_memory.h"
#include "core/core_db.h"
#include "core/node_map.h"
#include "core_access.h"
#include "files/database_files.h"
#include "util/json.h"

using namespace tolvane;

namespace {

// Every entry of the model found with its value, nothing else found, and an
// iteration that visits each entry once.
void expect_same(const NodeMap& map, const std::unordered_map<uint64_t, uint64_t>& model,
                 const std::vector<uint64_t>& gone) {
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [id, v] : model) {
    auto it = map.find(id);
    ASSERT_NE(it, map.end()) << id;
    EXPECT_EQ(it->first, id);
    EXPECT_EQ(it->second.payload_offset, v);
    EXPECT_TRUE(map.contains(id));
  }
  for (uint64_t id : gone) {
    if (!model.contains(id)) {
      EXPECT_EQ(map.find(id), map.end()) << id;
      EXPECT_FALSE(map.contains(id));
    }
  }
  std::unordered_set<uint64_t> seen;
  for (const auto& [id, nd] : map) {
    EXPECT_TRUE(seen.insert(id).second) << "visited twice: " << id;
    auto m = model.find(id);
    ASSERT_NE(m, model.end()) << id;
    EXPECT_EQ(nd.payload_offset, m->second);
  }
  EXPECT_EQ(seen.size(), model.size());
}

// Inserts, re-inserts, erasures by id and by iterator (of entries in the
// draining table too, the next one to move among them), driven across
// several growth points and checked against a model at every step around
// them.
TEST(NodeMap, MatchesAMapAcrossGrowthPoints) {
  std::mt19937_64 rng(55);
  NodeMap map;
  std::unordered_map<uint64_t, uint64_t> model;
  std::vector<uint64_t> ids, gone;
  int growths = 0;
  bool was_growing = false;
  for (int step = 0; step < 60000; ++step) {
    const int op = int(rng() % 10);
    if (op < 8 || ids.empty()) {
      // Mostly fresh ids; now and then one erased before comes back.
      uint64_t id = rng();
      if (op == 0 && !gone.empty()) id = gone[rng() % gone.size()];
      auto [it, made] = map.try_emplace(id);
      ASSERT_EQ(made, !model.contains(id)) << step;
      ASSERT_EQ(it->first, id);
      if (!made) {
        ASSERT_EQ(it->second.payload_offset, model[id]);
      }
      it->second.payload_offset = uint64_t(step);
      model[id] = uint64_t(step);
      ids.push_back(id);
    } else if (op < 9 || step % 3 != 0) {
      const uint64_t id = ids[rng() % ids.size()];
      ASSERT_EQ(map.erase(id), model.erase(id)) << step;
      gone.push_back(id);
    } else {
      // The first entry iterated: while growing, the old table's, which
      // is the next to move.
      auto it = map.begin();
      const uint64_t id = it->first;
      map.erase(it);
      ASSERT_EQ(model.erase(id), 1u);
      gone.push_back(id);
    }
    if (map.growing() && !was_growing) ++growths;
    // Every step of a drain and those around it; others now and then.
    if (map.growing() || was_growing || step % 4096 == 0) expect_same(map, model, gone);
    if (HasFatalFailure()) return;
    was_growing = map.growing();
  }
  EXPECT_GE(growths, 3);
  expect_same(map, model, gone);
}

// The growth past a full table is spread over the inserts that follow it,
// a bounded number of entries each, rather than made by one of them.
TEST(NodeMap, GrowthMovesABoundedNumberOfEntriesPerInsert) {
  NodeMap map;
  uint64_t id = 0;
  while (!map.growing()) map.try_emplace(++id);
  const size_t at_start = map.size();
  ASSERT_GT(at_start, NodeMap::kIncrementalFrom / 2);
  size_t inserts = 0;
  while (map.growing()) {
    map.try_emplace(++id);
    ++inserts;
  }
  EXPECT_GE(inserts, at_start / NodeMap::kMovesPerInsert - 1);
  for (uint64_t i = 1; i <= id; ++i) ASSERT_TRUE(map.contains(i)) << i;
}

// A growth of a large table takes the new table's memory from the kernel a
// little per insert, and gives the drained table's back the same way: no
// insert across growth points into tables of 9, 19 and 38 MB changes the
// resident memory by more than a few MiB (a new table's control bytes and
// a sanitizer's marks over its slots, a few small pages, one unmapped huge
// page, one merge of small pages the kernel may make meanwhile), where
// taking a table's pages or freeing it at once moves 10 to 40 MiB.
TEST(NodeMap, GrowthTakesAndGivesBackMemoryALittlePerInsert) {
  const int statm = open("/proc/self/statm", O_RDONLY);
  ASSERT_GE(statm, 0);
  NodeMap map;
  uint64_t id = 0;
  while (map.size() < 60000) map.try_emplace(++id);
  size_t worst = 0, worst_at = 0;
  int growths = 0;
  bool was_growing = false;
  size_t before = resident_bytes(statm);
  while (map.size() < 240000) {
    map.try_emplace(++id);
    const size_t now = resident_bytes(statm);
    const size_t change = now > before ? now - before : before - now;
    if (change > worst) {
      worst = change;
      worst_at = map.size();
    }
    before = now;
    if (map.growing() && !was_growing) ++growths;
    was_growing = map.growing();
  }
  close(statm);
  EXPECT_GE(growths, 2);
  EXPECT_LE(worst, size_t(8) << 20) << "at " << worst_at << " entries";
  for (uint64_t i = 1; i <= id; i += 7) ASSERT_TRUE(map.contains(i)) << i;
}

// After reserve, the entries try_emplace returns stay in place through the
// inserts reserved for, whether the growth that made room is spread over
// them or made at once; entries still in the draining table come back in
// the new one.
TEST(NodeMap, ReservedInsertsKeepTheirEntries) {
  for (size_t batch : {size_t(1), size_t(64), size_t(5000)}) {
    SCOPED_TRACE(batch);
    NodeMap map;
    uint64_t next = 1;
    // Up to just below a growth point, then batches across it.
    while (map.size() < 3000) map.try_emplace(next++);
    for (int round = 0; round < 40; ++round) {
      map.reserve(map.size() + batch);
      std::vector<std::pair<NodeData*, uint64_t>> held;
      for (size_t i = 0; i < batch; ++i) {
        // Every fourth an id already held (maybe in the draining table).
        const uint64_t id = i % 4 == 3 ? next / 2 + i : next++;
        auto [it, made] = map.try_emplace(id);
        it->second.payload_offset = id * 3;
        held.emplace_back(&it->second, id);
      }
      for (const auto& [nd, id] : held) {
        ASSERT_EQ(nd->payload_offset, id * 3);
        auto it = map.find(id);
        ASSERT_NE(it, map.end());
        ASSERT_EQ(&it->second, nd);
      }
    }
  }
}

// A database whose node map grows across its growth points while written:
// every document is read back, by key and through the collection, after
// each batch of puts and removals.
TEST(NodeMap, DatabaseLookupsAcrossGrowthPoints) {
  CoreDB db;
  std::unordered_map<std::string, int> model;
  std::mt19937_64 rng(7);
  int growths = 0;
  bool was_growing = false;
  for (int i = 0; i < 20000; ++i) {
    const std::string slug = "c/n" + std::to_string(i);
    auto s = db.put(slug, R"({"_collection":"c","v":)" + std::to_string(i) + "}");
    ASSERT_TRUE(s.ok()) << s.error().text;
    model[slug] = i;
    if (i % 5 == 4) {
      const std::string victim = "c/n" + std::to_string(rng() % (i + 1));
      db.remove(victim);
      model.erase(victim);
    }
    const bool growing = CoreDBTestAccess::nodes(db).growing();
    if (growing && !was_growing) ++growths;
    if (growing != was_growing || i % 1000 == 0) {
      ASSERT_EQ(db.node_count(), model.size());
      for (const auto& [sl, v] : model) {
        auto text = db.get(sl);
        ASSERT_TRUE(text.has_value()) << sl;
        auto doc = Json::parse(*text);
        ASSERT_TRUE(doc.ok());
        ASSERT_EQ(doc->get("v")->as_u64(), uint64_t(v)) << sl;
      }
      const IdList* members = db.collection_members(node_id_of("c"));
      ASSERT_NE(members, nullptr);
      EXPECT_EQ(members->size(), model.size());
    }
    was_growing = growing;
  }
  EXPECT_GE(growths, 2);
}

}  // namespace

namespace {

// A map whose layer holds `n` random ids (ascending), each entry's
// payload_offset set to id ^ 1; the model mirrors it.
NodeMap layered_map(size_t n, std::mt19937_64& rng, std::unordered_map<uint64_t, uint64_t>& model,
                    std::vector<uint64_t>& ids) {
  std::set<uint64_t> sorted;
  while (sorted.size() < n) sorted.insert(rng());
  ids.assign(sorted.begin(), sorted.end());
  NodeMap map;
  EXPECT_TRUE(map.adopt_layer(ids));
  for (size_t i = 0; i < ids.size(); ++i) {
    map.layer_entry(i).second.payload_offset = ids[i] ^ 1;
    model[ids[i]] = ids[i] ^ 1;
  }
  return map;
}

// A map filled from a layer: inserts of new ids, erasures of layer and
// table ids (by id and by iterator), re-inserts of erased layer ids, across
// the tables' growth points, checked against a model; an entry of the layer
// stays at its address throughout, and an erased one comes back there.
TEST(NodeMap, LayerMatchesAMapThroughWrites) {
  for (size_t n : {size_t(1), size_t(2), size_t(7), size_t(3000)}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(n);
    std::unordered_map<uint64_t, uint64_t> model;
    std::vector<uint64_t> layer_ids, gone;
    NodeMap map = layered_map(n, rng, model, layer_ids);
    std::vector<const NodeData*> addresses;
    for (uint64_t id : layer_ids) addresses.push_back(&map.find(id)->second);
    expect_same(map, model, gone);
    std::vector<uint64_t> table_ids;
    for (int step = 0; step < 12000; ++step) {
      const unsigned op = unsigned(rng() % 8);
      if (op < 3) {
        const uint64_t id = rng();
        auto [it, made] = map.try_emplace(id);
        ASSERT_EQ(made, !model.contains(id));
        it->second.payload_offset = id + 5;
        model[id] = id + 5;
        table_ids.push_back(id);
      } else if (op < 5) {
        const uint64_t id = layer_ids[rng() % layer_ids.size()];
        if (op == 3) {
          ASSERT_EQ(map.erase(id), model.erase(id));
        } else if (auto it = map.find(id); it != map.end()) {
          map.erase(it);
          model.erase(id);
        }
        gone.push_back(id);
      } else if (op < 7 && !gone.empty()) {
        const uint64_t id = gone[rng() % gone.size()];
        auto [it, made] = map.try_emplace(id);
        ASSERT_EQ(made, !model.contains(id));
        if (made) {
          EXPECT_EQ(it->second.payload_offset, 0u) << "a revived entry starts empty";
        }
        it->second.payload_offset = id + 9;
        model[id] = id + 9;
      } else if (!table_ids.empty()) {
        const uint64_t id = table_ids[rng() % table_ids.size()];
        ASSERT_EQ(map.erase(id), model.erase(id));
        gone.push_back(id);
      }
      if (step % 1500 == 0) expect_same(map, model, gone);
    }
    expect_same(map, model, gone);
    for (size_t i = 0; i < layer_ids.size(); ++i) {
      if (auto it = map.find(layer_ids[i]); it != map.end()) {
        EXPECT_EQ(&it->second, addresses[i]) << layer_ids[i];
      }
    }
    // The tables grew apart from the layer, which moved nothing.
    EXPECT_GE(map.capacity(), layer_ids.size());
  }
}

// A layer is taken only into an empty map, and only from ascending ids.
TEST(NodeMap, AdoptLayerRefusesWhatItCannotHold) {
  const std::vector<uint64_t> unordered = {5, 3, 9}, repeated = {1, 4, 4}, fine = {2, 8, 40};
  NodeMap a;
  EXPECT_FALSE(a.adopt_layer(unordered));
  EXPECT_FALSE(a.adopt_layer(repeated));
  EXPECT_TRUE(a.empty());
  a.try_emplace(77);
  EXPECT_FALSE(a.adopt_layer(fine));
  EXPECT_EQ(a.size(), 1u);
  NodeMap b;
  ASSERT_TRUE(b.adopt_layer(fine));
  EXPECT_FALSE(b.adopt_layer(std::vector<uint64_t>{100}));
  b.erase(8);
  b.erase(2);
  b.erase(40);
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b.adopt_layer(std::vector<uint64_t>{100})) << "a map with a layer keeps it";
  EXPECT_EQ(b.begin(), b.end());
}

// Ids crowded into one leading-bits range of the layer's directory (not
// hashes) are all found, and ids between them are not.
TEST(NodeMap, LayerFindsCrowdedIds) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 500; ++i) ids.push_back(1000 + 2 * i);
  ids.push_back(~uint64_t(0));
  NodeMap map;
  ASSERT_TRUE(map.adopt_layer(ids));
  for (uint64_t id : ids) EXPECT_TRUE(map.contains(id)) << id;
  for (uint64_t i = 0; i < 500; ++i) EXPECT_FALSE(map.contains(1001 + 2 * i)) << 1001 + 2 * i;
  EXPECT_FALSE(map.contains(0));
  EXPECT_FALSE(map.contains(~uint64_t(0) - 1));
}

}  // namespace

namespace {

// Entries of a layer are made from its source when first read, each once:
// a lookup makes its own entry only, an erasure of an entry not made reads
// nothing of it, and iteration makes the rest.
TEST(NodeMap, LayerMakesEntriesWhenFirstRead) {
  const std::vector<uint64_t> ids = {3, 10, 17, 40, 41, 99};
  std::vector<int> calls(ids.size());
  NodeMap map;
  ASSERT_TRUE(map.adopt_layer(ids, [&](size_t place, NodeData& nd) {
    ++calls[place];
    nd.payload_offset = ids[place] * 2;
  }));
  EXPECT_EQ(map.size(), ids.size());
  EXPECT_EQ(map.layer().made(), 0u);
  EXPECT_TRUE(map.contains(17));
  EXPECT_EQ(map.layer().made(), 0u) << "a membership test makes no entry";
  EXPECT_EQ(map.at(17).payload_offset, 34u);
  EXPECT_EQ(map.at(17).payload_offset, 34u);
  EXPECT_EQ(map.layer().made(), 1u);
  EXPECT_EQ(map.erase(40), 1u);
  EXPECT_EQ(calls[3], 0) << "an erased entry is not read from its source";
  auto [it, made] = map.try_emplace(40);
  EXPECT_TRUE(made);
  EXPECT_EQ(it->second.payload_offset, 0u) << "an id inserted again starts empty";
  map.at(10).payload_offset = 7;
  size_t visited = 0;
  for (const auto& [id, nd] : map) {
    ++visited;
    const uint64_t want = id == 40 ? 0 : id == 10 ? 7 : id * 2;
    EXPECT_EQ(nd.payload_offset, want) << id;
  }
  EXPECT_EQ(visited, ids.size());
  EXPECT_EQ(map.layer().made(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(calls[i], i == 3 ? 0 : 1) << ids[i];
}

// A compacted directory opens with its nodes in the node map's layer and
// makes no entry until read: a get makes one, and every document reads
// back as stored, before and after writes over the image's nodes.
TEST(NodeMap, OpenedImageMakesEntriesOnlyWhenRead) {
  char tmpl[] = "/tmp/node_layer_open_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::unordered_map<std::string, std::string> model;
  {
    auto db = files::open_directory(dir);
    ASSERT_TRUE(db.ok()) << db.error().text;
    for (int i = 0; i < 500; ++i) {
      const std::string slug = "c/n" + std::to_string(i);
      const std::string text = R"({"_collection":"c","v":)" + std::to_string(i) + "}";
      ASSERT_TRUE((*db)->put(slug, text).ok());
      model[slug] = std::to_string(i);
    }
    ASSERT_TRUE(files::compact(**db).ok());
  }
  auto check = [&](CoreDB& db) {
    ASSERT_EQ(db.node_count(), model.size());
    for (const auto& [slug, v] : model) {
      auto text = db.get(slug);
      ASSERT_TRUE(text.has_value()) << slug;
      auto doc = Json::parse(*text);
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ(std::to_string(doc->get("v")->as_u64()), v) << slug;
    }
  };
  {
    auto db = files::open_directory(dir);
    ASSERT_TRUE(db.ok()) << db.error().text;
    const NodeMap& nodes = CoreDBTestAccess::nodes(**db);
    EXPECT_EQ(nodes.layer().count(), model.size());
    EXPECT_EQ(nodes.layer().made(), 0u);
    ASSERT_TRUE((*db)->get("c/n7").has_value());
    EXPECT_EQ(nodes.layer().made(), 1u);
    for (int i = 0; i < 500; i += 3) {
      const std::string slug = "c/n" + std::to_string(i);
      (*db)->remove(slug);
      model.erase(slug);
      if (i % 2 == 0) {
        ASSERT_TRUE((*db)->put(slug, R"({"_collection":"c","v":9999})").ok());
        model[slug] = "9999";
      }
    }
    check(**db);
  }
  auto db = files::open_directory(dir);
  ASSERT_TRUE(db.ok()) << db.error().text;
  check(**db);
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
