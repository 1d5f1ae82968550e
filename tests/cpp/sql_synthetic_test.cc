// Synthetic field names: the encoders, the texts and columns of typed items, the reserved
// prefixes and the rule for parts that the "__" split can carry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plan/field_names.h"
#include "sql/synthetic.h"

using namespace tolvane;
using namespace tolvane::sql;

namespace {

const std::string kSoh(1, '\x01');

TEST(SqlSynthetic, Encoders) {
  EXPECT_EQ(func_item("SUBSTRING", {"title", "2", "3"}), "__FUNC__SUBSTRING__title__2__3");
  EXPECT_EQ(func_item("UPPER", {"name"}), "__FUNC__UPPER__name");
  EXPECT_EQ(func_item("DATE_TRUNC", {"month", "created"}), "__FUNC__DATE_TRUNC__month__created");
  EXPECT_EQ(func_item("NOW", {}), "__FUNC__NOW__");
  EXPECT_EQ(func_item("UUIDV4", {}), "__FUNC__UUIDV4__");
  EXPECT_EQ(alias_item("c", "city"), "__AS__c" + kSoh + "city");
  EXPECT_EQ(agg_item("COUNTD", "city"), "__AGG__COUNTD__city");
  EXPECT_EQ(agg_item("COUNT", "*"), "__AGG__COUNT__*");
  EXPECT_EQ(json_path_item({"data", "a", "b"}, true), "__JP_TEXT__data__a__b");
  EXPECT_EQ(json_path_item({"meta", "a"}, false), "__JP_OBJ__meta__a");
  EXPECT_EQ(centroid_item("geom"), "__ST_Centroid__geom");
  EXPECT_EQ(geojson_item("geom"), "__ST_AsGeoJSON__geom");
  EXPECT_EQ(bm25_alias("body"), "_bm25_body_score");
  EXPECT_EQ(anon_hop_var(0), "__anon_hop0");
  EXPECT_EQ(anon_hop_var(12), "__anon_hop12");
  const std::string case_json =
      R"({"branches":[[{"var":"","field":"age","op":"Gt","val":17.0},"adult"]],"else_val":null})";
  EXPECT_EQ(case_item(case_json), "__CASE__" + case_json);
}

Item item_of(Item::Kind kind, std::vector<std::string> keys = {},
             std::optional<std::string> alias = std::nullopt) {
  Item item;
  item.kind = kind;
  item.keys = std::move(keys);
  item.alias = std::move(alias);
  return item;
}

Item aggregate(AggKind agg, std::vector<std::string> keys = {},
               std::optional<std::string> alias = std::nullopt) {
  Item item = item_of(Item::Kind::Aggregate, std::move(keys), std::move(alias));
  item.agg = agg;
  return item;
}

TEST(SqlSynthetic, OutputColumns) {
  Item upper = item_of(Item::Kind::Function);
  upper.fn = "UPPER";
  upper.args = {ItemArg{ItemArg::Kind::Field, "name", 0}};
  Item now = item_of(Item::Kind::Function);
  now.fn = "NOW";
  Item data_path = item_of(Item::Kind::Path, {"data", "a", "b"});
  data_path.as_text = true;
  Item literal = item_of(Item::Kind::Literal);
  literal.literal = Json("shop");
  Item score = item_of(Item::Kind::Score);
  score.score = ScoreExpr::bm25("body", "q");
  const struct {
    Item item;
    std::string text;
    std::string column;
  } cases[] = {
      {item_of(Item::Kind::Field, {"city"}, "c"), "__AS__c" + kSoh + "city", "c"},
      {aggregate(AggKind::Sum, {"price"}, "total"), "__AS__total" + kSoh + "__AGG__SUM__price",
       "total"},
      {aggregate(AggKind::CountDistinct, {"city"}), "__AGG__COUNTD__city", "count"},
      {aggregate(AggKind::CountStar), "__AGG__COUNT__*", "count"},
      {aggregate(AggKind::Count, {"x"}), "__AGG__COUNT__x", "count"},
      {aggregate(AggKind::Sum, {"price"}), "__AGG__SUM__price", "sum"},
      {aggregate(AggKind::Avg, {"price"}), "__AGG__AVG__price", "avg"},
      {aggregate(AggKind::Min, {"price"}), "__AGG__MIN__price", "min"},
      {aggregate(AggKind::Max, {"price"}), "__AGG__MAX__price", "max"},
      {data_path, "__JP_TEXT__data__a__b", "b"},
      {item_of(Item::Kind::Path, {"meta", "a"}), "__JP_OBJ__meta__a", "a"},
      // keys may begin with "_"
      {item_of(Item::Kind::Path, {"meta", "_id"}), "__JP_OBJ__meta___id", "_id"},
      {item_of(Item::Kind::Case), "__CASE__{\"branches\":[],\"else_val\":null}", "case"},
      {item_of(Item::Kind::AsGeoJson, {"geom"}), "__ST_AsGeoJSON__geom", "geom"},
      {item_of(Item::Kind::Centroid, {"geom"}), "__ST_Centroid__geom", "__ST_Centroid__geom"},
      {upper, "__FUNC__UPPER__name", "__FUNC__UPPER__name"},
      {now, "__FUNC__NOW__", "__FUNC__NOW__"},
      {literal, "__LIT__\"shop\"", "__LIT__\"shop\""},
      {score, "_bm25_body_score", "_bm25_body_score"},
      {item_of(Item::Kind::Field, {"name"}), "name", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_text(c.item), c.text) << c.text;
    EXPECT_EQ(item_column(c.item), c.column) << c.text;
  }
}

TEST(SqlSynthetic, ReservedPrefixes) {
  const struct {
    const char* name;
    const char* prefix;  // nullptr: none
  } cases[] = {
      {"__order_key__x", "__order_key__"}, {"__order_key__", "__order_key__"},
      // Names that spell the text of a computed item are members: conditions,
      // sort keys and items carry the item they read.
      {"__AS__x", nullptr},            {"__AGG__", nullptr},
      {"__FUNC__X", nullptr},          {"__CASE__", nullptr},
      {"__JP_OBJ__a", nullptr},        {"__JP_TEXT__a", nullptr},
      {"__ST_Centroid__g", nullptr},   {"__ST_AsGeoJSON__g", nullptr},
      {"__LIT__1", nullptr},           {"__order_key", nullptr},
      {"__as__x", nullptr},            {"__AS_", nullptr},
      {"__ST", nullptr},               {"__pp_key", nullptr},
      // Names no reader decodes are members, "__" anywhere in them.
      {"__ST_Anything", nullptr},      {"__ST_Centroid_", nullptr},
      {"__pp_key__", nullptr},         {"a__b", nullptr},
      {"__x__", nullptr},              {"__agg__COUNT__x", nullptr},
      {"x__AS__", nullptr},            {"__anon_hop3", nullptr},
      {"_bm25_x_score", nullptr},      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> p = reserved_prefix_of(c.name);
    if (c.prefix == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.name;
      EXPECT_TRUE(check_user_name(c.name).ok()) << c.name;
    } else {
      ASSERT_TRUE(p.has_value()) << c.name;
      EXPECT_EQ(*p, c.prefix);
      EXPECT_FALSE(check_user_name(c.name).ok()) << c.name;
    }
  }
  EXPECT_FALSE(check_user_name(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(check_user_name("a\x7F").ok());
  EXPECT_TRUE(check_user_name("caf\xC3\xA9 name/with spaces").ok());
}

// Splits text at every "__" from the left, as the readers of these names do.
std::vector<std::string> split_parts(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t sep = text.find("__", pos);
    if (sep == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, sep - pos));
    pos = sep + 2;
  }
}

void all_words(std::string cur, size_t max_len, std::vector<std::string>& out) {
  out.push_back(cur);
  if (cur.size() == max_len) return;
  all_words(cur + "a", max_len, out);
  all_words(cur + "_", max_len, out);
}

// The reader of names in steps read from JSON reads a path's text back as
// the same path exactly when splitting the text at every "__" gives back its
// parts (no part holds "__", none but the last ends in "_"), over every word
// of 'a' and '_' up to four characters, in lists of two and three. Such
// paths are answered all the same (their steps carry the item); only the
// JSON form of their steps reads back as another item, which is why a step
// list is written to be read back only when it reads back unchanged.
TEST(SqlSynthetic, PathTextsReadBackWhenTheirPartsSplitBack) {
  std::vector<std::string> words;
  all_words("", 4, words);
  auto path = [](std::vector<std::string> parts, bool as_text) {
    Item it;
    it.kind = Item::Kind::Path;
    it.keys = std::move(parts);
    it.as_text = as_text;
    return it;
  };
  auto splits_back = [](const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].find("__") != std::string::npos) return false;
      if (i + 1 < parts.size() && !parts[i].empty() && parts[i].back() == '_') return false;
    }
    return true;
  };
  size_t same = 0, other = 0;
  for (const std::string& a : words) {
    for (const std::string& b : words) {
      std::vector<std::string> two = {a, b};
      bool round_trips = split_parts(json_path_item(two, false).substr(10)) == two;
      EXPECT_EQ(splits_back(two), round_trips) << a << "|" << b;
      EXPECT_EQ(field_name_item(json_path_item(two, false)) == path(two, false), round_trips)
          << a << "|" << b;
      (round_trips ? same : other)++;
      for (const std::string& c : {std::string("_"), std::string("a_"), std::string("_a")}) {
        std::vector<std::string> three = {a, b, c};
        bool ok3 = split_parts(json_path_item(three, true).substr(11)) == three;
        EXPECT_EQ(splits_back(three), ok3) << a << "|" << b << "|" << c;
        EXPECT_EQ(sort_key_item(json_path_item(three, true)) == path(three, true), ok3)
            << a << "|" << b << "|" << c;
      }
    }
  }
  EXPECT_GT(same, 0u);
  EXPECT_GT(other, 0u);
}

