// Statement execution: the dispatch over compiled mutations, the transaction
// buffer (BEGIN, COMMIT, ROLLBACK) run as one write group, and the table DDL
// as changes of the core.
#include "exec/execute.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/write_group.h"
#include "exec/delete.h"
#include "exec/edges.h"
#include "exec/index_statements.h"
#include "exec/insert.h"
#include "exec/update.h"
#include "files/database_files.h"
#include "sql/mutation_parse.h"
#include "sql/statement_cache.h"
#include "sql/sql_error.h"
#include "util/overload.h"
#include "util/seahash.h"

namespace tolvane::inline exec {

namespace {

using sql::CompiledMutation;
using sql::SqlError;

// The statements buffered between BEGIN and COMMIT, in order, in chunks: a
// long transaction grows without moving the statements it holds. A
// single-row INSERT that its kept form plans is held as planned: its form
// and its values (in its chunk's list of values), compiled only when COMMIT
// runs it; any other statement as compiled. The buffer holds a reference to
// every form its items name. The slugs of planned rows are made once, when
// COMMIT counts the rows it adds (new_rows), and kept beside their values
// for the write that prints them.
struct MutationBuffer final : TxnBuffer {
  static constexpr size_t kChunk = 256;
  struct Item {
    const sql::InsertForm* form = nullptr;  // planned: `count` values from `at` on
    uint32_t at = 0;
    uint32_t count = 0;
    std::unique_ptr<CompiledMutation> compiled;  // when not planned
    // A planned row's slug, once made: slug_size bytes of the chunk's slugs
    // from slug_at on.
    uint32_t slug_at = 0;
    uint32_t slug_size = 0;
  };
  struct Chunk {
    std::vector<Item> items;
    std::vector<Json> values;  // of the planned items
    std::string slugs;         // of the planned items, once made
  };
  std::vector<Chunk> chunks;
  std::vector<std::shared_ptr<const sql::InsertForm>> forms;
  size_t count = 0;

