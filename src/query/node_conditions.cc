/*
 * Tests the literal conditions on one pattern variable against a node in one of two ways. holds_at
 * reads per-field columns by dense number and falls back to the whole record when a column leaves
 * the value to it. holds reads the record and keeps the verdicts of long records in memo_. test
 * extracts each condition's member and compares it. The constructor works out each literal's
 * integer value once, so integer column values skip the general compare. pattern_conditions groups
 * the conditions by the position they test.
 */
#include "query/node_conditions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "query/match_filters.h"
#include "query/match_load.h"
#include "scalar/compare.h"

namespace tolvane::inline query {

namespace {

// Records at least this long keep their verdict: scanning them again costs
// more than a lookup.
constexpr uint32_t kMemoFrom = 512;

// The value of an integer that fits an int64_t.
std::optional<int64_t> small_integer(const Json& v) {
  if (v.is_i64()) return v.as_i64();
  // A u64 above INT64_MAX has no int64_t form, so it goes to the general compare.
  if (v.is_u64() && v.as_u64() <= uint64_t(INT64_MAX)) return int64_t(v.as_u64());
  return std::nullopt;
}

// The integer a literal equals exactly, when one fits an int64_t (a float
// literal such as 50.0 included: numbers compare by value).
std::optional<int64_t> integral_literal(const Json& v) {
  if (!v.is_double()) return small_integer(v);
  const double d = v.as_double_raw();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The range check also rejects NaN, since every comparison with NaN is false. 50.0 gives 50,
  // while 50.5 and 2^63 give nullopt. 2^63 is the first double past INT64_MAX, so the cast below
  // stays in range.
  if (!(d >= -kLimit && d < kLimit) || d != std::trunc(d)) return std::nullopt;
  return int64_t(d);
}

// compare(c.mode, c.op, &v, c's literal) where `whole` is integral_literal
// of that literal: an integer compared with an integral literal in line (most
// column tests; two integers compare by value in every mode but Score,
// which graph patterns do not use).
bool value_holds(const Cond& c, const Json& v, std::optional<int64_t> whole) {
  // Only an integral literal paired with a small integer value takes the in-line switch. Any other
  // pair goes to compare, for example a string value, or any value against a literal of 50.5.
  const std::optional<int64_t> l = whole ? small_integer(v) : std::nullopt;
  if (!l) return compare(c.mode, c.op, &v, c.literal());
  const CmpOp op = c.op;
  const int64_t a = *l, b = *whole;
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Neq: return a != b;
    case CmpOp::Lt: return a < b;
    case CmpOp::Gt: return a > b;
    case CmpOp::Lte: return a <= b;
    case CmpOp::Gte: return a >= b;
    case CmpOp::ILike: return false;
  }
  return false;
}

}  // namespace

NodeConditions::NodeConditions(const CoreDB& db, std::vector<const Cond*> conds)
    : db_(db), conds_(std::move(conds)) {
  whole_.reserve(conds_.size());
  // whole_ runs parallel to conds_, so holds_at pairs entry i of each.
  for (const Cond* c : conds_) whole_.push_back(integral_literal(c->literal()));
}

bool NodeConditions::by_columns() {
  if (conds_.empty()) return false;
  // Columns are looked up only on the first call, and later calls reuse them.
  if (columns_.empty()) {
    columns_.reserve(conds_.size());
    for (const Cond* c : conds_) columns_.push_back(&db_.field_column(c->member()));
  }
  return true;
}

