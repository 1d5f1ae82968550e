#include "query/match_project.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "query/match_load.h"
#include "query/node_columns.h"

namespace tolvane::inline query {

namespace {

// Records at least this long keep their members: a node met on many paths
// is then scanned once.
constexpr uint32_t kMemoFrom = 512;

}  // namespace

bool only_node_members(std::span<const MatchReturnItem> items) {
  if (items.empty()) return false;
  for (const auto& [item, alias] : items) {
    if (item.kind != MatchAggKind::Field || item.field == "*") return false;
  }
  return true;
}

Result<std::vector<Json>> project_walk_rows(const CoreDB& db, const PathWalks& walks,
                                            std::span<const uint32_t> which,
                                            std::span<const MatchReturnItem> items,
                                            const MatchVarIndex& var_index, MatchBudget& budget) {
  std::vector<Json> out;
  if (which.empty()) return out;
  if (!budget.charge(which.size())) return budget.error();

  // Where each item reads: a start or hop position, or none (null).
  constexpr size_t kUnbound = kStartVarPos - 1;
  // A statement returns few items: its small tables stay off the heap.
  absl::InlinedVector<size_t, 4> pos(items.size(), kUnbound);
  for (size_t i = 0; i < items.size(); ++i) {
    auto it = var_index.find(items[i].first.var);
    if (it != var_index.end() && (it->second == kStartVarPos || it->second < walks.hops())) {
      pos[i] = it->second;
    }
  }
  // The items' fields, each once, and their columns when they answer.
  absl::InlinedVector<std::string, 4> fields;
  absl::InlinedVector<size_t, 4> field_of(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& f = items[i].first.field;
    auto it = std::find(fields.begin(), fields.end(), f);
    field_of[i] = size_t(it - fields.begin());
    if (it == fields.end()) fields.push_back(f);
  }
  const NodeColumns cols(db, std::span<const std::string>(fields.data(), fields.size()));
  absl::InlinedVector<Json, 4> values(items.size());
  absl::InlinedVector<const Json*, 4> got(fields.size());
  // The values of the items at `at` from the columns of the node of dense
  // number d; false when they leave the node to its record.
  auto read_columns = [&](uint32_t d, size_t at) {
    std::fill(got.begin(), got.end(), nullptr);
    const auto answer = cols.members(d, [&](size_t f, const Json& v) { got[f] = &v; });
    if (answer == NodeColumns::Answer::Record) return false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (pos[i] == at) values[i] = got[field_of[i]] ? *got[field_of[i]] : Json();
    }
    return true;
  };
  // Whether the items at `at` read only `_key`, which the node's slug then
  // answers without its record.
  auto only_key_at = [&](size_t at) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (pos[i] == at && items[i].first.field != "_key") return false;
    }
    return true;
  };
  std::string scratch;
  // Large records: (id, position) -> the values of the items read there.
  absl::flat_hash_map<std::pair<uint64_t, size_t>, std::vector<Json>> memo;
  // The values of the items at `at` of node id (dense number d) into
  // `values`: from the columns by dense number when they answer, else from
  // the node's record (its slug for a stored key it implies).
  auto read_node = [&](uint64_t id, uint32_t d, size_t at) {
    if (cols.ready() && read_columns(d, at)) return uint32_t(0);
    const NodeData* nd = db.node_data(id);
    if (nd && only_key_at(at)) {
      if (auto key = implied_stored_key(db, id, *nd)) {
        for (size_t i = 0; i < items.size(); ++i) {
          if (pos[i] == at) values[i] = Json(*key);
        }
        return uint32_t(0);
      }
    }
    std::optional<std::string_view> bytes;
    if (nd && nd->payload_len == 0) {
      bytes = std::string_view();
    } else if (nd) {
      bytes = db.payload_store().view(nd->payload_offset, nd->payload_len);
      if (!bytes) bytes = db.stored_text(id, scratch);
    }
    const bool object = bytes && stored_record_is_object(*bytes);
    for (size_t i = 0; i < items.size(); ++i) {
      if (pos[i] != at) continue;
      std::optional<Json> v;
      if (object) v = db.extract_stored_field(*bytes, items[i].first.field);
      values[i] = v ? std::move(*v) : Json();
    }
    return nd ? nd->payload_len : 0;
  };

  out.reserve(which.size());
  for (uint32_t w : which) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (pos[i] == kUnbound) values[i] = Json();
    }
    // Each position read once per row (items may share a node).
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t at = pos[i];
      if (at == kUnbound) continue;
      bool first = true;
      for (size_t j = 0; j < i; ++j) first = first && pos[j] != at;
      if (!first) continue;
      const uint64_t id = at == kStartVarPos ? walks.start(w) : walks.node(w, at);
      const uint32_t d = at == kStartVarPos ? walks.start_dense(w) : walks.node_dense(w, at);
      if (auto m = memo.find({id, at}); m != memo.end()) {
        for (size_t j = 0; j < items.size(); ++j) {
          if (pos[j] == at) values[j] = m->second[j];
        }
        continue;
      }
      if (read_node(id, d, at) >= kMemoFrom) {
        std::vector<Json>& kept = memo[{id, at}];
        kept.resize(items.size());
        for (size_t j = 0; j < items.size(); ++j) {
          if (pos[j] == at) kept[j] = values[j];
        }
      }
    }
    Json row = Json::object();
    for (size_t i = 0; i < items.size(); ++i) row.set(items[i].second, std::move(values[i]));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tolvane::query