  Item& next() {
    if (chunks.empty() || chunks.back().items.size() == kChunk) {
      chunks.emplace_back().items.reserve(kChunk);
    }
    ++count;
    return chunks.back().items.emplace_back();
  }
  void push(CompiledMutation m) { next().compiled = std::make_unique<CompiledMutation>(std::move(m)); }
  // A planned INSERT: the form (the cache's) and its values, taken from
  // params; false (nothing held) for more values than an item can place.
  bool push(const std::shared_ptr<const sql::InsertForm>& form, std::vector<Json>& params) {
    if (params.size() > UINT32_MAX / kChunk) return false;
    if (forms.empty() || forms.back() != form) forms.push_back(form);
    Item& item = next();
    std::vector<Json>& values = chunks.back().values;
    // The first planned item of a chunk gives it room for as many more like it.
    if (values.empty()) values.reserve(kChunk * params.size());
    item.form = form.get();
    item.at = uint32_t(values.size());
    item.count = uint32_t(params.size());
    for (Json& v : params) values.push_back(std::move(v));
    return true;
  }
  // A planned item's statement: its form and its values where they lie.
  static sql::PlannedInsert planned(Chunk& chunk, const Item& item) {
    return sql::PlannedInsert(*item.form,
                              std::span<Json>(chunk.values.data() + item.at, item.count));
  }
  // A planned item's slug as made by new_rows.
  static std::string_view slug(const Chunk& chunk, const Item& item) {
    return std::string_view(chunk.slugs).substr(item.slug_at, item.slug_size);
  }
};

// The table of an item that joins a run of single-row INSERTs (one without
// vectors), null for any other.
const std::string* insert_run_table(const MutationBuffer::Item& item) {
  if (!item.compiled) return &sql::PlannedInsert(*item.form, {}).table();
  if (!joins_insert_run(*item.compiled)) return nullptr;
  return &item.compiled->as<CompiledMutation::InsertRow>().table;
}

bool same_table(const std::string* table, const std::string& name) {
  return table && *table == name;
}

// The row of an item that joins a run, taken from it.
sql::CompiledRow take_run_row(MutationBuffer::Chunk& chunk, MutationBuffer::Item& item) {
  if (!item.compiled) return MutationBuffer::planned(chunk, item).take_row();
  return std::move(item.compiled->as<CompiledMutation::InsertRow>().row);
}

// Whether an item is planned and its row prints (sql::PrintedRows).
bool planned_prints(MutationBuffer::Chunk& chunk, const MutationBuffer::Item& item) {
  return !item.compiled && MutationBuffer::planned(chunk, item).prints();
}

// A planned item as the statement it stands for.
CompiledMutation take_statement(MutationBuffer::Chunk& chunk, MutationBuffer::Item& item) {
  if (item.compiled) return std::move(*item.compiled);
  sql::PlannedInsert planned = MutationBuffer::planned(chunk, item);
  std::string table = planned.table();
  return CompiledMutation{CompiledMutation::InsertRow{std::move(table), planned.take_row()}};
}

Error txn_error(std::string text) { return SqlError::transaction_error(std::move(text)).to_error(); }
Error invalid_value(std::string text) { return SqlError::invalid_value(std::move(text)).to_error(); }

Result<uint64_t> begin(CoreDB& db) {
  if (db.transaction()) {
    return txn_error("BEGIN inside an active transaction (nested BEGIN not supported)");
  }
  db.transaction() = std::make_unique<MutationBuffer>();
  return uint64_t{0};
}

Result<uint64_t> rollback(CoreDB& db) {
  if (!std::exchange(db.transaction(), nullptr)) {
    return txn_error("ROLLBACK without an active transaction");
  }
  return uint64_t{0};
}

// From this many statements on, a COMMIT's log frames and records reach
// the files in a few large writes at its end rather than one write each.
constexpr size_t kHeldCommitStatements = 64;
// The longest run of single-row INSERTs written as one bulk write: short
// enough that the rows a run compiles are still in cache when it writes
// them.
constexpr size_t kRunRows = 512;

// The rows a table gains at most from the buffered single-row INSERTs.
struct TableRows {
  const std::string* table;
  size_t rows = 0;
};

// At most the nodes the buffered single-row INSERTs add: the rows whose
// slug no node holds yet (a slug written twice counts twice); `per_table`
// gets them by table, runs of one table merged. Each planned row's slug is
// kept in its chunk.
size_t new_rows(const CoreDB& db, MutationBuffer& buffer,
                std::vector<TableRows>& per_table) {
  constexpr size_t kAhead = 8;  // lookups started ahead of the one read
  std::vector<uint64_t> ids;
  std::vector<const std::string*> tables;  // parallel to ids
  ids.reserve(buffer.count);
  tables.reserve(buffer.count);
  auto count = [&](const std::string* table) {
    if (per_table.empty() || *per_table.back().table != *table) per_table.push_back({table});
    ++per_table.back().rows;
  };
  size_t unknown = 0;  // rows whose slug the compile has yet to make
  for (MutationBuffer::Chunk& chunk : buffer.chunks) {
    for (MutationBuffer::Item& item : chunk.items) {
      const std::string* table = nullptr;
      std::string_view slug;
      if (!item.compiled) {
        const sql::PlannedInsert planned = MutationBuffer::planned(chunk, item);
        table = &planned.table();
        const size_t at = chunk.slugs.size();
        if (!planned.slug(chunk.slugs)) {
          ++unknown;
          count(table);
          continue;
        }
        // The chunk's first slug gives it room for as many more like it.
        if (at == 0) chunk.slugs.reserve(MutationBuffer::kChunk * (chunk.slugs.size() + 8));
        item.slug_at = uint32_t(at);
        item.slug_size = uint32_t(chunk.slugs.size() - at);
        slug = MutationBuffer::slug(chunk, item);
      } else if (item.compiled->is<CompiledMutation::InsertRow>()) {
        const auto& ins = item.compiled->as<CompiledMutation::InsertRow>();
        table = &ins.table;
        slug = ins.row.slug;
        if (slug.empty()) {
          ++unknown;
          count(table);
          continue;
        }
      } else {
        continue;
      }
      ids.push_back(node_id_of(slug));
      tables.push_back(table);
    }
  }
  size_t fresh = unknown;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) db.prefetch_node_data(ids[i + kAhead]);
    if (!db.node_data(ids[i])) {
      ++fresh;
      count(tables[i]);
    }
  }
  return fresh;
}

