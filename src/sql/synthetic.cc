// Synthetic field names: encoders, the output-column rule and the checks on
// user-written names.
#include "sql/synthetic.h"

#include <array>
#include <cstdio>
#include <initializer_list>

#include "sql/token.h"

namespace tolvane::inline sql {

namespace {

// The hidden order column of MATCH.
constexpr std::array<std::string_view, 1> kReservedPrefixes = {kOrderKeyName};

std::string concat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a);
  s.append(b);
  return s;
}

// Code point of the first Cc character in s, if any (s is UTF-8; bytes that
// are not valid UTF-8 are not control characters).
std::optional<uint32_t> first_control_char(std::string_view s) {
  // Scans byte by byte and returns the code point of the first control character found. C0
  // controls and DEL are single bytes and are returned as is. A C1 control is a C2 lead byte
  // followed by 0x80..0x9F, and that second byte equals the code point, so "a\xC2\x85" yields
  // 0x85.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return b;
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i + 1]);
      if (c >= 0x80 && c <= 0x9F) return c;
    }
  }
  return std::nullopt;
}

// %04X pads to at least four hex digits, so 0x7 prints "U+0007". Sixteen bytes hold the longest
// uint32_t, "U+FFFFFFFF", and its terminator.
std::string hex_code(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

}  // namespace

std::string alias_item(std::string_view alias, std::string_view item) {
  std::string s;
  // The extra 1 is for the single-character kAliasSep between alias and item.
  s.reserve(kAsPrefix.size() + alias.size() + 1 + item.size());
  s.append(kAsPrefix);
  s.append(alias);
  s.push_back(kAliasSep);
  s.append(item);
  return s;
}

std::string agg_item(std::string_view func, std::string_view field) {
  std::string s(kAggPrefix);
  s.append(func);
  s.append(kSep);
  s.append(field);
  return s;
}

// Each argument gets a kSep before it, so f(a, b) becomes kFuncPrefix "f" kSep "a" kSep "b". With
// no arguments, a single trailing kSep follows the name.
std::string func_item(std::string_view name, const std::vector<std::string>& args) {
  std::string s(kFuncPrefix);
  s.append(name);
  if (args.empty()) {
    s.append(kSep);
    return s;
  }
  for (const std::string& a : args) {
    s.append(kSep);
    s.append(a);
  }
  return s;
}

std::string case_item(std::string_view case_json) { return concat(kCasePrefix, case_json); }

// Parts are joined by kSep with no leading separator. The prefix records whether the path yields
// text or an object.
std::string json_path_item(const std::vector<std::string>& parts, bool as_text) {
  std::string s(as_text ? kJpTextPrefix : kJpObjPrefix);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s.append(kSep);
    s.append(parts[i]);
  }
  return s;
}

std::string centroid_item(std::string_view field) { return concat(kStCentroidPrefix, field); }

std::string geojson_item(std::string_view field) { return concat(kStAsGeoJsonPrefix, field); }

std::string literal_item(const Json& value) { return concat(kLiteralPrefix, value.dump()); }

// The field is wrapped in fixed text, so "body" becomes "_bm25_body_score".
std::string bm25_alias(std::string_view field) {
  std::string s = "_bm25_";
  s.append(field);
  s.append("_score");
  return s;
}

std::string anon_hop_var(uint64_t n) { return concat(kAnonHopPrefix, std::to_string(n)); }

std::string_view agg_function_name(AggKind k) {
  // CountStar and Count share the name "COUNT". The return after the switch catches values outside
  // the enumerators.
  switch (k) {
    case AggKind::CountStar:
    case AggKind::Count: return "COUNT";
    case AggKind::CountDistinct: return "COUNTD";
    case AggKind::Sum: return "SUM";
    case AggKind::Avg: return "AVG";
    case AggKind::Min: return "MIN";
    case AggKind::Max: return "MAX";
  }
  return "COUNT";
}

std::string unaliased_item_text(const Item& item) {
  switch (item.kind) {
    case Item::Kind::Field: return item.keys.front();
    case Item::Kind::Path: return json_path_item(item.keys, item.as_text);
    case Item::Kind::Aggregate:
      return agg_item(agg_function_name(item.agg),
                      item.agg == AggKind::CountStar ? std::string_view("*") : item.keys.front());
    case Item::Kind::Function: {
      std::vector<std::string> args;
      args.reserve(item.args.size());
      for (const ItemArg& a : item.args) {
        args.push_back(a.kind == ItemArg::Kind::Number ? std::to_string(a.number) : a.text);
      }
      return func_item(item.fn, args);
    }
    case Item::Kind::Case: return case_item(item.case_.serialize());
    case Item::Kind::Literal: return literal_item(item.literal);
    case Item::Kind::Centroid: return centroid_item(item.keys.front());
    case Item::Kind::AsGeoJson: return geojson_item(item.keys.front());
    // A score item's text is its output column: the alias if set, otherwise the bm25 alias of its
    // field.
    case Item::Kind::Score: return item_column(item);
    case Item::Kind::Node:
    case Item::Kind::Math: break;  // graph items only
  }
  return {};
}

std::string item_text(const Item& item) {
  std::string inner = unaliased_item_text(item);
  // Score items are returned unwrapped because their text already carries the alias.
  if (!item.alias || item.kind == Item::Kind::Score) return inner;
  return alias_item(*item.alias, inner);
}

std::string item_column(const Item& item) {
  if (item.alias) return *item.alias;
  switch (item.kind) {
    case Item::Kind::Field:
    case Item::Kind::AsGeoJson: return item.keys.front();
    // Only the last path step names the column, so a.b.c gives "c".
    case Item::Kind::Path: return item.keys.back();
    case Item::Kind::Aggregate: {
      // COUNT DISTINCT names its column "count", not the lowercase "countd".
      if (item.agg == AggKind::CountDistinct) return "count";
      std::string name(agg_function_name(item.agg));
      // This ASCII shift is correct only because every name from agg_function_name is all
      // uppercase letters: "SUM" becomes "sum".
      for (char& c : name) c = char(c - 'A' + 'a');
      return name;
    }
    case Item::Kind::Case: return "case";
    case Item::Kind::Score: return bm25_alias(item.score.field);
    case Item::Kind::Function:
    case Item::Kind::Literal:
    case Item::Kind::Centroid:
    case Item::Kind::Node:
    case Item::Kind::Math: break;
  }
  // Function, Literal and Centroid items use their encoded text as the column name. Node and Math
  // items get the empty string that unaliased_item_text returns.
  return unaliased_item_text(item);
}

std::optional<std::string_view> reserved_prefix_of(std::string_view name) {
  // Returns the first listed prefix that the name starts with.
  for (std::string_view p : kReservedPrefixes) {
    if (name.starts_with(p)) return p;
  }
  return std::nullopt;
}

SqlStatus check_user_name(std::string_view name) {
  // The control-character test comes first, so a name that fails both checks reports the control
  // character. An empty name passes both checks.
  if (std::optional<uint32_t> cc = first_control_char(name)) {
    return SqlError::invalid_value("identifier " + debug_quote(name) +
                                   " contains a control character (" + hex_code(*cc) + ")");
  }
  if (std::optional<std::string_view> p = reserved_prefix_of(name)) {
    return SqlError::invalid_value("identifier " + debug_quote(name) +
                                   " starts with the reserved prefix \"" + std::string(*p) +
                                   "\"");
  }
  return {};
}

}  // namespace tolvane::sql
