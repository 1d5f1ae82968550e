// Field names read as items (see field_names.h).
#include "plan/field_names.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

namespace tolvane::inline plan {

namespace {

Item of_kind(Item::Kind k) {
  Item item;
  item.kind = k;
  return item;
}

Item member(std::string_view name) {
  Item item = of_kind(Item::Kind::Field);
  item.keys.emplace_back(name);
  return item;
}

Item literal(Json v) {
  Item item = of_kind(Item::Kind::Literal);
  item.literal = std::move(v);
  return item;
}

// Splits t at the first "__": (head, rest); rest is none without a separator.
std::pair<std::string_view, std::optional<std::string_view>> split_first(std::string_view t) {
  size_t sep = t.find(kSep);
  if (sep == t.npos) return {t, std::nullopt};
  return {t.substr(0, sep), t.substr(sep + kSep.size())};
}

// Splits t at the last "__": (rest, tail); none without a separator. Used for
// trailing numeric arguments, so a field ending in "_" keeps its underscore.
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view t) {
  size_t sep = t.rfind(kSep);
  if (sep == t.npos) return std::nullopt;
  return std::pair{t.substr(0, sep), t.substr(sep + kSep.size())};
}

std::string ascii_upper(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

ItemArg field_arg(std::string_view f) { return ItemArg{ItemArg::Kind::Field, std::string(f), 0}; }
ItemArg text_arg(std::string_view t) { return ItemArg{ItemArg::Kind::Text, std::string(t), 0}; }

// An unsigned decimal count; any other text stays text (and the function
// then refuses it).
ItemArg count_arg(std::string_view t) {
  uint64_t v;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) {
    return ItemArg{ItemArg::Kind::Number, "", v};
  }
  return text_arg(t);
}

// The "__"-separated keys of a JSON path, base member first.
Item path_of(std::string_view rest, bool as_text) {
  Item item = of_kind(Item::Kind::Path);
  item.as_text = as_text;
  size_t pos = 0;
  while (true) {
    size_t sep = rest.find(kSep, pos);
    item.keys.emplace_back(rest.substr(pos, sep == rest.npos ? rest.npos : sep - pos));
    if (sep == rest.npos) break;
    pos = sep + kSep.size();
  }
  return item;
}

// A "__FUNC__" text after its prefix. The arguments are cut by the
// function's argument roles: field positions name members, literal
// positions stay literal text, and the last literal of CONCAT, REPLACE and
// UUIDV5 takes the rest of the text, "__" included.
Item function_of(std::string_view rest) {
  Item item = of_kind(Item::Kind::Function);
  auto [name, after] = split_first(rest);
  item.fn = ascii_upper(name);
  if (!after) {
    // No argument list at all: a name no function answers.
    item.fn.clear();
    return item;
  }
  const std::string& fn = item.fn;
  auto& args = item.args;
  if (one_field_function(fn)) {
    args.push_back(field_arg(*after));
  } else if (fn == "CONCAT") {
    auto [f, lit] = split_first(*after);
    args.push_back(field_arg(f));
    if (lit) args.push_back(text_arg(*lit));
  } else if (fn == "REPLACE") {
    auto [f, tail] = split_first(*after);
    args.push_back(field_arg(f));
    if (tail) {
      auto [from, to] = split_first(*tail);
      args.push_back(text_arg(from));
      if (to) args.push_back(text_arg(*to));
    }
  } else if (fn == "SUBSTRING") {
    // field "__" start "__" length; the older "start_length" tail reads too.
    auto last = split_last(*after);
    if (!last) {
      args.push_back(field_arg(*after));
    } else if (auto mid = split_last(last->first)) {
      args.push_back(field_arg(mid->first));
      args.push_back(count_arg(mid->second));
      args.push_back(count_arg(last->second));
    } else {
      size_t us = last->second.find('_');
      args.push_back(field_arg(last->first));
      if (us != std::string_view::npos) {
        args.push_back(count_arg(last->second.substr(0, us)));
        args.push_back(count_arg(last->second.substr(us + 1)));
      } else {
        args.push_back(count_arg(last->second));
      }
    }
  } else if (fn == "DATE_TRUNC") {
    auto [unit, f] = split_first(*after);
    args.push_back(text_arg(unit));
    if (f) args.push_back(field_arg(*f));
  } else if (fn == "UUIDV5") {
    auto [ns, nm] = split_first(*after);
    args.push_back(text_arg(ns));
    if (nm) args.push_back(text_arg(*nm));
  }
  // NOW, UUIDV4 take no arguments; other names none either.
  return item;
}

// A JSON path or a top-level member.
Item path_or_member(std::string_view name) {
  if (name.starts_with(kJpTextPrefix)) return path_of(name.substr(kJpTextPrefix.size()), true);
  if (name.starts_with(kJpObjPrefix)) return path_of(name.substr(kJpObjPrefix.size()), false);
  return member(name);
}

}  // namespace

