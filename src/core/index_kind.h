// IndexKind: one kind of secondary index (b-tree, hash, GIN, GiST, BM25,
// spatial grid, HNSW, search) as the registry sees it. A kind owns every index
// of its method, builds them from the stored nodes, keeps them current from the
// write path's events and answers their lookups; nothing outside the kind
// touches its indexes.
//
// Ways of upkeep:
// - a kind that stays current cheaply applies each event at once (the b-tree
//   does, also while the log replays, so a replayed selection sees current
//   indexes);
// - a kind kept current document by document applies a node's change at
//   once, in time proportional to the document; while upkeep is deferred it
//   records the nodes instead and brings each in line once at the flush
//   (flush_pending);
// - for events an index cannot follow piece by piece (a schema change), a
//   kind names the indexes they touch; the registry rebuilds each of them at
//   once, or records it while upkeep is deferred and rebuilds it once at the
//   flush.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index_event.h"
#include "core/stored_docs.h"
#include "schema/schema.h"
#include "util/result.h"

namespace tolvane::inline core {

class IndexKind {
 public:
  virtual ~IndexKind() = default;

  virtual IndexMethod method() const = 0;
  // Whether the kind builds what a declaration of `m` makes (the b-tree
  // kind serves both b-tree methods).
  virtual bool serves(IndexMethod m) const { return m == method(); }
  // Whether the indexes it names in `touched` are rebuilt (deferred while
  // upkeep is deferred).
  virtual bool rebuild_upkeep() const { return false; }
  // The order of rebuilds at a flush: lower first (BM25 0, GIN 1, search 2,
  // every other kind 3).
  virtual int flush_rank() const { return 3; }

  // Applies an event (or, while upkeep is deferred, records it). For an
  // event it cannot apply piece by piece, a rebuild kind appends the names
  // of the indexes the event touches to `touched` (the registry rebuilds or
  // records them); a cheap kind leaves `touched` alone.
  virtual void on_event(const StoredDocs& docs, const IndexEvent& event,
                        std::vector<std::string>& touched) = 0;
  // Whether an upsert or removal in `collection` needs the old stored text
  // (the write path reads it only then).
  virtual bool needs_old_text(std::string_view collection) const = 0;
  // Whether a removal from `collection` needs the old stored text: as for
  // an upsert, unless the kind takes a node out by its id alone.
  virtual bool needs_removed_text(std::string_view collection) const {
    return needs_old_text(collection);
  }
  // A hint ahead of the removal of node `id`: asks the memory early for
  // what the kind's removal reads first. Reads only.
  virtual void prefetch_removal(uint64_t id) const { (void)id; }
  // Builds the named index again from the stored nodes (and forgets the
  // nodes recorded for it).
  virtual void rebuild(const StoredDocs& docs, std::string_view index) = 0;
  // Brings in line the nodes recorded while upkeep was deferred. The flush
  // runs it after the recorded rebuilds.
  virtual void flush_pending(const StoredDocs& docs) { (void)docs; }
  // The indexes with nodes recorded for flush_pending.
  virtual std::vector<std::string> pending_indexes() const { return {}; }
  // Before the indexes are saved: each in the form a fresh build over the
  // stored nodes gives, so that it saves the same bytes.
  virtual void prepare_save(const StoredDocs& docs) { (void)docs; }
  // Builds every index the catalog declares of the kind, each once (the
  // declared rebuilds after an open or an image load).
  virtual void rebuild_declared(const StoredDocs& docs) { (void)docs; }
  // Builds what a declaration of the kind's method over `fields` of `table`
  // makes (CREATE INDEX, once the catalog records it).
  virtual void build_declared(const StoredDocs& docs, std::string_view table,
                              std::span<const std::string> fields) {
    (void)docs, (void)table, (void)fields;
  }
  // After the catalog removed the declaration of `field` by method `m` of
  // `table` (DROP INDEX): removes what belonged to it unless another
  // declaration still needs it.
  virtual void declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod m,
                                   std::string_view field) {
    (void)docs, (void)table, (void)m, (void)field;
  }
  // Checks a declaration (CREATE INDEX, or a REINDEX that declares) before
  // it is logged: an error refuses the statement with nothing logged.
  virtual Status check_declaration(const StoredDocs& docs, std::string_view table,
                                   std::span<const std::string> fields) const {
    (void)docs, (void)table, (void)fields;
    return {};
  }
};

}  // namespace tolvane::core