// Runs the buffered statements in one COMMIT group. The first statement
// refused by a check ends the run: the ones before it stay applied, the
// later ones are dropped, and the group is closed in the log all the same,
// so that memory and the next open agree. A storage failure anywhere in the
// group (a statement, the group's end, its sync) leaves the group before it
// ended, which undoes it (write_group.h).
Result<uint64_t> commit(CoreDB& db) {
  std::unique_ptr<TxnBuffer> taken = std::move(db.transaction());
  if (!taken) return txn_error("COMMIT without an active transaction");
  MutationBuffer buffer = std::move(static_cast<MutationBuffer&>(*taken));
  taken.reset();

  // The tables whose member lists were given room for the rows they gain;
  // a COMMIT that stops early (refused, or thrown out of by a storage
  // failure) gives back the room its rows left unused, once the group is
  // over (its undo included).
  struct MemberRoom {
    CoreDB& db;
    std::vector<uint64_t> tables;
    bool used = false;
    ~MemberRoom() {
      if (!used) {
        for (uint64_t hash : tables) db.release_member_room(hash);
      }
    }
  } reserved{db, {}, false};
  WriteGroup group(db, WriteGroup::Kind::Commit, /*defer_upkeep=*/true);
  const bool held = buffer.count >= kHeldCommitStatements;
  if (held) {
    group.hold();
    std::vector<TableRows> per_table;
    db.reserve_nodes(new_rows(db, buffer, per_table));
    // Runs of one table merged; a table met in several runs is asked for
    // room once, for all of them.
    absl::flat_hash_map<uint64_t, size_t> by_table;
    for (const TableRows& t : per_table) by_table[node_id_of(*t.table)] += t.rows;
    for (const auto& [hash, rows] : by_table) {
      db.reserve_members(hash, rows);
      reserved.tables.push_back(hash);
    }
  }
  uint64_t total = 0;
  std::optional<Error> failed;
  std::vector<sql::CompiledRow> run;  // the rows of one run, reused
  std::vector<sql::PlannedInsert> printed;  // the rows of one printed run, reused
  std::vector<std::string_view> printed_slugs;  // theirs, made by new_rows
  // The next statement is buffer.chunks[c].items[i]; the chunks passed are
  // released once the statements that read them have run.
  size_t c = 0;
  size_t i = 0;
  size_t released = 0;
  auto advance = [&] {
    if (++i < buffer.chunks[c].items.size()) return;
    ++c;
    i = 0;
  };
  group.begin();
  while (c < buffer.chunks.size() && !failed) {
    while (released < c) buffer.chunks[released++] = MutationBuffer::Chunk();
    MutationBuffer::Item& item = buffer.chunks[c].items[i];
    // In a held group, consecutive single-row INSERTs into one table go as
    // one bulk write: printed straight from their values when they print.
    const std::string* first = held ? insert_run_table(item) : nullptr;
    Result<uint64_t> r = uint64_t{0};
    if (!first) {
      r = execute_mutation(db, take_statement(buffer.chunks[c], item));
      advance();
    } else if (const bool printing = prints_rows_of(db, *first);
               printing && planned_prints(buffer.chunks[c], item)) {
      const std::string table = *first;
      printed.clear();
      printed_slugs.clear();
      do {
        const MutationBuffer::Chunk& chunk = buffer.chunks[c];
        printed.push_back(MutationBuffer::planned(buffer.chunks[c], chunk.items[i]));
        printed_slugs.push_back(MutationBuffer::slug(chunk, chunk.items[i]));
        advance();
      } while (printed.size() < kRunRows && c < buffer.chunks.size() &&
               planned_prints(buffer.chunks[c], buffer.chunks[c].items[i]) &&
               same_table(insert_run_table(buffer.chunks[c].items[i]), table));
      if (printed.size() == 1) {
        CompiledMutation::InsertRow one{table, printed.front().take_row()};
        r = execute_insert_row(db, one);
      } else {
        r = execute_printed_run(db, printed, printed_slugs);
      }
    } else {
      const std::string table = *first;
      run.clear();
      // Up to a row that prints, which starts a printed run.
      do {
        run.push_back(take_run_row(buffer.chunks[c], buffer.chunks[c].items[i]));
        advance();
      } while (run.size() < kRunRows && c < buffer.chunks.size() &&
               same_table(insert_run_table(buffer.chunks[c].items[i]), table) &&
               !(printing && planned_prints(buffer.chunks[c], buffer.chunks[c].items[i])));
      if (run.size() == 1) {
        CompiledMutation::InsertRow one{table, std::move(run.front())};
        r = execute_insert_row(db, one);
      } else {
        r = execute_insert_run(db, table, run);
      }
    }
    if (r.ok()) {
      total += *r;
    } else {
      failed = std::move(r.error());
    }
  }
  group.end();
  group.close();
  if (failed) return std::move(*failed);
  reserved.used = true;
  return total;
}