bool NodeConditions::holds_at(uint32_t d, uint64_t id) {
  // With no conditions, columns_ stays empty, the loop does nothing and the node passes.
  if (columns_.empty()) by_columns();
  for (size_t i = 0; i < conds_.size(); ++i) {
    const FieldColumn& col = *columns_[i];
    // Conditions are checked in order, and the first one that fails ends the test.
    switch (col.at(d)) {
      case FieldColumn::kNoObject:
        // This entry fails the node whatever the conditions are.
        return false;
      case FieldColumn::kMissing:
        // A missing member compares as a null pointer, the same way test treats a member that
        // extraction does not find.
        if (!compare(conds_[i]->mode, conds_[i]->op, nullptr, conds_[i]->literal())) {
          return false;
        }
        break;
      case FieldColumn::kValue:
        if (!value_holds(*conds_[i], col.value[d], whole_[i])) {
          return false;
        }
        break;
      case FieldColumn::kNone:
      case FieldColumn::kRecord: {
        // The whole node is retested from its record, including conditions already passed above,
        // and that verdict is final. It goes through test directly, so it bypasses memo_.
        const NodeData* nd = db_.node_data(id);
        return nd && test(id, *nd, shown(*nd));
      }
    }
  }
  return true;
}

std::optional<std::string_view> NodeConditions::shown(const NodeData& nd) const {
  // An empty payload is shown as an empty view rather than as none, so test does not try to fetch
  // it.
  if (nd.payload_len == 0) return std::string_view();
  return db_.payload_store().view(nd.payload_offset, nd.payload_len);
}

bool NodeConditions::holds(uint64_t id, const NodeData& nd,
                           std::optional<std::string_view> bytes) {
  // For example, a 100-byte record is rescanned on every call, while a 600-byte one is scanned
  // once per id.
  if (nd.payload_len < kMemoFrom) return test(id, nd, bytes);
  if (auto it = memo_.find(id); it != memo_.end()) return it->second;
  const bool ok = test(id, nd, bytes);
  memo_.emplace(id, ok);
  return ok;
}

bool NodeConditions::test(uint64_t id, const NodeData& nd,
                          std::optional<std::string_view> bytes) {
  // No view with a nonempty payload means the bytes are not in memory. stored_text fetches them
  // using scratch_.
  if (!bytes && nd.payload_len != 0) bytes = db_.stored_text(id, scratch_);
  if (!bytes || !stored_record_is_object(*bytes)) return false;
  for (const Cond* c : conds_) {
    const std::optional<Json> member = db_.extract_stored_field(*bytes, c->member());
    if (!compare(c->mode, c->op, member ? &*member : nullptr, c->literal())) {
      return false;
    }
  }
  return true;
}

PatternConditions pattern_conditions(const CoreDB& db, std::span<const HopSpec> hops,
                                     const std::optional<std::string>& start_var,
                                     std::span<const Cond> conds) {
  // With no conditions, the var index is never built.
  if (conds.empty()) return {};
  return pattern_conditions(db, hops, match_var_index(hops, start_var), conds);
}

PatternConditions pattern_conditions(const CoreDB& db, std::span<const HopSpec> hops,
                                     const MatchVarIndex& var_index,
                                     std::span<const Cond> conds) {
  PatternConditions out;
  if (conds.empty()) return out;
  // Conditions by tested position (0: start, i + 1: hop i).
  std::vector<std::vector<const Cond*>> by_pos(hops.size() + 1);
  bool any = false;
  for (const Cond& c : conds) {
    // Conditions on a column, or on a name the index lacks, stay out of every position.
    if (c.on_column()) continue;
    auto it = var_index.find(c.var());
    if (it == var_index.end()) continue;
    // For example, a condition on the variable of hop 2 lands in by_pos[3].
    by_pos[it->second == kStartVarPos ? 0 : it->second + 1].push_back(&c);
    any = true;
  }
  // When nothing applies, at stays empty instead of holding only nulls.
  if (!any) return out;
  // Reserving the full count first means emplace_back never reallocates, so the pointers stored in
  // at stay valid.
  out.owned.reserve(by_pos.size());
  out.at.assign(by_pos.size(), nullptr);
  for (size_t p = 0; p < by_pos.size(); ++p) {
    if (by_pos[p].empty()) continue;
    out.at[p] = &out.owned.emplace_back(db, std::move(by_pos[p]));
  }
  return out;
}

}  // namespace tolvane::query
