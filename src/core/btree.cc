#include "core/btree.h"

#include <cmath>

namespace tolvane::inline core {

bool is_whole_double(const FieldKey& key) {
  if (key.kind != FieldKey::Kind::Number || key.num().form != ExactNumber::Form::Double) {
    return false;
  }
  const double d = key.num().to_double();
  return std::isfinite(d) && d == std::trunc(d);
}

void BTreeIndex::insert(const FieldKey& key, uint64_t id) {
  // The probe finds the place; a correct hint inserts there without a
  // second search.
  auto it = entries.lower_bound(NodeProbe{key});
  if (it == entries.end() || FieldKey::compare(it->first, key) != 0) {
    it = entries.try_emplace(it, key);
  }
  it->second.push_back(id);
  stamp = fresh_stamp();
  if (is_whole_double(key)) whole_doubles.insert(id);
}

void BTreeIndex::erase(const FieldKey& key, uint64_t id) {
  auto it = entries.find(NodeProbe{key});
  if (it == entries.end()) return;
  it->second.erase(id);
  stamp = fresh_stamp();
  if (it->second.empty()) entries.erase(it);
  if (key.kind == FieldKey::Kind::Number) whole_doubles.erase(id);
}

ExactNumber BTreeIndex::stored_number(const FieldKey& key, uint64_t id) const {
  const ExactNumber n = key.num();
  if (n.form != ExactNumber::Form::Double) {
    // An integer key: a whole double of the same value may sit under it.
    return whole_doubles.contains(id) ? ExactNumber::of_double(n.to_double()) : n;
  }
  const double d = n.to_double();
  if (!std::isfinite(d) || d != std::trunc(d) || whole_doubles.contains(id)) return n;
  // A double key holding an integer: the integer's own form.
  if (d >= 0 && d < 0x1p64) return ExactNumber::of_u64(static_cast<uint64_t>(d));
  if (d < 0 && d >= -0x1p63) return ExactNumber::of_i64(static_cast<int64_t>(d));
  return n;
}

const IdList* BTreeIndex::find(const FieldKey& key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

std::pair<BTreeIndex::KeyIter, BTreeIndex::KeyIter> BTreeIndex::number_keys(
    std::optional<NumBound> lo, std::optional<NumBound> hi) const {
  // Bounds and keys compare in the key order itself (exact values, NaN above
  // every other number), so the range is one run of keys.
  if (lo && hi) {
    int c = compare_numbers(lo->value, hi->value);
    if (c > 0 || (c == 0 && !(lo->inclusive && hi->inclusive))) return {entries.end(), entries.end()};
  }
  KeyIter first = entries.lower_bound(
      FieldKey::number(lo ? lo->value : ExactNumber::of_double(-INFINITY)));
  if (lo && !lo->inclusive) first = entries.upper_bound(FieldKey::number(lo->value));
  // Without an upper bound the run ends before the first string key.
  KeyIter last = !hi                ? entries.lower_bound(FieldKey::string(std::string()))
                 : hi->inclusive    ? entries.upper_bound(FieldKey::number(hi->value))
                                    : entries.lower_bound(FieldKey::number(hi->value));
  if (first == entries.end() || (last != entries.end() && !(first->first < last->first))) {
    return {last, last};
  }
  return {first, last};
}

void BTreeIndex::walk_number_keys(
    std::optional<NumBound> lo, std::optional<NumBound> hi, bool descending,
    absl::FunctionRef<bool(const FieldKey&, const IdList&)> f) const {
  // Each key is tested against the far end in the key order: Null and Bool
  // keys lie below every number, Str keys above, so the tests also end the
  // walk at the edge of the Number keys.
  const std::optional<FieldKey> lo_key =
      lo ? std::optional(FieldKey::number(lo->value)) : std::nullopt;
  const std::optional<FieldKey> hi_key =
      hi ? std::optional(FieldKey::number(hi->value)) : std::nullopt;
  if (!descending) {
    KeyIter it = !lo             ? entries.lower_bound(NodeProbe{FieldKey::number(-INFINITY)})
                 : lo->inclusive ? entries.lower_bound(NodeProbe{*lo_key})
                                 : entries.upper_bound(NodeProbe{*lo_key});
    for (; it != entries.end(); ++it) {
      const FieldKey& key = it->first;
      if (!hi) {
        if (key.kind != FieldKey::Kind::Number) return;
      } else if (const int c = FieldKey::compare(key, *hi_key); c > 0 || (c == 0 && !hi->inclusive)) {
        return;
      }
      if (!f(key, it->second)) return;
    }
    return;
  }
  KeyIter it = !hi             ? entries.lower_bound(NodeProbe{FieldKey::string(std::string())})
               : hi->inclusive ? entries.upper_bound(NodeProbe{*hi_key})
                               : entries.lower_bound(NodeProbe{*hi_key});
  while (it != entries.begin()) {
    --it;
    const FieldKey& key = it->first;
    if (!lo) {
      if (key.kind != FieldKey::Kind::Number) return;
    } else if (const int c = FieldKey::compare(key, *lo_key); c < 0 || (c == 0 && !lo->inclusive)) {
      return;
    }
    if (!f(key, it->second)) return;
  }
}

std::vector<uint64_t> BTreeIndex::number_range(std::optional<NumBound> lo,
                                               std::optional<NumBound> hi) const {
  std::vector<uint64_t> out;
  auto [it, end] = number_keys(lo, hi);
  for (; it != end; ++it) {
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

}  // namespace tolvane::core
