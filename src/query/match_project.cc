#include "query/match_project.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "query/match_load.h"
#include "query/match_return.h"
#include "query/node_columns.h"
#include "query/row_key_set.h"

namespace tolvane::inline query {

namespace {

// Records at least this long keep their members: a node met on many paths
// is then scanned once.
constexpr uint32_t kMemoFrom = 512;

}  // namespace

bool only_node_members(std::span<const MatchReturnItem> items) {
  if (items.empty()) return false;
  for (const auto& [item, alias] : items) {
    if (item.kind != Item::Kind::Field || item.member() == "*") return false;
  }
  return true;
}

RowTextWriter::RowTextWriter(std::span<const MatchReturnItem> items) : names_(items.size()) {
  for (size_t i = 0; i < items.size(); ++i) {
    bool last = true;
    for (size_t j = i + 1; j < items.size() && last; ++j) {
      last = items[j].second != items[i].second;
    }
    if (last) order_.push_back(i);
  }
  std::sort(order_.begin(), order_.end(),
            [&](size_t a, size_t b) { return items[a].second < items[b].second; });
  // Each member's opening brace or comma, quoted name and colon, written
  // once.
  for (size_t k = 0; k < order_.size(); ++k) {
    std::string& name = names_[order_[k]];
    name.push_back(k == 0 ? '{' : ',');
    json_escape_to(name, items[order_[k]].second);
    name.push_back(':');
  }
}

namespace {

// Whether s is written between quotes as it stands (no byte to escape).
bool plain_string(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c != '"' && c != '\\';
  });
}

// Appends the dump of v; a string that needs no escape is copied between
// its quotes as it stands.
void dump_value_to(const Json& v, std::string& text) {
  if (v.is_string() && plain_string(v.str())) {
    text.push_back('"');
    text += v.str();
    text.push_back('"');
    return;
  }
  v.dump_to(text);
}

}  // namespace

void RowTextWriter::write_members(std::span<const Json* const> values, std::string& text,
                                  size_t& hint) const {
  if (text.capacity() - text.size() < hint) text.reserve(text.size() + hint);
  const size_t from = text.size();
  if (order_.empty()) text.push_back('{');
  for (const size_t i : order_) {
    text += names_[i];
    dump_value_to(*values[i], text);
  }
  text.push_back('}');
  hint = text.size() - from;
}

MemberRowPlan::MemberRowPlan(std::span<const MatchReturnItem> items,
                             const MatchVarIndex& var_index, size_t hops)
    : pos(items.size(), kUnbound), field_of(items.size()), writer(items) {
  for (size_t i = 0; i < items.size(); ++i) {
    auto it = var_index.find(items[i].first.var);
    if (it != var_index.end() && (it->second == kStartVarPos || it->second < hops)) {
      pos[i] = it->second;
    }
    const std::string& f = items[i].first.member();
    auto at = std::find(fields.begin(), fields.end(), f);
    field_of[i] = size_t(at - fields.begin());
    if (at == fields.end()) fields.push_back(f);
    if (pos[i] != kUnbound && std::find(read_at.begin(), read_at.end(), pos[i]) == read_at.end()) {
      read_at.push_back(pos[i]);
    }
  }
}

std::span<const FieldColumn* const> MemberRowPlan::columns(const CoreDB& db) const {
  const FieldColumnsStamp now = db.field_columns_stamp();
  if (columns_.size() != fields.size() || columns_stamp_ != now) {
    columns_.clear();
    for (const std::string& f : fields) columns_.push_back(&db.field_column(f));
    // A column built just now notes nothing: the stamp read after the
    // lookups is the one they stand for.
    columns_stamp_ = db.field_columns_stamp();
  }
  return columns_;
}

