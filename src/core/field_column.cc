#include "core/field_column.h"

#include <algorithm>
#include <atomic>

#include "core/core_db.h"
#include "storage/payload.h"

namespace tolvane::inline core {

namespace {

// Notes kept before the log is dropped: an eighth of the nodes, at least this.
constexpr size_t kMinNotes = 1024;

}  // namespace

bool stored_record_is_object(std::string_view bytes) {
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u == kCompressedRecordTag || u == kBinaryRecordTag) return true;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

FieldColumns::FieldColumns() {
  static std::atomic<uint64_t> made{0};
  owner_ = ++made;
}

void FieldColumns::note(uint64_t id, uint32_t d, size_t nodes) {
  if (columns_.empty()) return;
  ++writes_;
  if (notes_.size() >= std::max(kMinNotes, nodes / 8)) {
    // Past the bound: every column is built again on its next use.
    base_ += notes_.size() + 1;
    notes_.clear();
    ++epoch_;
    return;
  }
  notes_.push_back({id, d});
}

void FieldColumns::read_into(const CoreDB& db, std::string_view field, FieldColumn& c,
                             uint64_t id, uint32_t d, std::string& scratch) const {
  if (d >= c.state.size()) {
    c.state.resize(d + 1, FieldColumn::kNone);
    c.value.resize(d + 1);
  }
  c.value[d] = Json();
  const NodeData* nd = db.node_data(id);
  if (!nd || nd->dense != d) {
    // Removed, or a later note gives the number's new holder.
    c.state[d] = FieldColumn::kNone;
    return;
  }
  std::optional<std::string_view> bytes =
      nd->payload_len == 0 ? std::optional<std::string_view>(std::string_view())
                           : db.stored_text(id, scratch);
  if (!bytes) {
    c.state[d] = FieldColumn::kRecord;  // unreadable now: the record decides each time
    return;
  }
  if (!stored_record_is_object(*bytes)) {
    c.state[d] = FieldColumn::kNoObject;
    return;
  }
  std::optional<Json> v = db.extract_stored_field(*bytes, field);
  if (!v) {
    c.state[d] = FieldColumn::kMissing;
  } else if (v->is_array() || v->is_object()) {
    c.state[d] = FieldColumn::kRecord;
  } else {
    c.state[d] = FieldColumn::kValue;
    c.value[d] = std::move(*v);
  }
}

void FieldColumns::build(const CoreDB& db, std::string_view field, FieldColumn& c) const {
  const uint32_t n = db.dense_limit();
  c.state.assign(n, FieldColumn::kNone);
  c.value.assign(n, Json());
  // A member's stored `_key` is most often the one its slug implies: the
  // keyed lookups know which members store another (their keys read once,
  // or given by the image), and only those records are read.
  const bool key = field == "_key";
  if (key) db.read_stored_keys({});
  // In payload order, so that the reads sweep the store forward.
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (payload offset, id)
  order.reserve(key ? 0 : db.nodes.size());
  for (const auto& [id, nd] : db.nodes) {
    if (key) {
      if (auto implied = implied_stored_key(db, id, nd); implied && nd.dense < n) {
        c.state[nd.dense] = FieldColumn::kValue;
        c.value[nd.dense] = Json(std::string(*implied));
        continue;
      }
    }
    order.emplace_back(nd.payload_offset, id);
  }
  std::sort(order.begin(), order.end());
  std::string scratch;
  for (const auto& [off, id] : order) {
    read_into(db, field, c, id, db.nodes.find(id)->second.dense, scratch);
  }
}

const FieldColumn& FieldColumns::get(const CoreDB& db, std::string_view field) {
  const uint64_t end = base_ + notes_.size();
  // absl's own view: its maps look a std::string key up by it without a copy.
  const absl::string_view name(field.data(), field.size());
  auto it = columns_.find(name);
  FieldColumn* c = it == columns_.end() ? nullptr : it->second.get();
  if (!c || c->epoch != epoch_) {
    if (!c) {
      c = columns_.emplace(std::string(field), std::make_unique<FieldColumn>()).first->second.get();
    }
    build(db, field, *c);
    c->epoch = epoch_;
    c->seen = end;
  } else if (c->seen < end) {
    std::string scratch;
    for (uint64_t i = c->seen - base_; i < notes_.size(); ++i) {
      read_into(db, field, *c, notes_[i].id, notes_[i].dense, scratch);
    }
    c->seen = end;
  }
  // Drop what every current column has read; past the bound, drop the log
  // (stale columns are built again when next used).
  uint64_t low = end;
  for (const auto& [f, col] : columns_) {
    if (col->epoch == epoch_) low = std::min(low, col->seen);
  }
  if (low > base_) {
    notes_.erase(notes_.begin(), notes_.begin() + (low - base_));
    base_ = low;
  }
  return *c;
}

const FieldColumn* FieldColumns::get_if_worth(const CoreDB& db, std::string_view field,
                                              uint64_t rows, size_t nodes) {
  const absl::string_view name(field.data(), field.size());
  auto it = columns_.find(name);
  if (it == columns_.end() || it->second->epoch != epoch_) {
    auto asked = asked_.find(name);
    if (asked == asked_.end()) asked = asked_.emplace(std::string(field), 0).first;
    asked->second += rows;
    if (asked->second < nodes) return nullptr;
    asked_.erase(asked);
  }
  return &get(db, field);
}

}  // namespace tolvane::core
