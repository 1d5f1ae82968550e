// Row helpers: JSON value order, canonical group keys, DISTINCT, paging,
// aggregate item decoding and top-level field extraction from raw text.
#include "query/result_set_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <absl/container/flat_hash_set.h>

#include "query/cond_eval.h"
#include "sql/synthetic.h"
#include "util/json_scan.h"

namespace tolvane::query {

namespace {

int cmp_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp_numbers(const Json& a, const Json& b) {
  // As 64-bit floats (a monotone map, so the order stays a strict weak order);
  // NaN after every other number.
  double x = a.number(), y = b.number();
  bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int json_order(const Json* a, const Json* b) {
  int ra = value_rank(a), rb = value_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
    case 1: return 0;
    case 2: return int(a->as_bool()) - int(b->as_bool());
    case 3: return cmp_numbers(*a, *b);
    case 4: return cmp_bytes(a->str(), b->str());
    default: return cmp_bytes(a->dump(), b->dump());
  }
}

Json canonical_number(const Json& v) {
  if (!v.is_number()) return v;
  double d = v.number();
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kLimit) {
    if (d == 0) return Json(uint64_t(0));  // -0.0 groups with 0
    return d < 0 ? Json(int64_t(d)) : Json(uint64_t(d));
  }
  return Json(d);
}

void append_group_key(std::string& key, const Json* member) {
  if (member == nullptr) {
    key += "null";
  } else if (member->is_number()) {
    canonical_number(*member).dump_to(key);
  } else {
    member->dump_to(key);
  }
}

void sort_rows(HitList& rows, const std::vector<std::pair<std::string, bool>>& keys) {
  if (rows.size() < 2 || keys.empty()) return;
  std::stable_sort(rows.begin(), rows.end(), [&](const Hit& x, const Hit& y) {
    for (const auto& [field, asc] : keys) {
      const Json* a = x.payload ? x.payload->get(field) : nullptr;
      const Json* b = y.payload ? y.payload->get(field) : nullptr;
      int c = json_order(a, b);
      if (c != 0) return asc ? c < 0 : c > 0;
    }
    return false;
  });
}

void distinct_rows(HitList& rows) {
  absl::flat_hash_set<std::string> seen;
  seen.reserve(rows.size());
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string text = rows[i].payload ? rows[i].payload->dump() : std::string("null");
    if (!seen.insert(std::move(text)).second) continue;
    if (out != i) rows[out] = std::move(rows[i]);
    ++out;
  }
  rows.resize(out);
}

void page_rows(HitList& rows, std::optional<uint64_t> skip, std::optional<uint64_t> take) {
  if (skip) {
    if (*skip >= rows.size()) {
      rows.clear();
    } else {
      rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(*skip));
    }
  }
  if (take && *take < rows.size()) rows.resize(static_cast<size_t>(*take));
}

Json extract_fields_by_search(std::string_view raw, const std::vector<std::string>& names) {
  Json out = Json::object();
  for (const std::string& name : names) {
    auto text = json_top_member_text(raw, name);
    if (!text) continue;
    auto v = Json::parse(*text);
    if (v.ok()) out.set(name, std::move(v.value()));
  }
  return out;
}

std::string format_millis3(double ms) {
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

}  // namespace tolvane::query
