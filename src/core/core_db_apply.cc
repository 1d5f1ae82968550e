// CoreDB::apply, the one way to make a durable change, and the changes of
// the table and index statements. The kinds that write nodes, edges,
// vectors and records live beside their stores (core_db_upsert.cc,
// core_db_bulk.cc, core_db_remove.cc, core_db_edges.cc); each follows the
// same order: every check, then one log append, then the stores and maps
// item by item with the index events, the log cut back to the items applied
// when a store throws (and those items undone by apply, or by the group).
#include "core/core_db.h"
#include "core/write_group.h"
#include "util/overload.h"

namespace tolvane::inline core {

namespace {

// Whether a change counts as a write for automatic compaction: node and
// edge writes do; vectors and table or index statements do not.
bool counts_as_write(const Change& c) {
  return !std::holds_alternative<change::PutVector>(c) &&
         !std::holds_alternative<change::CreateTable>(c) &&
         !std::holds_alternative<change::DropTable>(c) &&
         !std::holds_alternative<change::AlterTable>(c) &&
         !std::holds_alternative<change::CreateIndex>(c) &&
         !std::holds_alternative<change::DropIndex>(c);
}

}  // namespace

Result<uint64_t> CoreDB::apply(std::span<Change> batch, WriteGroup* group) {
  uint64_t total = 0;
  bool counted = false;
  for (Change& c : batch) {
    // A change whose store fails part way takes back the entries of the
    // items it did not apply; outside a group (which undoes itself), the
    // items it did apply are undone here as a failed group is.
    const bool undo_here = wal && !batching;
    const uint64_t mark = undo_here ? wal->end() : 0;
    Result<uint64_t> n = uint64_t{0};
    try {
      n = std::visit([&](auto& kind) { return apply_one(kind); }, c);
    } catch (...) {
      if (undo_here && wal && wal->end() > mark) abandon_log_group(mark);
      throw;
    }
    if (!n.ok()) return n.error();
    total += *n;
    counted = counted || counts_as_write(c);
  }
  // A group checks at its end; the replay never.
  if (counted && !group && !replaying_wal) autocompact_after_write();
  return total;
}

template <typename C, typename F>
Result<uint64_t> CoreDB::log_entry_and(const C& change, F&& apply) {
  TV_TRY(check_log_writer());
  if (!wal) return apply();
  TV_TRY(check_owner());
  LogFrames frames;
  TV_TRY(encode_change(change, wal.get(), frames));
  return undo_log_if_throws([&]() -> Result<uint64_t> {
    log(frames.bytes, LogTexts::Single);
    return apply();
  });
}

Result<uint64_t> CoreDB::apply_one(change::CreateTable& c) {
  return log_entry_and(c, [&]() -> Result<uint64_t> {
    create_table_raw(std::move(c.schema));
    return uint64_t{1};
  });
}

Result<uint64_t> CoreDB::apply_one(change::DropTable& c) {
  return log_entry_and(c, [&]() -> Result<uint64_t> { return drop_table_raw(c.table); });
}

Result<uint64_t> CoreDB::apply_one(change::AlterTable& c) {
  TV_TRY(check_alter_table(c.table, *c.op));
  return log_entry_and(c, [&]() -> Result<uint64_t> { return alter_table_raw(c.table, *c.op); });
}

Result<uint64_t> CoreDB::apply_one(change::CreateIndex& c) {
  // The kind's check ran when the entry was logged; the replay declares
  // what was declared (the state the check reads may be built only after
  // the replay, by the declared rebuilds).
  if (!replaying_wal) TV_TRY(indexes_.check_declaration(*this, c.method, c.table, c.fields));
  return log_entry_and(c, [&]() -> Result<uint64_t> {
    apply_index(c.table, c.method, c.fields);
    return uint64_t{1};
  });
}

Result<uint64_t> CoreDB::apply_one(change::DropIndex& c) {
  return log_entry_and(c, [&]() -> Result<uint64_t> {
    (void)drop_index_raw(c.table, c.method, c.field);
    return uint64_t{1};
  });
}

}  // namespace tolvane::core