// CREATE TABLE: logged, then stored (replacing a schema of that name).
Result<uint64_t> create_table(CoreDB& db, CompiledMutation::CreateTable& c) {
  return db.apply(change::CreateTable{std::move(c.schema)});
}

// DROP TABLE [IF EXISTS]: a table exists when it has a schema or members.
Result<uint64_t> drop_table(CoreDB& db, const CompiledMutation::DropTable& d) {
  bool exists = db.catalog().find(d.table) != nullptr;
  if (!exists) {
    const IdList* members = db.collection_members(seahash(d.table));
    exists = members && !members->empty();
  }
  if (!exists) {
    if (d.if_exists) return uint64_t{0};
    return invalid_value("table '" + d.table + "' does not exist");
  }
  return db.apply(change::DropTable{d.table});
}

// ALTER TABLE: refused before anything is logged, else logged and applied.
Result<uint64_t> alter_table(CoreDB& db, const CompiledMutation::AlterTable& a) {
  return db.apply(change::AlterTable{a.table, &a.op});
}

// COMPACT, and SET WAL_FORMAT after it set the format: the compaction's
// error as "<statement> failed: <text>". In memory there is nothing to do.
Result<uint64_t> compact(CoreDB& db, std::string_view statement) {
  if (auto st = files::compact(db); !st.ok()) {
    return txn_error(std::string(statement) + " failed: " + st.error().text);
  }
  return uint64_t{0};
}

bool bufferable(const CompiledMutation& m) {
  return m.v.index() <= CompiledMutation::Variant(CompiledMutation::Reindex{}).index();
}

}  // namespace

Error write_error(Error e) {
  if (e.kind == ErrorKind::Json || e.kind == ErrorKind::Msg) return invalid_value(std::move(e.text));
  return e;
}

Result<uint64_t> execute(CoreDB& db, std::string_view sql) { return execute_params(db, sql, {}); }

Result<uint64_t> execute_params(CoreDB& db, std::string_view sql, std::vector<Json> params) {
  return execute_params_taken(db, sql, params);
}