namespace {

// A node of a row: its id and dense number.
using RowNode = WalkNode;

// The values of n_rows rows, in item order, read as plan says,
// through emit(values) with values[i] pointing at item i's value (valid
// during the call only); node_at(row, position) gives the node a row binds
// at a start or hop position.
template <class NodeAt, class Emit>
Status for_each_projected_row(const CoreDB& db, size_t n_rows, NodeAt&& node_at,
                              std::span<const MatchReturnItem> items, const MemberRowPlan& plan,
                              MatchBudget& budget, Emit&& emit) {
  if (n_rows == 0) return {};
  if (!budget.charge(n_rows)) return budget.error();

  // Where each item reads: a start or hop position, or none (null).
  constexpr size_t kUnbound = MemberRowPlan::kUnbound;
  const auto& pos = plan.pos;
  const auto& fields = plan.fields;
  const auto& field_of = plan.field_of;
  // Rows far fewer than the nodes that read only `_key` take it from each
  // node's slug (read_node) until the column is worth its pass over every
  // node: until such reads have added up to the nodes.
  const bool keys_by_slug =
      n_rows * 64 < db.node_count() &&
      std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f == "_key"; }) &&
      !db.field_column_if_worth("_key", n_rows);
  const NodeColumns cols(keys_by_slug ? std::span<const FieldColumn* const>() : plan.columns(db));
  static const Json kNull;
  // values[i]: item i's value, in a column, a memo entry or owned[i].
  absl::InlinedVector<const Json*, 4> values(items.size(), &kNull);
  absl::InlinedVector<Json, 4> owned(items.size());
  absl::InlinedVector<const Json*, 4> got(fields.size());
  // The values of the items at `at` from the columns of the node of dense
  // number d; false when they leave the node to its record.
  auto read_columns = [&](uint32_t d, size_t at) {
    std::fill(got.begin(), got.end(), nullptr);
    const auto answer = cols.members(d, [&](size_t f, const Json& v) { got[f] = &v; });
    if (answer == NodeColumns::Answer::Record) return false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (pos[i] == at) values[i] = got[field_of[i]] ? got[field_of[i]] : &kNull;
    }
    return true;
  };
  // Whether the items at `at` read only `_key`, which the node's slug then
  // answers without its record.
  auto only_key_at = [&](size_t at) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (pos[i] == at && items[i].first.member() != "_key") return false;
    }
    return true;
  };
  std::string scratch;
  // Large records: (id, position) -> the values of the items read there.
  absl::flat_hash_map<std::pair<uint64_t, size_t>, std::vector<Json>> memo;
  auto own = [&](size_t i, Json v) {
    owned[i] = std::move(v);
    values[i] = &owned[i];
  };
  // The values of the items at `at` of node id (dense number d) into
  // `values`: from the columns by dense number when they answer, else from
  // the node's record (its slug for a stored key it implies).
  auto read_node = [&](uint64_t id, uint32_t d, size_t at) {
    if (cols.ready() && read_columns(d, at)) return uint32_t(0);
    const NodeData* nd = db.node_data(id);
    if (nd && only_key_at(at)) {
      if (auto key = implied_stored_key(db, id, *nd)) {
        for (size_t i = 0; i < items.size(); ++i) {
          if (pos[i] == at) own(i, Json(*key));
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
      if (object) v = db.extract_stored_field(*bytes, items[i].first.member());
      if (v) {
        own(i, std::move(*v));
      } else {
        values[i] = &kNull;
      }
    }
    return nd ? nd->payload_len : 0;
  };

  const auto& read_at = plan.read_at;
  // The column entries of the rows a few on are asked for while this one is
  // written: the nodes of a walk lie all over the columns.
  constexpr size_t kRowsAhead = 8;
  auto prefetch_row = [&](size_t r) {
    if (!cols.ready()) return;
    for (size_t at : read_at) cols.prefetch(node_at(r, at).dense);
  };
  for (size_t r = 0; r < std::min(kRowsAhead, n_rows); ++r) prefetch_row(r);

  // The values of row r into `values`.
  auto row_values = [&](size_t r) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (pos[i] == kUnbound) values[i] = &kNull;
    }
    for (const size_t at : read_at) {
      const RowNode node = node_at(r, at);
      const uint64_t id = node.id;
      const uint32_t d = node.dense;
      if (!memo.empty()) {
        if (auto m = memo.find({id, at}); m != memo.end()) {
          for (size_t j = 0; j < items.size(); ++j) {
            if (pos[j] == at) values[j] = &m->second[j];
          }
          continue;
        }
      }
      if (read_node(id, d, at) >= kMemoFrom) {
        std::vector<Json>& kept = memo[{id, at}];
        kept.resize(items.size());
        for (size_t j = 0; j < items.size(); ++j) {
          if (pos[j] == at) kept[j] = *values[j];
        }
      }
    }
  };
  const std::span<const Json* const> row(values.data(), values.size());

  // One item of one node from its column: the column's entry is the value
  // wherever it answers (a node it leaves to its record never enters the
  // memo), the other rows as below.
  if (items.size() == 1 && read_at.size() == 1 && pos[0] == read_at[0] && cols.ready()) {
    const FieldColumn& c = cols.column(0);
    const size_t at = read_at[0];
    for (size_t r = 0; r < n_rows; ++r) {
      if (r + kRowsAhead < n_rows) prefetch_row(r + kRowsAhead);
      const uint32_t d = node_at(r, at).dense;
      switch (c.at(d)) {
        case FieldColumn::kValue: values[0] = &c.value[d]; break;
        case FieldColumn::kMissing:
        case FieldColumn::kNoObject: values[0] = &kNull; break;
        case FieldColumn::kNone:
        case FieldColumn::kRecord: row_values(r); break;
      }
      emit(row);
    }
    return {};
  }
  for (size_t r = 0; r < n_rows; ++r) {
    if (r + kRowsAhead < n_rows) prefetch_row(r + kRowsAhead);
    row_values(r);
    emit(row);
  }
  return {};
}

