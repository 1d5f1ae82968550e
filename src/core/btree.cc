#include "core/btree.h"

#include <cmath>

namespace tolvane {

void BTreeIndex::insert(const FieldKey& key, uint64_t id) { entries[key].push_back(id); }

void BTreeIndex::erase(const FieldKey& key, uint64_t id) {
  auto it = entries.find(key);
  if (it == entries.end()) return;
  it->second.erase(id);
  if (it->second.empty()) entries.erase(it);
}

const IdList* BTreeIndex::find(const FieldKey& key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

std::vector<uint64_t> BTreeIndex::number_range(std::optional<NumBound> lo,
                                               std::optional<NumBound> hi) const {
  std::vector<uint64_t> out;
  if ((lo && std::isnan(lo->value)) || (hi && std::isnan(hi->value))) return out;
  if (lo && hi) {
    if (lo->value > hi->value) return out;
    if (lo->value == hi->value && !(lo->inclusive && hi->inclusive)) return out;
  }
  // Start at the first Number key, or at the lower bound. Key order is
  // totalOrder, which differs from numeric order only for the two zeros, so
  // a bound of zero starts at -0.0 and every key is tested numerically.
  auto it = entries.lower_bound(FieldKey::number(-INFINITY));
  if (lo) {
    double start = lo->value == 0 ? -0.0 : lo->value;
    it = entries.lower_bound(FieldKey::number(start));
  }
  for (; it != entries.end(); ++it) {
    const FieldKey& k = it->first;
    if (k.kind != FieldKey::Kind::Number) break;
    if (lo && (lo->inclusive ? k.num < lo->value : k.num <= lo->value)) continue;
    if (hi && (hi->inclusive ? k.num > hi->value : k.num >= hi->value)) break;
    for (uint64_t id : it->second) out.push_back(id);
  }
  return out;
}

std::vector<uint64_t> BTreeIndex::all_ids(bool descending, std::optional<size_t> limit) const {
  std::vector<uint64_t> out;
  auto take = [&](const IdList& l) {
    for (uint64_t id : l) {
      if (limit && out.size() >= *limit) return false;
      out.push_back(id);
    }
    return !(limit && out.size() >= *limit);
  };
  if (limit && *limit == 0) return out;
  if (descending) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!take(it->second)) break;
    }
  } else {
    for (const auto& [k, l] : entries) {
      if (!take(l)) break;
    }
  }
  return out;
}

}  // namespace tolvane
