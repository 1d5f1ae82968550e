#include "query/node_conditions.h"

#include <algorithm>
#include <utility>

#include "query/match_filters.h"
#include "query/match_load.h"
#include "scalar/compare.h"

namespace tolvane::inline query {

namespace {

// Records at least this long keep their verdict: scanning them again costs
// more than a lookup.
constexpr uint32_t kMemoFrom = 512;

}  // namespace

NodeConditions::NodeConditions(const CoreDB& db, std::vector<const DestWhere*> conds)
    : db_(db), conds_(std::move(conds)) {}

bool NodeConditions::by_columns(uint64_t upcoming) {
  if (!columns_.empty()) return true;
  if (conds_.empty()) return false;
  const uint64_t reads = record_tests_ > reported_ ? record_tests_ - reported_ + upcoming : upcoming;
  reported_ = record_tests_ + upcoming;
  std::vector<const FieldColumn*> cols;
  for (const DestWhere* c : conds_) {
    // Every field hears of the reads, so that all reach their columns together.
    cols.push_back(db_.field_column(c->field, std::max<uint64_t>(reads, 1)));
  }
  if (std::find(cols.begin(), cols.end(), nullptr) != cols.end()) return false;
  columns_ = std::move(cols);
  return true;
}

bool NodeConditions::holds_at(uint32_t d, uint64_t id) {
  if (columns_.empty()) {
    const NodeData* nd = db_.node_data(id);
    return nd && holds(id, *nd);
  }
  static const Json kNull;
  for (size_t i = 0; i < conds_.size(); ++i) {
    const FieldColumn& col = *columns_[i];
    switch (col.at(d)) {
      case FieldColumn::kNoObject:
        return false;
      case FieldColumn::kMissing:
        if (!cmp_apply(conds_[i]->op, kNull, conds_[i]->value.literal)) return false;
        break;
      case FieldColumn::kValue:
        if (!cmp_apply(conds_[i]->op, col.value[d], conds_[i]->value.literal)) return false;
        break;
      case FieldColumn::kNone:
      case FieldColumn::kRecord: {
        const NodeData* nd = db_.node_data(id);
        return nd && test(id, *nd, shown(*nd));
      }
    }
  }
  return true;
}

void NodeConditions::holds_each(std::span<const uint64_t> ids,
                                std::span<const NodeData* const> nds,
                                std::vector<uint8_t>& pass) {
  const size_t n = ids.size();
  std::vector<std::pair<uint64_t, uint32_t>> order(n);  // (payload offset, node)
  for (size_t i = 0; i < n; ++i) order[i] = {nds[i]->payload_offset, uint32_t(i)};
  std::sort(order.begin(), order.end());
  std::vector<std::optional<std::string_view>> bytes(n);
  for (size_t k = 0; k < n; ++k) {
    bytes[k] = shown(*nds[order[k].second]);
    if (!bytes[k]) continue;
    for (size_t at = 0; at < bytes[k]->size() && at < 256; at += 64) {
      __builtin_prefetch(bytes[k]->data() + at);
    }
  }
  pass.assign(n, 0);
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = order[k].second;
    pass[i] = holds(ids[i], *nds[i], bytes[k]);
  }
}

std::optional<std::string_view> NodeConditions::shown(const NodeData& nd) const {
  if (nd.payload_len == 0) return std::string_view();
  return db_.payload_store().view(nd.payload_offset, nd.payload_len);
}

bool NodeConditions::holds(uint64_t id, const NodeData& nd,
                           std::optional<std::string_view> bytes) {
  if (nd.payload_len < kMemoFrom) return test(id, nd, bytes);
  if (auto it = memo_.find(id); it != memo_.end()) return it->second;
  const bool ok = test(id, nd, bytes);
  memo_.emplace(id, ok);
  return ok;
}

bool NodeConditions::test(uint64_t id, const NodeData& nd,
                          std::optional<std::string_view> bytes) {
  ++record_tests_;
  if (!bytes && nd.payload_len != 0) bytes = db_.stored_text(id, scratch_);
  if (!bytes || !stored_record_is_object(*bytes)) return false;
  static const Json kNull;
  for (const DestWhere* c : conds_) {
    const std::optional<Json> member = db_.extract_stored_field(*bytes, c->field);
    if (!cmp_apply(c->op, member ? *member : kNull, c->value.literal)) return false;
  }
  return true;
}

PatternConditions pattern_conditions(const CoreDB& db, std::span<const HopSpec> hops,
                                     const std::optional<std::string>& start_var,
                                     std::span<const DestWhere> conds) {
  if (conds.empty()) return {};
  return pattern_conditions(db, hops, match_var_index(hops, start_var), conds);
}

PatternConditions pattern_conditions(const CoreDB& db, std::span<const HopSpec> hops,
                                     const MatchVarIndex& var_index,
                                     std::span<const DestWhere> conds) {
  PatternConditions out;
  if (conds.empty()) return out;
  // Conditions by tested position (0: start, i + 1: hop i).
  std::vector<std::vector<const DestWhere*>> by_pos(hops.size() + 1);
  bool any = false;
  for (const DestWhere& c : conds) {
    if (c.value.kind != WhereValue::Kind::Literal) continue;
    auto it = var_index.find(c.var);
    if (it == var_index.end()) continue;
    by_pos[it->second == kStartVarPos ? 0 : it->second + 1].push_back(&c);
    any = true;
  }
  if (!any) return out;
  out.owned.reserve(by_pos.size());
  out.at.assign(by_pos.size(), nullptr);
  for (size_t p = 0; p < by_pos.size(); ++p) {
    if (by_pos[p].empty()) continue;
    out.at[p] = &out.owned.emplace_back(db, std::move(by_pos[p]));
  }
  return out;
}

}  // namespace tolvane::query