// The node of row r (walk which[r]) at a start or hop position.
auto walk_node(const PathWalks& walks, std::span<const uint32_t> which) {
  return [&walks, which](size_t r, size_t at) {
    const uint32_t w = which[r];
    return at == kStartVarPos ? RowNode{walks.start(w), walks.start_dense(w)}
                              : RowNode{walks.node(w, at), walks.node_dense(w, at)};
  };
}

// The texts of the n_rows rows for_each_projected_row reads, in one buffer
// sized from the first row (up to kReservedText bytes: a long first row
// does not stand for the others); when `distinct`, each text that repeats
// an earlier one is taken off again as soon as it is written.
constexpr size_t kReservedText = size_t(1) << 16;
template <class NodeAt>
Result<TextRows> written_texts(const CoreDB& db, size_t n_rows, NodeAt&& node_at,
                               std::span<const MatchReturnItem> items, const MemberRowPlan& plan,
                               MatchBudget& budget, bool distinct) {
  TextRows out;
  out.ends.reserve(n_rows);
  std::optional<RowKeySet> seen;
  if (distinct) seen.emplace(n_rows);
  std::string& text = seen ? seen->text() : out.text;
  size_t hint = 0;
  auto done = for_each_projected_row(db, n_rows, node_at, items, plan, budget,
                                     [&](std::span<const Json* const> values) {
                                       const size_t from = text.size();
                                       plan.writer.write(values, text, hint);
                                       if (from == 0) {
                                         text.reserve(std::min(hint * n_rows, kReservedText));
                                       }
                                       if (!seen || seen->insert_tail(from)) {
                                         out.ends.push_back(text.size());
                                       }
                                     });
  if (!done.ok()) return done.error();
  if (seen) out.text = std::move(text);
  return out;
}

}  // namespace

std::string count_row_text(std::span<const MatchReturnItem> items, uint64_t count, int64_t now) {
  if (items.size() == 1 && items[0].first.is(AggKind::CountStar)) {
    // The one member, written without the writer's ordering.
    std::string text = "{";
    json_escape_to(text, items[0].second);
    text.push_back(':');
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
    text.push_back('}');
    return text;
  }
  absl::InlinedVector<Json, 4> row;
  for (const auto& [item, alias] : items) {
    row.push_back(item.is(AggKind::CountStar) ? Json(count) : constant_item_value(item, now));
  }
  absl::InlinedVector<const Json*, 4> values;
  for (const Json& v : row) values.push_back(&v);
  std::string text;
  size_t hint = 0;
  RowTextWriter(items).write(values, text, hint);
  return text;
}

Result<std::vector<Json>> project_walk_rows(const CoreDB& db, const PathWalks& walks,
                                            std::span<const uint32_t> which,
                                            std::span<const MatchReturnItem> items,
                                            const MemberRowPlan& plan, MatchBudget& budget) {
  std::vector<Json> out;
  out.reserve(which.size());
  auto done = for_each_projected_row(
      db, which.size(), walk_node(walks, which), items, plan, budget,
      [&](std::span<const Json* const> values) {
        Json row = Json::object();
        for (size_t i = 0; i < items.size(); ++i) row.set(items[i].second, *values[i]);
        out.push_back(std::move(row));
      });
  if (!done.ok()) return done.error();
  return out;
}

Result<TextRows> project_walk_texts(const CoreDB& db, const PathWalks& walks,
                                    std::span<const uint32_t> which,
                                    std::span<const MatchReturnItem> items,
                                    const MemberRowPlan& plan, MatchBudget& budget,
                                    bool distinct) {
  return written_texts(db, which.size(), walk_node(walks, which), items, plan, budget, distinct);
}

Result<TextRows> one_hop_texts(const CoreDB& db, std::span<const uint64_t> starts,
                               const HopSpec& hop, const OneHopWalk& how,
                               std::span<const MatchReturnItem> items, const MemberRowPlan& plan,
                               MatchBudget& budget, bool distinct) {
  absl::InlinedVector<std::pair<RowNode, RowNode>, 16> walks;  // (start, end)
  auto walked = walk_one_hop(db, starts, hop, how, budget,
                             [&](WalkNode start, WalkNode end) { walks.emplace_back(start, end); });
  if (!walked.ok()) return walked.error();
  return written_texts(
      db, walks.size(),
      [&](size_t r, size_t at) { return at == kStartVarPos ? walks[r].first : walks[r].second; },
      items, plan, budget, distinct);
}

}  // namespace tolvane::query
