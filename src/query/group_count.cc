// Grouped counts: GROUP BY statements whose items are only COUNT(*), NOW()
// and the grouped fields count paths per start node, per final destination
// or per tuple of grouped nodes instead of building a row per path, and read
// each counted node's grouped fields once (from the b-tree indexes when they
// answer for every node, else from the stored records in storage order).
// Without conditions the walks are counted level by level and never built
// (per start, per tuple of grouped nodes);
// with conditions the paths are enumerated and filtered as the general path
// does.
//
// Groups come in the order in which the general path meets them along its
// path order: every count carries its first walk's place (the order in
// which a class of walks first appears when levels are walked in order of
// first appearance and edges in store order), and the path-based forms keep
// each key's first path. Keys follow the one group-key rule of the general
// path (1 and 1.0 one group, a missing member with null).
//
// The same counting answers a two-stage pipeline that carries the nodes a
// first pattern reaches with their walk counts (WITH b AS x, COUNT(*) AS k)
// and groups the walks from them by members of the last node: the carried
// nodes and k come from the destination counts of the first pattern, and
// each group's COUNT(*) and aggregates of k from the counts per carried
// node and destination, each walk weighted by its carried node's k.
#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "query/dest_counts.h"
#include "query/match_filters.h"
#include "query/match_load.h"
#include "query/match_paths.h"
#include "query/match_return.h"
#include "query/match_strategy.h"
#include "query/node_columns.h"
#include "query/node_conditions.h"
#include "query/result_set_rows.h"
#include "util/value_order.h"

namespace tolvane::inline query {

namespace {

using GroupBy = std::vector<std::pair<std::string, std::string>>;

// Groups in order of first appearance with their summed counts.
class Grouper {
 public:
  explicit Grouper(const GroupBy& by) : by_(by) {}

  // values: one per GROUP BY entry (nullptr: missing). False when the
  // group's count would pass 2^64-1.
  bool add(std::span<const Json* const> values, uint64_t count) {
    key_.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) key_.push_back('\0');
      append_group_key(key_, values[i]);
    }
    auto [it, fresh] = index_.try_emplace(key_, static_cast<uint32_t>(counts_.size()));
    if (fresh) {
      std::vector<Json> vals;
      vals.reserve(values.size());
      for (const Json* v : values) vals.push_back(v ? canonical_number(*v) : Json(nullptr));
      key_values_.push_back(std::move(vals));
      counts_.push_back(count);
      return true;
    }
    uint64_t& c = counts_[it->second];
    return !__builtin_add_overflow(c, count, &c);
  }