// The arguments that are read from the rest of a function's text may hold
// "__" and end in "_": a date function's member, DATE_TRUNC's member after a
// unit with no "__" and no trailing "_", the last literal of REPLACE and UUIDV5.
// Each such item's text reads back as the same item, in a field test and as
// a sort key.
TEST(SqlSynthetic, RestArgumentsReadBack) {
  std::vector<std::string> words;
  all_words("", 4, words);
  words.push_back("x__y");
  auto function = [](std::string fn, std::vector<ItemArg> args) {
    Item it;
    it.kind = Item::Kind::Function;
    it.fn = std::move(fn);
    it.args = std::move(args);
    return it;
  };
  auto field = [](const std::string& t) { return ItemArg{ItemArg::Kind::Field, t, 0}; };
  auto text = [](const std::string& t) { return ItemArg{ItemArg::Kind::Text, t, 0}; };
  size_t units = 0;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    Item year = function("YEAR", {field(w)});
    EXPECT_EQ(field_name_item(unaliased_item_text(year)), year) << w;
    EXPECT_EQ(sort_key_item(unaliased_item_text(year)), year) << w;
    for (const std::string& unit : words) {
      if (unit.find("__") != std::string::npos || (!unit.empty() && unit.back() == '_')) continue;
      ++units;
      Item trunc = function("DATE_TRUNC", {text(unit), field(w)});
      EXPECT_EQ(field_name_item(unaliased_item_text(trunc)), trunc) << unit << "|" << w;
    }
    for (const std::string& from : {std::string("a"), std::string("_a")}) {
      Item replace = function("REPLACE", {field("name"), text(from), text(w)});
      EXPECT_EQ(sort_key_item(unaliased_item_text(replace)), replace) << from << "|" << w;
    }
    Item uuid = function("UUIDV5", {text("ns"), text(w)});
    EXPECT_EQ(sort_key_item(unaliased_item_text(uuid)), uuid) << w;
  }
  EXPECT_GT(units, 0u);
}

}  // namespace