bool one_field_function(std::string_view fn) {
  static constexpr std::string_view kNames[] = {
      "YEAR", "MONTH", "DAY",  "DOW",   "HOUR",  "MINUTE", "SECOND", "QUARTER", "AGE_DAYS",
      "AGE_HOURS", "JSON_ARRAY_LENGTH", "LEN", "LENGTH", "TRIM", "LTRIM", "RTRIM", "LOWER",
      "UPPER"};
  for (auto n : kNames) {
    if (fn == n) return true;
  }
  return false;
}

std::optional<Item> aggregate_of_name(std::string_view name) {
  if (!name.starts_with(kAggPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kAggPrefix.size());
  const size_t sep = rest.find(kSep);
  if (sep == rest.npos) return std::nullopt;
  const std::string_view fn = rest.substr(0, sep);
  Item item = of_kind(Item::Kind::Aggregate);
  item.keys.emplace_back(rest.substr(sep + kSep.size()));
  if (fn == "COUNT") {
    item.agg = AggKind::Count;
    if (item.keys.front() == "*") {
      item.agg = AggKind::CountStar;
      item.keys.clear();
    }
  } else if (fn == "COUNTD") {
    item.agg = AggKind::CountDistinct;
  } else if (fn == "SUM") {
    item.agg = AggKind::Sum;
  } else if (fn == "AVG") {
    item.agg = AggKind::Avg;
  } else if (fn == "MIN") {
    item.agg = AggKind::Min;
  } else if (fn == "MAX") {
    item.agg = AggKind::Max;
  } else {
    return std::nullopt;
  }
  return item;
}

Item field_name_item(std::string_view name) {
  if (name.starts_with(kFuncPrefix)) return function_of(name.substr(kFuncPrefix.size()));
  return path_or_member(name);
}

Item sort_key_item(std::string_view name) {
  std::optional<std::string> alias;
  while (name.starts_with(kAsPrefix)) {
    size_t mark = name.find(kAliasSep, kAsPrefix.size());
    if (mark == name.npos) break;
    if (!alias) alias.emplace(name.substr(kAsPrefix.size(), mark - kAsPrefix.size()));
    name.remove_prefix(mark + 1);
  }
  Item item;
  if (name.starts_with(kAggPrefix)) {
    // An aggregate has no value per document, whatever it names.
    std::optional<Item> agg = aggregate_of_name(name);
    item = agg ? std::move(*agg) : of_kind(Item::Kind::Aggregate);
  } else if (name.starts_with(kCasePrefix)) {
    auto c = PlainCase::deserialize(name.substr(kCasePrefix.size()));
    if (c.ok()) {
      item = of_kind(Item::Kind::Case);
      item.case_ = std::move(*c);
    } else {
      item = literal(Json());
    }
  } else if (name.starts_with(kStCentroidPrefix)) {
    item = of_kind(Item::Kind::Centroid);
    item.keys.emplace_back(name.substr(kStCentroidPrefix.size()));
  } else if (name.starts_with(kStAsGeoJsonPrefix)) {
    item = of_kind(Item::Kind::AsGeoJson);
    item.keys.emplace_back(name.substr(kStAsGeoJsonPrefix.size()));
  } else if (name.starts_with(kLiteralPrefix)) {
    auto v = Json::parse(name.substr(kLiteralPrefix.size()));
    item = literal(v.ok() ? std::move(*v) : Json());
  } else {
    item = field_name_item(name);
  }
  item.alias = std::move(alias);
  return item;
}

void read_field_names(Step& s) {
  if ((s.kind >= StepKind::WhereEq && s.kind <= StepKind::Like) ||
      s.kind == StepKind::WhereIsNull) {
    s.items.assign(1, field_name_item(s.field));
  } else if (s.kind == StepKind::Sort) {
    s.items.clear();
    s.items.reserve(s.sort_keys.size());
    for (const auto& key : s.sort_keys) s.items.push_back(sort_key_item(key.first));
  }
}

}  // namespace tolvane::plan