  // One row per group: COUNT(*) the group's count, a constant its value, a
  // field its group's key value.
  std::vector<Json> rows(const MatchAggStmt& st) const {
    const int64_t now = match_now_seconds();
    std::vector<Json> out;
    size_t n = counts_.size();
    if (st.limit && *st.limit < n) n = size_t(*st.limit);
    out.reserve(n);
    for (size_t g = 0; g < n; ++g) {
      Json row = Json::object();
      for (const auto& [item, alias] : st.returns) {
        if (item.is(AggKind::CountStar)) {
          row.set(alias, Json(counts_[g]));
        } else if (is_constant_item(item)) {
          row.set(alias, constant_item_value(item, now));
        } else {
          for (size_t i = 0; i < by_.size(); ++i) {
            if (by_[i].first == item.var && by_[i].second == item.member()) {
              row.set(alias, key_values_[g][i]);
              break;
            }
          }
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  const GroupBy& by_;
  absl::flat_hash_map<std::string, uint32_t> index_;
  std::vector<std::vector<Json>> key_values_;
  std::vector<uint64_t> counts_;
  std::string key_;
};

// The grouped fields of a list of distinct nodes, a row per node in list
// order: at(row, i) is GROUP BY entry i's member of that node, nullptr when
// the member is missing or the record cannot be read or holds no object.
class FieldRows {
 public:
  // From the indexes of the collection when they answer every id, else from
  // the fields' columns by dense number, else (and for the nodes a column
  // leaves to the record) from the stored records, read once each in
  // storage order. Valid until the next write. `dense`, when given, holds
  // the ids' dense numbers (parallel to ids), so that the columns are read
  // without looking the nodes up.
  FieldRows(const CoreDB& db, uint64_t collection_hash, std::span<const uint64_t> ids,
            const GroupBy& by, std::span<const uint32_t> dense = {}) {
    for (const auto& [var, field] : by) {
      auto it = std::find(names_.begin(), names_.end(), field);
      column_.push_back(size_t(it - names_.begin()));
      if (it == names_.end()) names_.push_back(field);
    }
    values_.assign(ids.size() * names_.size(), nullptr);
    const size_t width = names_.size();
    NodeValueMap vals;
    if (try_resolve_from_btree_index(db, collection_hash, ids, names_, vals)) {
      owned_.reserve(ids.size() * width);
      for (size_t r = 0; r < ids.size(); ++r) {
        auto it = vals.find(ids[r]);
        if (it == vals.end() || !it->second.is_object()) continue;
        for (size_t c = 0; c < width; ++c) {
          if (const Json* v = it->second.get(names_[c])) {
            values_[r * width + c] = &owned_.emplace_back(*v);
          }
        }
      }
      return;
    }
    std::vector<uint64_t> rest_ids;  // what the records answer
    std::vector<size_t> rest_rows;
    const NodeColumns cols(db, names_);
    if (cols.ready()) {
      for (size_t r = 0; r < ids.size(); ++r) {
        uint32_t d = 0;
        if (!dense.empty()) {
          d = dense[r];
        } else if (const NodeData* nd = db.node_data(ids[r])) {
          d = nd->dense;
        } else {
          continue;
        }
        const auto answer = cols.members(d, [&](size_t c, const Json& v) {
          values_[r * width + c] = &v;
        });
        if (answer == NodeColumns::Answer::Record) {
          std::fill_n(values_.begin() + ptrdiff_t(r * width), width, nullptr);
          rest_ids.push_back(ids[r]);
          rest_rows.push_back(r);
        }
      }
    } else {
      rest_ids.assign(ids.begin(), ids.end());
      rest_rows.resize(ids.size());
      for (size_t r = 0; r < ids.size(); ++r) rest_rows[r] = r;
    }
    owned_.reserve(rest_ids.size() * width);
    read_projected_records(db, rest_ids, names_, [&](size_t k, const JsonObject* found) {
      if (!found) return;  // no object: every member missing
      for (const JsonMember& m : *found) {
        const size_t c = size_t(std::find(names_.begin(), names_.end(), m.first) - names_.begin());
        values_[rest_rows[k] * width + c] = &owned_.emplace_back(m.second);
      }
    });
  }

  const Json* at(size_t row, size_t entry) const {
    return values_[row * names_.size() + column_[entry]];
  }

 private:
  std::vector<std::string> names_;     // distinct fields
  std::vector<size_t> column_;         // GROUP BY entry -> its field in names_
  std::vector<const Json*> values_;    // row-major
  std::vector<Json> owned_;            // values read from indexes or records (reserved: stable)
};

// The classes of the nodes at the grouped hops of a node-tuple grouping:
// nodes at one hop whose grouped members are alike under the group-key rule
// share a class, so that walks can be counted per tuple of classes instead
// of per tuple of nodes. Members come from the fields' columns when they
// are ready; a node they leave to its record (every node, when they are
// not) is read from it. A node's class is found once.
class ValueClasses {
 public:
  ValueClasses(const CoreDB& db, const GroupBy& by, std::span<const size_t> pos, size_t hops)
      : db_(db), pos_(pos.begin(), pos.end()) {
    for (const auto& [var, field] : by) {
      auto it = std::find(names_.begin(), names_.end(), field);
      field_of_.push_back(size_t(it - names_.begin()));
      if (it == names_.end()) names_.push_back(field);
    }
    cols_.emplace(db, names_);
    hops_.resize(hops);
    for (size_t h = 0; h < hops; ++h) {
      if (std::find(pos_.begin(), pos_.end(), h) != pos_.end()) {
        hops_[h].cls.assign(db.dense_limit(), kUnset);
      }
    }
    got_.resize(names_.size());
  }

  bool ready() const { return cols_->ready(); }

  uint32_t of(size_t hop, uint32_t d) {
    Hop& hp = hops_[hop];
    if (hp.cls[d] != kUnset) return hp.cls[d];
    std::fill(got_.begin(), got_.end(), nullptr);
    const auto answer = cols_->ready()
                            ? cols_->members(d, [&](size_t f, const Json& v) { got_[f] = &v; })
                            : NodeColumns::Answer::Record;
    if (answer == NodeColumns::Answer::Record) read_record(d);
    key_.clear();
    std::vector<const Json*> vals;
    for (size_t i = 0; i < pos_.size(); ++i) {
      if (pos_[i] != hop) continue;
      key_.push_back('\0');
      const Json* v = answer == NodeColumns::Answer::NoObject ? nullptr : got_[field_of_[i]];
      append_group_key(key_, v);
      vals.push_back(v);
    }
    auto [it, fresh] = hp.index.try_emplace(key_, uint32_t(hp.values.size()));
    if (fresh) hp.values.push_back(std::move(vals));
    return hp.cls[d] = it->second;
  }

  // GROUP BY entry i's member in class c of its hop (nullptr: missing).
  const Json* value(size_t entry, uint32_t c) const {
    const Hop& hp = hops_[pos_[entry]];
    size_t k = 0;
    for (size_t i = 0; i < entry; ++i) k += pos_[i] == pos_[entry];
    return hp.values[c][k];
  }

 private:
  static constexpr uint32_t kUnset = UINT32_MAX;
  struct Hop {
    std::vector<uint32_t> cls;  // by dense number
    absl::flat_hash_map<std::string, uint32_t> index;
    std::vector<std::vector<const Json*>> values;  // by class, the hop's entries
  };

  void read_record(uint32_t d) {
    std::fill(got_.begin(), got_.end(), nullptr);
    const uint64_t id = db_.dense_graph().id(d);
    std::optional<std::string_view> bytes = db_.stored_text(id, scratch_);
    if (!bytes || !stored_record_is_object(*bytes)) return;
    for (size_t f = 0; f < names_.size(); ++f) {
      if (auto v = db_.extract_stored_field(*bytes, names_[f])) {
        got_[f] = &owned_.emplace_back(std::move(*v));
      }
    }
  }

  const CoreDB& db_;
  std::vector<size_t> pos_;       // by GROUP BY entry: its hop
  std::vector<std::string> names_;
  std::vector<size_t> field_of_;  // by GROUP BY entry: its field in names_
  std::optional<NodeColumns> cols_;
  std::vector<Hop> hops_;
  std::vector<const Json*> got_;
  std::deque<Json> owned_;  // members read from records
  std::string key_, scratch_;
};

uint64_t label_hash(const std::optional<std::string>& label) {
  return label ? node_id_of(*label) : 0;
}

// The raw paths of the statement as the general path forms them (the
// incoming edges of the destination the reverse anchor names, else the
// enumeration), narrowed by its conditions.
Result<std::vector<RawPath>> filtered_paths(const CoreDB& db, const MatchAggStmt& st,
                                            std::optional<size_t> anchor,
                                            std::span<const uint64_t> starts,
                                            MatchBudget& budget) {
  std::vector<RawPath> paths;
  if (anchor) {
    paths = reverse_anchor_paths(db, starts, st.hops.front(), st.dest_wheres[*anchor]);
    if (!budget.charge(paths.size())) return budget.error();
  } else {
    auto walked = collect_raw_paths_opts(db, starts, st.hops, CollectOptions{}, budget);
    if (!walked.ok()) return walked.error();
    paths = std::move(walked.value());
  }
  if (!paths.empty() && !st.dest_wheres.empty()) {
    paths = filter_raw_by_dest_where(db, std::move(paths), st.dest_wheres,
                                     match_var_index(st.hops, st.start_var));
  }
  return paths;
}

// Start grouping: one group per distinct value of the start's grouped
// fields, over the starts' path counts in order of each start's first path.
ShortcutRows start_groups(const CoreDB& db, const MatchAggStmt& st,
                           std::span<const DestCount> per_start, Grouper& groups,
                           std::vector<const Json*>& values) {
  const GroupBy& by = *st.group_by;
  std::vector<uint64_t> ids;
  ids.reserve(per_start.size());
  for (const DestCount& s : per_start) ids.push_back(s.node);
  const uint64_t chash = st.start.in_collection() ? st.start.id : 0;
  const FieldRows vals(db, chash, ids, by);
  for (size_t r = 0; r < per_start.size(); ++r) {
    for (size_t i = 0; i < by.size(); ++i) values[i] = vals.at(r, i);
    if (!groups.add(values, per_start[r].count)) return path_count_overflow();
  }
  return groups.rows(st);
}

// Node-tuple form: one group per distinct value of the tuples' grouped
// fields (tuples[t][i] is the node of GROUP BY entry i, at hop pos[i]).
ShortcutRows tuple_groups(const CoreDB& db, const MatchAggStmt& st, std::span<const size_t> pos,
                           std::span<const std::vector<uint64_t>> tuples,
                           std::span<const uint64_t> counts, Grouper& groups,
                           std::vector<const Json*>& values) {
  const GroupBy& by = *st.group_by;
  std::vector<uint64_t> ids;
  absl::flat_hash_map<uint64_t, uint32_t> row_of;  // id -> its row in ids
  for (const auto& t : tuples) {
    for (uint64_t id : t) {
      if (row_of.try_emplace(id, uint32_t(ids.size())).second) ids.push_back(id);
    }
  }
  // One label over every grouped hop lets its indexes answer.
  std::optional<std::string> label = st.hops[pos[0]].dest_collection;
  for (size_t p : pos) {
    if (st.hops[p].dest_collection != label) label.reset();
  }
  const FieldRows vals(db, label_hash(label), ids, by);
  for (size_t t = 0; t < tuples.size(); ++t) {
    for (size_t i = 0; i < by.size(); ++i) values[i] = vals.at(row_of.at(tuples[t][i]), i);
    if (!groups.add(values, counts[t])) return path_count_overflow();
  }
  return groups.rows(st);
}

// The destinations whose node passes the conditions (literals, all on the
// last hop's variable `last_var`), in order: each destination once, as a
// one-node path, through the path filter.
std::vector<DestCount> dests_passing(const CoreDB& db, std::vector<DestCount> dests,
                                     std::span<const Cond> wheres,
                                     const std::string& last_var) {
  if (dests.empty() || wheres.empty()) return dests;
  std::vector<RawPath> one(dests.size());
  for (size_t i = 0; i < dests.size(); ++i) {
    one[i].nodes.push_back(dests[i].node);
    one[i].start = i;  // its position in dests
  }
  MatchVarIndex var_index;
  var_index[last_var] = 0;
  one = filter_raw_by_dest_where(db, std::move(one), wheres, var_index);
  std::vector<DestCount> kept;
  kept.reserve(one.size());
  for (const RawPath& p : one) kept.push_back(dests[p.start]);
  return kept;
}

// The number of distinct values among value(0..n-1), nulls and missing
// members left out, under the DISTINCT rule (append_distinct_key). A
// string's key is its JSON text, which no other kind's key equals and which
// two strings share only when they are equal: strings are told apart by
// their contents, without keys (a few by sorting, more in a set of views).
template <typename ValueAt>
uint64_t count_distinct_values(size_t n, ValueAt value) {
  std::vector<std::string_view> strings;
  std::vector<std::string> keys;
  for (size_t r = 0; r < n; ++r) {
    const Json* v = value(r);
    if (!v || v->is_null()) continue;
    if (v->is_string()) {
      strings.push_back(v->str());
    } else {
      append_distinct_key(keys.emplace_back(), *v);
    }
  }
  std::sort(keys.begin(), keys.end());
  const uint64_t others = uint64_t(std::unique(keys.begin(), keys.end()) - keys.begin());
  if (strings.size() > 32) {
    const absl::flat_hash_set<std::string_view> seen(strings.begin(), strings.end());
    return seen.size() + others;
  }
  std::sort(strings.begin(), strings.end());
  return uint64_t(std::unique(strings.begin(), strings.end()) - strings.begin()) + others;
}

}  // namespace

ShortcutRows grouped_count(const CoreDB& db, const MatchAggStmt& st, GroupedCountForm form,
                           std::optional<size_t> anchor, std::span<const uint64_t> starts,
                           MatchBudget& budget) {
  const GroupBy& by = *st.group_by;
  absl::flat_hash_map<std::string, size_t> hop_index;
  for (size_t i = 0; i < st.hops.size(); ++i) hop_index[st.hops[i].dest_var] = i;
  const std::string& last_var = st.hops.back().dest_var;

  Grouper groups(by);
  std::vector<const Json*> values(by.size());

  if (form == GroupedCountForm::Destination) {
    // Destinations with their counts, in order of their first walk.
    std::vector<DestCount> dests;
    if (anchor) {
      absl::flat_hash_map<uint64_t, size_t> at;
      for (const RawPath& p :
           reverse_anchor_paths(db, starts, st.hops.front(), st.dest_wheres[*anchor])) {
        auto [it, fresh] = at.try_emplace(p.nodes.back(), dests.size());
        if (fresh) dests.push_back({p.nodes.back(), 0});
        ++dests[it->second].count;
      }
    } else {
      auto counted = collect_final_dest_counts(db, starts, st.hops, budget);
      if (!counted.ok()) return counted.error();
      dests = std::move(counted.value());
    }
    dests = dests_passing(db, std::move(dests), st.dest_wheres, last_var);
    std::vector<uint64_t> ids;
    ids.reserve(dests.size());
    for (const DestCount& d : dests) ids.push_back(d.node);
    const FieldRows vals(db, label_hash(st.hops.back().dest_collection), ids, by);
    for (size_t r = 0; r < dests.size(); ++r) {
      for (size_t i = 0; i < by.size(); ++i) values[i] = vals.at(r, i);
      if (!groups.add(values, dests[r].count)) return path_count_overflow();
    }
    return groups.rows(st);
  }

  if (form == GroupedCountForm::StartFixedDepth) {
    // Every walk of a hop has one length, so paths come start by start and
    // each start's walks can be counted without building them.
    auto counted = collect_start_path_counts(db, starts, st.hops, budget);
    if (!counted.ok()) return counted.error();
    return start_groups(db, st, counted.value(), groups, values);
  }
  if (form == GroupedCountForm::StartWalks) {
    // Walks counted per start, in order of each start's first walk.
    const std::vector<bool> none(st.hops.size(), false);
    auto counted = collect_tuple_counts(db, starts, st.hops, none, true, budget);
    if (!counted.ok()) return counted.error();
    std::vector<DestCount> per_start;
    per_start.reserve(counted.value().size());
    for (const TupleCount& tc : counted.value()) per_start.push_back({tc.nodes[0], tc.count});
    return start_groups(db, st, per_start, groups, values);
  }

  if (form == GroupedCountForm::TupleWalks) {
    // Walks counted per tuple of the grouped hops' nodes, without paths.
    std::vector<bool> keep_bits(st.hops.size(), false);
    std::vector<size_t> pos(by.size());
    for (size_t i = 0; i < by.size(); ++i) {
      pos[i] = hop_index.at(by[i].first);
      keep_bits[pos[i]] = true;
    }
    std::vector<size_t> rank(st.hops.size(), 0);
    for (size_t h = 0, r = 0; h < st.hops.size(); ++h) {
      if (keep_bits[h]) rank[h] = r++;
    }
    ValueClasses classes(db, by, pos, st.hops.size());
    if (classes.ready()) {
      // Walks counted per tuple of the grouped members' classes.
      auto counted = collect_class_tuple_counts(
          db, starts, st.hops, keep_bits,
          [&](size_t hop, uint32_t d) { return classes.of(hop, d); }, budget);
      if (!counted.ok()) return counted.error();
      for (const TupleCount& tc : counted.value()) {
        for (size_t i = 0; i < by.size(); ++i) {
          values[i] = classes.value(i, uint32_t(tc.nodes[rank[pos[i]]]));
        }
        if (!groups.add(values, tc.count)) return path_count_overflow();
      }
      return groups.rows(st);
    }
    auto counted = collect_tuple_counts(db, starts, st.hops, keep_bits, false, budget);
    if (!counted.ok()) return counted.error();
    std::vector<std::vector<uint64_t>> tuples;
    std::vector<uint64_t> counts;
    tuples.reserve(counted.value().size());
    counts.reserve(counted.value().size());
    for (const TupleCount& tc : counted.value()) {
      std::vector<uint64_t>& t = tuples.emplace_back(by.size());
      for (size_t i = 0; i < by.size(); ++i) t[i] = tc.nodes[rank[pos[i]]];
      counts.push_back(tc.count);
    }
    return tuple_groups(db, st, pos, tuples, counts, groups, values);
  }

  auto walked = filtered_paths(db, st, anchor, starts, budget);
  if (!walked.ok()) return walked.error();
  const std::vector<RawPath>& paths = walked.value();

  if (form == GroupedCountForm::StartPaths) {
    std::vector<DestCount> per_start;  // in order of first path
    absl::flat_hash_map<uint64_t, size_t> at;
    for (const RawPath& p : paths) {
      auto [it, fresh] = at.try_emplace(p.start, per_start.size());
      if (fresh) per_start.push_back({p.start, 0});
      ++per_start[it->second].count;
    }
    return start_groups(db, st, per_start, groups, values);
  }

  // Tuples of the grouped hops' nodes, in order of first path.
  std::vector<size_t> pos(by.size());
  for (size_t i = 0; i < by.size(); ++i) pos[i] = hop_index.at(by[i].first);
  absl::flat_hash_map<std::vector<uint64_t>, size_t> at;
  std::vector<std::vector<uint64_t>> tuples;
  std::vector<uint64_t> counts;
  std::vector<uint64_t> tuple(by.size());
  for (const RawPath& p : paths) {
    for (size_t i = 0; i < by.size(); ++i) tuple[i] = p.nodes[pos[i]];
    auto [it, fresh] = at.try_emplace(tuple, tuples.size());
    if (fresh) {
      tuples.push_back(tuple);
      counts.push_back(0);
    }
    ++counts[it->second];
  }
  return tuple_groups(db, st, pos, tuples, counts, groups, values);
}

ShortcutRows distinct_count(const CoreDB& db, const MatchAggStmt& st,
                            std::span<const uint64_t> starts, MatchBudget& budget) {
  GroupBy fields;  // the counted members, as FieldRows reads them
  for (const auto& [item, alias] : st.returns) {
    if (item.is(AggKind::CountDistinct)) fields.emplace_back(item.var, item.member());
  }
  std::vector<Json> out;
  if (st.limit && *st.limit == 0) return out;
  // Each destination once with its walks: COUNT(*) sums them, and the
  // distinct values are those of the destinations.
  auto counted = collect_final_dense_counts(db, starts, st.hops, budget);
  if (!counted.ok()) return counted.error();
  std::vector<DenseDestCount>& reached = counted.value();
  const DenseGraph& g = db.dense_graph();
  if (!st.dest_wheres.empty()) {
    // The conditions from the fields' columns by dense number.
    std::vector<const Cond*> conds;
    for (const Cond& w : st.dest_wheres) conds.push_back(&w);
    NodeConditions test(db, std::move(conds));
    test.by_columns();
    std::erase_if(reached,
                  [&](const DenseDestCount& d) { return !test.holds_at(d.node, g.id(d.node)); });
  }
  uint64_t walks = 0;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> dense;
  ids.reserve(reached.size());
  dense.reserve(reached.size());
  for (const DenseDestCount& d : reached) {
    if (__builtin_add_overflow(walks, d.count, &walks)) return path_count_overflow();
    ids.push_back(g.id(d.node));
    dense.push_back(d.node);
  }
  const FieldRows vals(db, label_hash(st.hops.back().dest_collection), ids, fields, dense);
  std::vector<uint64_t> counts(fields.size(), 0);
  for (size_t i = 0; i < fields.size(); ++i) {
    counts[i] = count_distinct_values(ids.size(), [&](size_t r) { return vals.at(r, i); });
  }
  const int64_t now = match_now_seconds();
  Json row = Json::object();
  for (size_t i = 0, k = 0; i < st.returns.size(); ++i) {
    const auto& [item, alias] = st.returns[i];
    if (is_constant_item(item)) {
      row.set(alias, constant_item_value(item, now));
    } else {
      row.set(alias, Json(item.is(AggKind::CountStar) ? walks : counts[k++]));
    }
  }
  out.push_back(std::move(row));
  return out;
}

namespace {

// A fold of `times` rows that all hold the count k. False past 2^127.
bool add_weighted(NumberFold& fold, uint64_t k, uint64_t times) {
  fold.add(ExactNumber::of_u64(k));
  const uint64_t more = times - 1;
  __int128 part = 0;
  if (__builtin_mul_overflow(__int128(k), __int128(more), &part) ||
      __builtin_add_overflow(fold.int_sum, part, &fold.int_sum)) {
    return false;
  }
  fold.count += more;
  fold.sum += double(k) * double(more);
  return true;
}

}  // namespace

ShortcutRows with_count(const CoreDB& db, const MatchAggStmt& st, MatchBudget& budget) {
  const WithStage& stage = st.with_stages->front();
  const GroupBy& by = *st.group_by;
  // SUM, AVG, MIN or MAX of the carried count.
  bool folds = false;
  for (const auto& [item, alias] : st.returns) {
    folds = folds || is_math_aggregate(item);
  }
  const std::vector<size_t> pos(by.size(), 0);
  ValueClasses classes(db, by, pos, 1);

  // The carried nodes in order of their first walk, each with its walks.
  auto carried_counts = collect_final_dense_counts(db, resolve_match_start(db, st.start),
                                                   st.hops, budget);
  if (!carried_counts.ok()) return carried_counts.error();
  std::vector<uint32_t> nodes;
  nodes.reserve(carried_counts.value().size());
  for (const DenseDestCount& d : carried_counts.value()) nodes.push_back(d.node);

  // Groups in order of first appearance: carried node by carried node, each
  // one's destinations in order of their first walk.
  struct Group {
    uint32_t cls = 0;
    uint64_t count = 0;
    NumberFold fold;
  };
  std::vector<Group> groups;
  std::vector<uint32_t> group_of;  // by class
  bool overflow = false;
  auto walked = for_each_start_dest_counts(
      db, nodes, stage.hops, budget, [&](size_t i, uint32_t dense, uint64_t walks) {
        const uint32_t cls = classes.of(0, dense);
        if (cls >= group_of.size()) group_of.resize(size_t(cls) + 1, UINT32_MAX);
        if (group_of[cls] == UINT32_MAX) {
          group_of[cls] = uint32_t(groups.size());
          groups.push_back({cls, 0, {}});
        }
        Group& g = groups[group_of[cls]];
        overflow = overflow || __builtin_add_overflow(g.count, walks, &g.count);
        if (folds) overflow = overflow || !add_weighted(g.fold, carried_counts.value()[i].count, walks);
      });
  if (!walked.ok()) return walked.error();
  if (overflow) return path_count_overflow();

  const int64_t now = match_now_seconds();
  size_t n = groups.size();
  if (st.limit && *st.limit < n) n = size_t(*st.limit);
  std::vector<Json> out;
  out.reserve(n);
  for (size_t gi = 0; gi < n; ++gi) {
    const Group& g = groups[gi];
    Json row = Json::object();
    for (const auto& [item, alias] : st.returns) {
      if (item.is(AggKind::CountStar)) {
        row.set(alias, Json(g.count));
      } else if (is_constant_item(item)) {
        row.set(alias, constant_item_value(item, now));
      } else if (item.kind == Item::Kind::Field) {
        for (size_t i = 0; i < by.size(); ++i) {
          if (by[i].first == item.var && by[i].second == item.member()) {
            const Json* v = classes.value(i, g.cls);
            row.set(alias, v ? canonical_number(*v) : Json(nullptr));
            break;
          }
        }
      } else {
        row.set(alias, fold_result(item.agg, g.fold));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tolvane::query
