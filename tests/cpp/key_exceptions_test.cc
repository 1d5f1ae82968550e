// KeyExceptions' count of the members recorded per collection: what a bulk
// INSERT reads to know that every key of a table is the one its slug implies.
#include <gtest/gtest.h>

#include <string>

#include "core/key_exceptions.h"
#include "core/node_data.h"

using namespace tolvane;

namespace {

StoredKeys keys(const char* key, const char* id) {
  StoredKeys k;
  if (key) k.key = key;
  if (id) k.id = id;
  return k;
}

}  // namespace

TEST(KeyExceptions, CountsTheExceptionsOfEachCollection) {
  KeyExceptions ex;
  const uint64_t t = node_id_of("t"), u = node_id_of("u");
  const uint64_t a = node_id_of("t/a"), b = node_id_of("t/b"), c = node_id_of("x/c");
  // Members whose stored keys are the implied ones are not recorded.
  ex.note(a, "t/a", "t", keys("a", "t/a"));
  EXPECT_EQ(ex.count(t), 0u);
  // A `_key` that differs, a missing one, an `_id` that differs; a member of
  // another collection under a slug that names none of them.
  struct Case {
    uint64_t id;
    const char* slug;
    const char* collection;
    StoredKeys stored;
    size_t in_t, in_u;
  };
  const Case cases[] = {
      {a, "t/a", "t", keys("z", "t/a"), 1, 0},
      {b, "t/b", "t", keys(nullptr, "t/b"), 2, 0},
      {b, "t/b", "t", keys("b", "other"), 2, 0},  // noted again: still one entry
      {c, "x/c", "u", keys("c", "x/c"), 2, 1},
      {a, "t/a", "t", keys("a", "t/a"), 1, 1},  // back to its implied keys
  };
  for (const Case& k : cases) {
    ex.note(k.id, k.slug, k.collection, k.stored);
    EXPECT_EQ(ex.count(t), k.in_t) << k.slug;
    EXPECT_EQ(ex.count(u), k.in_u) << k.slug;
  }
  ex.forget(b);
  ex.forget(b);
  EXPECT_EQ(ex.count(t), 0u);
  EXPECT_EQ(ex.count(u), 1u);
  // An unread list records nothing for a collection until it is read.
  ex.reset_unread();
  EXPECT_EQ(ex.count(u), 0u);
  ex.note(c, "x/c", "u", keys("c", "x/c"));
  EXPECT_EQ(ex.count(u), 0u);
  ex.mark_read(u);
  ex.note(c, "x/c", "u", keys("c", "x/c"));
  EXPECT_EQ(ex.count(u), 1u);
  EXPECT_EQ(ex.size(), 1u);
}
