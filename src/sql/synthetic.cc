// Synthetic field names: encoders, the output-column rule and the checks that
// keep user-written names from being read as computed items.
#include "sql/synthetic.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <initializer_list>

#include "sql/token.h"

namespace tolvane::inline sql {

namespace {

constexpr std::array<std::string_view, 10> kReservedPrefixes = {
    "__AS__",     "__AGG__", "__FUNC__",   "__CASE__",      "__JP_OBJ__",
    "__JP_TEXT__", "__ST_",  "__LIT__",    "__pp_key__",    "__order_key__",
};

std::string concat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a);
  s.append(b);
  return s;
}

// The last piece of text split at every "__" from the left.
std::string_view last_split_piece(std::string_view text) {
  size_t pos = 0;
  while (true) {
    size_t sep = text.find(kSep, pos);
    if (sep == std::string_view::npos) return text.substr(pos);
    pos = sep + kSep.size();
  }
}

// Code point of the first Cc character in s, if any (s is UTF-8; bytes that
// are not valid UTF-8 are not control characters).
std::optional<uint32_t> first_control_char(std::string_view s) {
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

std::string hex_code(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

}  // namespace

std::string alias_item(std::string_view alias, std::string_view item) {
  std::string s;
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

std::string bm25_alias(std::string_view field) {
  std::string s = "_bm25_";
  s.append(field);
  s.append("_score");
  return s;
}

std::string anon_hop_var(uint64_t n) { return concat(kAnonHopPrefix, std::to_string(n)); }

std::string item_output_key(std::string_view item) {
  if (item.starts_with(kAsPrefix)) {
    std::string_view rest = item.substr(kAsPrefix.size());
    size_t sep = rest.find(kAliasSep);
    return std::string(sep == std::string_view::npos ? rest : rest.substr(0, sep));
  }
  if (item.starts_with(kAggPrefix)) {
    std::string_view rest = item.substr(kAggPrefix.size());
    if (rest.empty()) return "agg";
    std::string_view func = rest.substr(0, rest.find(kSep));
    if (func.size() == 6) {
      bool countd = true;
      for (size_t i = 0; i < 6; ++i) {
        char c = func[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != "COUNTD"[i]) countd = false;
      }
      if (countd) return "count";
    }
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(func.data(), int32_t(func.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower;
  }
  if (item.starts_with(kJpTextPrefix)) {
    return std::string(last_split_piece(item.substr(kJpTextPrefix.size())));
  }
  if (item.starts_with(kJpObjPrefix)) {
    return std::string(last_split_piece(item.substr(kJpObjPrefix.size())));
  }
  if (item.starts_with(kCasePrefix)) return "case";
  if (item.starts_with(kStAsGeoJsonPrefix)) {
    return std::string(item.substr(kStAsGeoJsonPrefix.size()));
  }
  return std::string(item);
}

namespace {

// The function name an aggregate item text carries.
std::string_view agg_function(AggKind k) {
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

std::string unnamed_item_text(const Item& item) {
  switch (item.kind) {
    case Item::Kind::Field: return item.keys.front();
    case Item::Kind::Path: return json_path_item(item.keys, item.as_text);
    case Item::Kind::Aggregate:
      return agg_item(agg_function(item.agg),
                      item.agg == AggKind::CountStar ? std::string_view("*") : item.keys.front());
    case Item::Kind::Function: {
      std::vector<std::string> args;
      args.reserve(item.args.size());
      for (const ItemArg& a : item.args) {
        args.push_back(a.kind == ItemArg::Kind::Number ? std::to_string(a.number) : a.text);
      }
      return func_item(item.fn, args);
    }
    case Item::Kind::Case: return case_item(item.case_json);
    case Item::Kind::Literal: return literal_item(item.literal);
    case Item::Kind::Centroid: return centroid_item(item.keys.front());
    case Item::Kind::AsGeoJson: return geojson_item(item.keys.front());
    case Item::Kind::Score: return item_column(item);
  }
  return {};
}

}  // namespace

std::string item_text(const Item& item) {
  std::string inner = unnamed_item_text(item);
  if (!item.alias || item.kind == Item::Kind::Score) return inner;
  return alias_item(*item.alias, inner);
}

std::string item_column(const Item& item) {
  if (item.alias) return *item.alias;
  switch (item.kind) {
    case Item::Kind::Field:
    case Item::Kind::AsGeoJson: return item.keys.front();
    case Item::Kind::Path: return item.keys.back();
    case Item::Kind::Aggregate: {
      if (item.agg == AggKind::CountDistinct) return "count";
      std::string name(agg_function(item.agg));
      for (char& c : name) c = char(c - 'A' + 'a');
      return name;
    }
    case Item::Kind::Case: return "case";
    case Item::Kind::Score: return bm25_alias(item.score.field);
    case Item::Kind::Function:
    case Item::Kind::Literal:
    case Item::Kind::Centroid: break;
  }
  return unnamed_item_text(item);
}

std::optional<std::string_view> reserved_prefix_of(std::string_view name) {
  for (std::string_view p : kReservedPrefixes) {
    if (name.starts_with(p)) return p;
  }
  return std::nullopt;
}

SqlStatus check_user_name(std::string_view name) {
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

SqlStatus check_split_parts(const std::vector<std::string>& parts, std::string_view what) {
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.find(kSep) != std::string::npos) {
      return SqlError::invalid_value("name " + debug_quote(p) + " cannot be used in " +
                                     std::string(what) + ": it contains \"__\"");
    }
    if (i + 1 < parts.size() && !p.empty() && p.back() == '_') {
      return SqlError::invalid_value("name " + debug_quote(p) + " cannot be used in " +
                                     std::string(what) +
                                     ": it ends with \"_\" and is followed by another part");
    }
  }
  return {};
}

}  // namespace tolvane::sql

namespace tolvane::inline sql {

std::string_view strip_alias(std::string_view item) {
  if (item.starts_with(sql::kAsPrefix)) {
    size_t mark = item.find(sql::kAliasSep, sql::kAsPrefix.size());
    if (mark != item.npos) return item.substr(mark + 1);
  }
  return item;
}

std::optional<std::string_view> item_alias(std::string_view item) {
  if (!item.starts_with(sql::kAsPrefix)) return std::nullopt;
  size_t mark = item.find(sql::kAliasSep, sql::kAsPrefix.size());
  if (mark == item.npos) return std::nullopt;
  return item.substr(sql::kAsPrefix.size(), mark - sql::kAsPrefix.size());
}

bool is_computed_item(std::string_view item) {
  for (std::string_view p : {kAsPrefix, kAggPrefix, kFuncPrefix, kCasePrefix, kJpObjPrefix,
                             kJpTextPrefix, kStCentroidPrefix, kStAsGeoJsonPrefix,
                             kLiteralPrefix}) {
    if (item.starts_with(p)) return true;
  }
  return false;
}

std::string_view group_item(const std::vector<std::string>& select, std::string_view name) {
  for (const std::string& item : select) {
    if (item_alias(item) == name) return strip_alias(item);
  }
  return name;
}

std::optional<AggItem> agg_item_of(std::string_view item) {
  std::string_view inner = strip_alias(item);
  if (!inner.starts_with(sql::kAggPrefix)) return std::nullopt;
  std::string_view rest = inner.substr(sql::kAggPrefix.size());
  AggItem a;
  size_t sep = rest.find("__");
  std::string_view fn = sep == rest.npos ? rest : rest.substr(0, sep);
  a.function.reserve(fn.size());
  for (char c : fn) a.function += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  a.field = sep == rest.npos ? std::string("*") : std::string(rest.substr(sep + 2));
  a.column = field_output_key(item);
  return a;
}

}  // namespace tolvane::sql
