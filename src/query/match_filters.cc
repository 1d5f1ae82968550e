#include "query/match_filters.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/field_key.h"
#include "geo/geometry.h"
#include "query/batch_read.h"
#include "query/match_load.h"
#include "query/score.h"
#include "scalar/compare.h"
#include "text_index/like.h"

namespace tolvane::inline query {

namespace {

// The node a variable position names in a path; none when out of range.
std::optional<uint64_t> node_at(const RawPath& p, size_t pos) {
  if (pos == kStartVarPos) return p.start;
  if (pos < p.nodes.size()) return p.nodes[pos];
  return std::nullopt;
}

// Verdict of one condition on one node.
enum Verdict : int8_t { kFail = 0, kPass = 1, kPayload = 2, kUnmarked = 3, kMarked = 4 };

// Calls f(ids) for the ids filed under every key of `idx` from `it` on while
// keep(key) holds.
template <class It, class Keep, class F>
void walk_keys(It it, It end, Keep&& keep, F&& f) {
  for (; it != end && keep(it->first); ++it) f(it->second);
}

// The answer of an index for "member op literal", as the payload test
// (compare in Pattern mode) gives it (a missing member is filed under the
// null key and counts as null; order comparisons stay within the literal's
// kind; != with a non-null literal holds for nulls and the other values of
// its kind). The index lists every member of its collection except those
// holding an array or an object there, and for those the test holds only
// for != with a null literal. So the answer is exact for every member of
// the collection: marks, through mark(id), the ids of the keys that decide
// the condition and returns true when a marked member passes (and an
// unmarked one fails), false for the reverse.
template <class Mark>
bool index_answer(const BTreeIndex& idx, CmpOp op, const Json& lit, Mark&& mark) {
  const auto& entries = idx.entries;
  auto mark_list = [&](const IdList& l) {
    for (uint64_t id : l) mark(id);
  };
  auto mark_key = [&](const FieldKey& k) {
    if (const IdList* l = idx.find(k)) mark_list(*l);
  };
  std::optional<FieldKey> key = field_key_from_json(lit);
  if (!key) {
    // An array or object literal: only != holds, and only against null.
    if (op == CmpOp::Neq) mark_key(FieldKey::null());
    return true;
  }
  if (key->kind == FieldKey::Kind::Null) {
    if (op == CmpOp::Eq) mark_key(*key);
    if (op == CmpOp::Neq) {
      // Every non-null value passes, arrays and objects too: mark the nulls.
      mark_key(*key);
      return false;
    }
    return true;
  }
  const FieldKey::Kind kind = key->kind;
  auto same_kind = [kind](const FieldKey& k) { return k.kind == kind; };
  FieldKey floor;  // the first key of the literal's kind
  switch (kind) {
    case FieldKey::Kind::Bool: floor = FieldKey::boolean(false); break;
    case FieldKey::Kind::Number: floor = FieldKey::number(-INFINITY); break;
    default: floor = FieldKey::string(std::string()); break;
  }
  switch (op) {
    case CmpOp::Eq: mark_key(*key); break;
    case CmpOp::Neq:
      mark_key(FieldKey::null());
      for (auto it = entries.lower_bound(floor); it != entries.end() && same_kind(it->first);
           ++it) {
        if (!(it->first == *key)) mark_list(it->second);
      }
      break;
    case CmpOp::Lt:
    case CmpOp::Lte:
    case CmpOp::Gt:
    case CmpOp::Gte: {
      if (kind == FieldKey::Kind::Bool) break;  // booleans have no order here
      if (op == CmpOp::Lt || op == CmpOp::Lte) {
        const bool incl = op == CmpOp::Lte;
        walk_keys(
            entries.lower_bound(floor), entries.end(),
            [&](const FieldKey& k) {
              int c = FieldKey::compare(k, *key);
              return k.kind == kind && (c < 0 || (incl && c == 0));
            },
            mark_list);
      } else {
        auto from = op == CmpOp::Gt ? entries.upper_bound(*key) : entries.lower_bound(*key);
        walk_keys(from, entries.end(), same_kind, mark_list);
      }
      break;
    }
    case CmpOp::ILike:
      if (kind != FieldKey::Kind::Str) break;
      for (auto it = entries.lower_bound(floor); it != entries.end() && same_kind(it->first);
           ++it) {
        if (ilike_matches(it->first.str(), lit.str())) mark_list(it->second);
      }
      break;
  }
  return true;
}

}  // namespace

MatchVarIndex match_var_index(std::span<const HopSpec> hops,
                              const std::optional<std::string>& start_var) {
  MatchVarIndex out;
  out.reserve(hops.size() + 1);
  if (start_var) out[*start_var] = kStartVarPos;
  for (size_t i = 0; i < hops.size(); ++i) out[hops[i].dest_var] = i;
  return out;
}

namespace {

// The paths on which every condition holds, as a keep mark per path (see
// filter_raw_by_dest_where). node_at(i, pos) names the node at a variable
// position of path i (none when out of range).
template <class NodeAt>
std::vector<uint8_t> dest_where_keep(const CoreDB& db, size_t n_paths, NodeAt&& node_at,
                                     std::span<const Cond> conditions,
                                     const MatchVarIndex& var_index) {
  // The conditions that test something: a literal on a mapped variable.
  // Each distinct node a condition tests gets one slot; every path points at
  // the slot of its node (kNoSlot: the path has no node there and fails).
  constexpr uint32_t kNoSlot = static_cast<uint32_t>(-1);
  struct Active {
    const Cond* cond;
    size_t pos;
    absl::flat_hash_map<uint64_t, uint32_t> slot_of;  // node -> slot
    std::vector<uint64_t> node;                       // slot -> node
    std::vector<int8_t> verdict;                      // slot -> Verdict
    std::vector<PayloadLoc> loc;                      // slot -> payload place
    std::vector<uint32_t> path_slot;                  // path -> slot
  };
  std::vector<Active> active;
  for (const Cond& c : conditions) {
    if (c.on_column()) continue;
    auto it = var_index.find(c.var());
    if (it == var_index.end()) continue;
    active.push_back({&c, it->second, {}, {}, {}, {}, {}});
  }
  std::vector<uint8_t> keep(n_paths, 1);
  if (active.empty() || n_paths == 0) return keep;

  bool any_payload = false;
  for (Active& a : active) {
    a.path_slot.assign(n_paths, kNoSlot);
    a.slot_of.reserve(std::min<size_t>(n_paths, 1 << 16));  // paths often share nodes
    // Distinct nodes still to answer, by collection.
    absl::flat_hash_map<uint64_t, std::vector<uint32_t>> by_collection;
    uint64_t last_hash = 0;
    std::vector<uint32_t>* last_list = nullptr;
    for (size_t i = 0; i < n_paths; ++i) {
      if (!keep[i]) continue;
      std::optional<uint64_t> node = node_at(i, a.pos);
      if (!node) {
        keep[i] = 0;
        continue;
      }
      auto [it, fresh] = a.slot_of.try_emplace(*node, uint32_t(a.node.size()));
      a.path_slot[i] = it->second;
      if (!fresh) continue;
      a.node.push_back(*node);
      a.verdict.push_back(kFail);
      a.loc.push_back({});
      const NodeData* nd = db.node_data(*node);
      if (!nd) continue;  // no node: fails
      a.verdict.back() = kPayload;
      a.loc.back() = {nd->payload_offset, nd->payload_len};
      if (nd->collection_hash == 0) continue;
      if (!last_list || last_hash != nd->collection_hash) {
        last_hash = nd->collection_hash;
        last_list = &by_collection[last_hash];
      }
      last_list->push_back(it->second);
    }
    // Members of a collection with an index on the field: from the index.
    // Their verdicts go to kUnmarked, the ids the index marks to kMarked.
    for (auto& [chash, slots] : by_collection) {
      const BTreeIndex* idx = db.indexes().field_index(chash, a.cond->member());
      if (!idx) continue;
      for (uint32_t sl : slots) a.verdict[sl] = kUnmarked;
      const bool accept = index_answer(*idx, a.cond->op, a.cond->literal(), [&](uint64_t id) {
        auto m = a.slot_of.find(id);
        if (m == a.slot_of.end()) return;
        if (int8_t& v = a.verdict[m->second]; v == kUnmarked) v = kMarked;
      });
      for (uint32_t sl : slots) {
        int8_t& v = a.verdict[sl];
        v = ((v == kMarked) == accept) ? kPass : kFail;
      }
    }
    for (size_t i = 0; i < n_paths; ++i) {
      if (!keep[i]) continue;
      int8_t v = a.verdict[a.path_slot[i]];
      if (v == kFail) keep[i] = 0;
      if (v == kPayload) any_payload = true;
    }
  }

  if (any_payload) {
    // The nodes the indexes did not answer, read once each in payload order.
    struct Keyed {
      uint64_t offset, id;
      uint32_t len;
      uint32_t slot;  // the node's slot in active[active]
      size_t active;
    };
    std::vector<Keyed> keyed;
    absl::flat_hash_set<uint64_t> seen;
    std::vector<std::string> fields;
    for (Active& a : active) {
      bool needed = false;
      std::vector<uint8_t> listed(a.node.size(), 0);
      for (size_t i = 0; i < n_paths; ++i) {
        if (!keep[i]) continue;
        const uint32_t sl = a.path_slot[i];
        if (a.verdict[sl] != kPayload || listed[sl]) continue;
        listed[sl] = 1;
        needed = true;
        const uint64_t n = a.node[sl];
        if (active.size() == 1 || seen.insert(n).second) {
          keyed.push_back({a.loc[sl].offset, n, a.loc[sl].len, sl, size_t(&a - active.data())});
        }
      }
      if (needed && std::find(fields.begin(), fields.end(), a.cond->member()) == fields.end()) {
        fields.push_back(a.cond->member());
      }
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
      return x.offset != y.offset ? x.offset < y.offset : x.id < y.id;
    });
    // Each record decides every condition waiting for it; an unreadable
    // record, or one that is not an object, fails them all.
    JsonObject found;
    const Json null_value;
    auto decide = [&](const Keyed& k, const std::string_view* bytes) {
      const bool readable = bytes && stored_record_is_object(*bytes);
      if (readable) db.extract_stored_fields_into(*bytes, fields, found);
      for (size_t ai = 0; ai < active.size(); ++ai) {
        Active& a = active[ai];
        uint32_t slot = k.slot;
        if (ai != k.active) {
          auto it = a.slot_of.find(k.id);
          if (it == a.slot_of.end()) continue;
          slot = it->second;
        }
        int8_t& v = a.verdict[slot];
        if (v != kPayload) continue;
        if (!readable) {
          v = kFail;
          continue;
        }
        // A missing member counts as null.
        auto m = std::lower_bound(found.begin(), found.end(), a.cond->member(),
                                  [](const JsonMember& x, const std::string& f) {
                                    return x.first < f;
                                  });
        const Json& member = m != found.end() && m->first == a.cond->member() ? m->second
                                                                            : null_value;
        v = compare(a.cond->mode, a.cond->op, &member, a.cond->literal()) ? kPass : kFail;
      }
    };
    // Records the store shows in place are decided from there, their first
    // lines fetched all at once ahead of the pass so that the reads overlap;
    // the rest are read in batches.
    const PayloadStore& store = db.payload_store();
    std::vector<std::optional<std::string_view>> views(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
      const Keyed& k = keyed[i];
      views[i] = k.len == 0 ? std::optional<std::string_view>(std::string_view())
                            : store.view(k.offset, k.len);
      if (!views[i]) continue;
      const std::string_view v = *views[i];
      for (size_t at = 0; at < v.size() && at < 256; at += 64) __builtin_prefetch(v.data() + at);
    }
    std::vector<uint64_t> unseen;
    absl::flat_hash_map<uint64_t, size_t> unseen_at;  // id -> position in keyed
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (views[i]) {
        decide(keyed[i], &*views[i]);
      } else {
        unseen.push_back(keyed[i].id);
        unseen_at.emplace(keyed[i].id, i);
      }
    }
    if (!unseen.empty()) {
      for_each_stored_record(db, unseen, [&](uint64_t id, const std::string_view* bytes) {
        decide(keyed[unseen_at.at(id)], bytes);
      });
    }
    for (Active& a : active) {
      for (size_t i = 0; i < n_paths; ++i) {
        if (keep[i] && a.verdict[a.path_slot[i]] != kPass) keep[i] = 0;
      }
    }
  }
  return keep;
}

}  // namespace