Result<uint64_t> execute_params_taken(CoreDB& db, std::string_view sql, std::vector<Json>& params) {
  // Inside a transaction, a single-row INSERT its kept form plans is held
  // as planned: it compiles when COMMIT runs it.
  if (TxnBuffer* open = db.transaction().get()) {
    const auto* form = sql::plan_insert_cached(sql, params);
    if (form && static_cast<MutationBuffer*>(open)->push(*form, params)) return uint64_t{0};
  }
  // A multi-row INSERT whose kept form prints its rows with these values
  // builds no documents.
  if (!db.transaction()) {
    if (const auto* form = sql::print_insert_cached(sql, params)) {
      const std::shared_ptr<const sql::InsertForm> held = *form;
      return execute_printed_insert(db, *held, params);
    }
    // An UPDATE or DELETE runs on the cache's form in place.
    auto shared = sql::parse_write_shared(sql, params);
    if (!shared.ok()) return shared.error().to_error();
    if (*shared) {
      if (const auto* d = std::get_if<CompiledMutation::Delete>(&(*shared)->v)) {
        return execute_delete(db, d->steps);
      }
      if (const auto* u = std::get_if<CompiledMutation::Update>(&(*shared)->v)) {
        return execute_update(db, u->steps, u->assignments);
      }
      return execute_mutation(db, CompiledMutation(**shared));
    }
  }
  // The bulk write prints the rows of a multi-row INSERT itself.
  auto parsed = sql::parse_mutation_cached(sql, std::move(params));
  if (!parsed.ok()) return parsed.error().to_error();
  return execute_mutation(db, std::move(parsed.value()));
}

Result<uint64_t> execute_mutation(CoreDB& db, CompiledMutation m) {
  if (bufferable(m)) {
    if (TxnBuffer* open = db.transaction().get()) {
      static_cast<MutationBuffer*>(open)->push(std::move(m));
      return uint64_t{0};
    }
  }
  using M = CompiledMutation;
  return std::visit(
      Overload{
          [&](M::InsertRow& i) -> Result<uint64_t> { return execute_insert_row(db, i); },
          [&](M::InsertRows& i) -> Result<uint64_t> { return execute_insert_rows(db, i); },
          [&](M::Update& u) -> Result<uint64_t> {
            return execute_update(db, u.steps, u.assignments);
          },
          [&](M::Delete& d) -> Result<uint64_t> { return execute_delete(db, d.steps); },
          [&](M::InsertEdges& e) -> Result<uint64_t> { return execute_insert_edges(db, e.edges); },
          [&](M::DeleteEdges& e) -> Result<uint64_t> { return execute_delete_edges(db, e.edges); },
          [&](M::MatchInsertEdges& e) -> Result<uint64_t> {
            return execute_match_insert_edges(db, e);
          },
          [&](M::CreateTable& c) -> Result<uint64_t> { return create_table(db, c); },
          [&](M::CreateIndex& c) -> Result<uint64_t> { return execute_create_index(db, c); },
          [&](M::DropTable& d) -> Result<uint64_t> { return drop_table(db, d); },
          [&](M::DropIndex& d) -> Result<uint64_t> { return execute_drop_index(db, d); },
          [&](M::AlterTable& a) -> Result<uint64_t> { return alter_table(db, a); },
          [&](M::Reindex& r) -> Result<uint64_t> { return execute_reindex(db, r); },
          [&](M::Begin&) -> Result<uint64_t> { return begin(db); },
          [&](M::Commit&) -> Result<uint64_t> { return commit(db); },
          [&](M::Rollback&) -> Result<uint64_t> { return rollback(db); },
          [&](M::Compact&) -> Result<uint64_t> { return compact(db, "COMPACT"); },
          [&](M::SetWalFormat& f) -> Result<uint64_t> {
            // The new log of the compaction starts in the chosen format.
            db.set_wal_format(f.binary);
            return compact(db, "SET WAL_FORMAT");
          },
          [&](M::SetWalMode& s) -> Result<uint64_t> {
            db.set_wal_logical(s.logical);
            return uint64_t{0};
          },
          [&](M::SetWalSync& s) -> Result<uint64_t> {
            db.set_wal_sync_mode(s.level == sql::WalSyncLevel::Os ? WalSyncMode::Os
                                 : s.level == sql::WalSyncLevel::Barrier ? WalSyncMode::Barrier
                                                                         : WalSyncMode::Full);
            return uint64_t{0};
          },
      },
      m.v);
}

}  // namespace tolvane::exec
