#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/key_exceptions.h"
#include "core/reserved_members.h"
#include "geo/geometry.h"
#include "util/json.h"

using namespace tolvane;

namespace {

// The completed value's dump, built the long way: each member set on a copy.
std::string set_and_dump(const Json& doc, const ReservedMembers& m) {
  Json copy = doc;
  copy.set("_updated_unix", Json(static_cast<long long>(m.updated)));
  if (m.created) copy.set("_created_unix", Json(static_cast<long long>(*m.created)));
  if (m.id) copy.set("_id", Json(std::string(*m.id)));
  if (m.key) copy.set("_key", Json(std::string(*m.key)));
  return copy.dump();
}

}  // namespace

// The one-pass print of a document with its reserved members equals the dump
// of the value with the members set, for members before, between, after and
// in place of the reserved names; the keys read from the value equal the
// keys the scanner reads from the printed text.
TEST(ReservedMembers, PrintedTextIsTheCompletedValue) {
  const char* docs[] = {
      R"({})",
      R"({"_collection":"t","n":1})",
      R"({"A":1,"Z":[1,{"b":2}],"_a":null,"_collection":"t","_d":true,"_j":"x","_z":1.5,"é":"ü"})",
      R"({"_created_unix":5,"_id":"t/other","_key":"k\"q","_updated_unix":"old","x":1})",
      R"({"_created_unix":"no","_id":7,"_key":["k"],"~":0})",
      R"({"_id":"t/\u00e9","_key":"\u00e9"})",
  };
  const std::string_view slug = "t/slug";
  auto make = [](int64_t updated, std::optional<int64_t> created,
                 std::optional<std::string_view> id, std::optional<std::string_view> key) {
    ReservedMembers m;
    m.updated = updated;
    m.created = created;
    m.id = id;
    m.key = key;
    return m;
  };
  const ReservedMembers members[] = {
      make(1700000000123, std::nullopt, std::nullopt, std::nullopt),
      make(-4, 17, std::nullopt, std::nullopt),
      make(9, 8, slug, slug_key_part(slug)),
      make(9, std::nullopt, slug, std::nullopt),
      make(0, std::nullopt, std::nullopt, std::string_view("k\\\n\"")),
  };
  for (const char* text : docs) {
    auto doc = Json::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    for (const ReservedMembers& m : members) {
      std::string out = "prefix";
      dump_with_reserved(*doc, m, out);
      const std::string want = set_and_dump(*doc, m);
      EXPECT_EQ(out, "prefix" + want) << text;

      const bool key_added = m.key.has_value(), id_added = m.id.has_value();
      std::string key_scratch, id_scratch;
      const StoredKeys scanned =
          stored_keys_written(slug, key_added, id_added, want, key_scratch, id_scratch);
      const StoredKeys read = stored_keys_written(slug, key_added, id_added, *doc);
      EXPECT_EQ(read.key, scanned.key) << text;
      EXPECT_EQ(read.id, scanned.id) << text;
    }
  }
}

// A geometry under `_updated_unix` is replaced by the write time in the
// stored text: the stored document has no geometry from it.
TEST(ReservedMembers, SpatialDataOfTheStoredDocument) {
  ReservedMembers m;
  m.updated = 5;
  const char* point = R"({"type":"Point","coordinates":[8.5,47.4]})";
  struct Case {
    std::string doc;
    bool has_geometry;
  };
  const Case cases[] = {
      {std::string(R"({"_updated_unix":)") + point + "}", false},
      {std::string(R"({"loc":)") + point + R"(,"_updated_unix":1})", true},
      {std::string(R"({"_created_unix":)") + point + "}", true},
      {R"({"n":1})", false},
  };
  for (const Case& c : cases) {
    auto doc = Json::parse(c.doc);
    ASSERT_TRUE(doc.ok()) << c.doc;
    std::string text;
    dump_with_reserved(*doc, m, text);
    auto stored = Json::parse(text);
    ASSERT_TRUE(stored.ok()) << text;
    const std::optional<SpatialMeta> got = stored_spatial_meta(*doc, m);
    EXPECT_EQ(got.has_value(), c.has_geometry) << c.doc;
    EXPECT_EQ(got.has_value(), extract_spatial_meta(*stored).has_value()) << c.doc;
  }
}
