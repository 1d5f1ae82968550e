#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/node_map.h"
#include "core_access.h"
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

// Resident bytes of this process, read from an open /proc/self/statm.
size_t resident_bytes(int statm) {
  char buf[128];
  const ssize_t n = pread(statm, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* rest = nullptr;
  std::strtoull(buf, &rest, 10);  // the total size comes first
  return size_t(std::strtoull(rest, nullptr, 10)) * size_t(sysconf(_SC_PAGESIZE));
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