std::vector<RawPath> filter_raw_by_dest_where(const CoreDB& db, std::vector<RawPath> paths,
                                              std::span<const Cond> conditions,
                                              const MatchVarIndex& var_index) {
  if (paths.empty()) return paths;
  const std::vector<uint8_t> keep = dest_where_keep(
      db, paths.size(), [&](size_t i, size_t pos) { return node_at(paths[i], pos); }, conditions,
      var_index);
  size_t w = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) paths[w] = std::move(paths[i]);
    ++w;
  }
  paths.resize(w);
  return paths;
}

std::vector<RawPath> filter_raw_by_func_filters(const CoreDB& db, std::vector<RawPath> paths,
                                                std::span<const Cond> filters,
                                                const MatchVarIndex& var_index) {
  if (filters.empty() || paths.empty()) return paths;
  // Per filter: the position of its node (kNoPos: the variable is unknown,
  // the filter fails) and, for BM25, its scores (null: no BM25 index).
  constexpr size_t kLast = kStartVarPos - 1, kNoPos = kStartVarPos - 2;
  Bm25ScoreMaps maps;
  struct Prepared {
    const Cond* f;
    size_t pos;
    const Bm25Scores* scores = nullptr;
    Json threshold;
  };
  std::vector<Prepared> prepared;
  for (const Cond& f : filters) {
    size_t pos = kLast;
    if (!f.var().empty()) {
      auto it = var_index.find(f.var());
      pos = it == var_index.end() ? kNoPos : it->second;
    }
    prepared.push_back({&f, pos, nullptr, Json(f.x)});
  }
  // Scores after every map is made: the maps' storage may move while they are.
  for (Prepared& p : prepared) {
    if (p.f->kind == CondKind::Bm25Filter) {
      (void)bm25_scores(db, maps, p.f->member(), p.f->text);
    }
  }
  for (Prepared& p : prepared) {
    if (p.f->kind != CondKind::Bm25Filter) continue;
    auto it = maps.find(Bm25Key{p.f->member(), p.f->text});
    p.scores = it == maps.end() ? nullptr : &it->second;
  }

  auto passes = [&](const Prepared& p, uint64_t node) {
    const Cond& f = *p.f;
    if (f.kind == CondKind::StDWithin) {
      const NodeData* nd = db.node_data(node);
      if (!nd || !nd->spatial) return false;
      double d = haversine_km(nd->spatial->centroid_lat, nd->spatial->centroid_lon, f.lat, f.lon);
      return f.x >= d;
    }
    // A node the query does not match has no score (0).
    if (p.scores) {
      if (auto it = p.scores->find(node); it != p.scores->end()) {
        const Json score(it->second);
        return compare(f.mode, f.op, &score, p.threshold);
      }
    }
    return compare(f.mode, f.op, nullptr, p.threshold);
  };

  size_t w = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const RawPath& path = paths[i];
    bool ok = true;
    for (const Prepared& p : prepared) {
      std::optional<uint64_t> node;
      if (p.pos == kLast) {
        node = path.nodes.empty() ? path.start : path.nodes.back();
      } else if (p.pos != kNoPos) {
        node = node_at(path, p.pos);
      }
      if (!node || !passes(p, *node)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    if (w != i) paths[w] = std::move(paths[i]);
    ++w;
  }
  paths.resize(w);
  return paths;
}

bool path_node_test(const CoreDB& db, const Cond& pred, uint64_t id, std::string& scratch) {
  auto text = db.stored_text(id, scratch);
  if (!text || !stored_record_is_object(*text)) return false;
  std::optional<Json> member = db.extract_stored_field(*text, pred.member());
  return compare(pred.mode, pred.op, member ? &*member : nullptr, pred.literal());
}

bool eval_path_predicate(const CoreDB& db, const Cond& pred, const Json* bound) {
  size_t total = 0, true_count = 0;
  if (bound && bound->is_object()) {
    const Json* keys = bound->get("_path_keys");
    if (keys && keys->is_array()) {
      std::string scratch;
      for (const Json& k : keys->arr()) {
        if (!k.is_string()) continue;
        ++total;
        if (path_node_test(db, pred, node_id_of(k.str()), scratch)) ++true_count;
      }
    }
  }
  switch (pred.k) {
    case 0: return true_count > 0;
    case 1: return total > 0 && true_count == total;
    case 2: return true_count == 0;
    case 3: return true_count == 1;
  }
  return false;
}

}  // namespace tolvane::query
