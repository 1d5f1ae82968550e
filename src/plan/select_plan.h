// SelectPlan: how a step list is answered, chosen once before it runs. The
// planner (query/planner.h) makes it from the steps and the indexes present,
// the interpreter (query/interpreter.h) runs it, and EXPLAIN prints its
// marks. A plain record: positions index the step list it was made for, and
// a default StepPlan is the plain route of its step (a Collection step reads
// its member list, every other step runs its own operator over the rows it
// is given, through no index).
//
// The record says which index answers what. How much an operator reads on a
// route (a few ids tested directly rather than looked up, a short prefix of a
// list, a graph search given up for the exact one) stays with the operator:
// those choices never change the rows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <absl/container/inlined_vector.h>

namespace tolvane::inline plan {

// The index an EXPLAIN row names for a step: the one that answers it, or
// that it consults.
enum class IndexMark : uint8_t {
  None,
  Hash,     // the key lookup, or a b-tree declared by `hash`
  BTree,    // a b-tree declared by `range` (or by no declaration)
  Gin,      // LIKE trigrams of a top-level member
  Gist,     // LIKE trigram signatures of a field path
  Spatial,  // the database's spatial grid
  Hnsw,     // a vector field's proximity graph
  Search,   // the collection's search index (or a score read from it)
  Bm25,     // a field's BM25 index (or a score read from it)
};

// How a Collection step finds its rows. A seed answers the steps it names:
// they do not run again, and the others run on the seed's ids.
enum class SeedKind : uint8_t {
  // The member list, read as `whole` says.
  Members,
  // The members named by the `_key` / `_id` filter at `pos`, by key lookup.
  Key,
  // The b-tree keys of the filter at `pos` (with its partner bound at `pos2`
  // for a range held on both sides), in member-list order.
  BTreeFilter,
  // The b-tree filters of the steps after it marked `seeded` (among them the
  // one at `pos`, and `pos2`), tested together by member place.
  PlaceFilters,
  // The members in the b-tree order of the one-key Sort at `pos`. Falls back
  // to the whole member list when the index lacks a member it should hold.
  BTreeSorted,
  // The b-tree of the Sort at `sort_pos` walked in its order from the bound
  // at `pos` (and `pos2`; the whole index when `pos` is the Sort), the other
  // filters before the Sort run on the walked ids, until `limit` ids pass.
  // A walk of the whole index that meets members the index does not hold
  // falls back to BTreeSorted.
  BTreeWalk,
};

// What a Collection or All step does when it hands on its whole list (a
// Members seed, and the seeds that fall back to it).
enum class WholeRead : uint8_t {
  // Every member (All: every node).
  All,
  // The first `limit` members: an OFFSET / LIMIT follows at once.
  Prefix,
  // The LIKE right after, through its text index (the LIKE's route): the
  // candidates that are members, in member-list order, confirmed. The whole
  // list instead when the candidates outnumber the members.
  LikeIndex,
  // Nothing yet: the step right after (a nearest search on a graph, a BM25
  // top, a SEARCH filter) finds its rows from its index and reads the list
  // only when it cannot.
  Unread,
};

struct Seed {
  SeedKind kind = SeedKind::Members;
  WholeRead whole = WholeRead::All;
  size_t pos = 0;
  std::optional<size_t> pos2;
  size_t sort_pos = 0;       // BTreeWalk
  uint64_t limit = 0;   // BTreeWalk: ids to walk; Prefix: members to read
};

// How a step runs when no seed answered it. A step `seeded` never runs, and
// keeps Run.
enum class StepRoute : uint8_t {
  // Its own operator over the rows it is given (the whole database when it
  // runs first), through no index but the one the step is defined by (a
  // SEARCH or BM25 filter's). A Sort sorts all its rows by value, stably.
  Run,
  // A filter through the b-tree of its field in its collection context.
  BTree,
  // A LIKE whose candidates come from the field's GIN / GiST index, each
  // confirmed.
  Gin,
  Gist,
  // A spatial predicate whose candidates come from the grid.
  Grid,
  // A VectorNear answered from the field's graph: first, or right after a
  // whole Collection or All seed, which the graph's answers must belong to.
  Hnsw,
  // A one-key Sort in the order of its field's b-tree, `limit` ids at most;
  // by value when the index lacks an id of the working set.
  IndexOrder,
  // A Sort or score sort that keeps the first `limit` rows of its order (a
  // bounded heap, a partial sort).
  TopK,
  // A one-key Sort by a member the table of the collection context declares
  // INTEGER, REAL or TEXT: the keys read from its typed column by member
  // place (a row the column does not hold, from its record); the first
  // `limit` rows as TopK when a limit follows.
  ColumnOrder,
  // A BM25 score sort (best first) right after an unread whole seed: the
  // best `limit` members from the field's postings, then the seed's other
  // ids.
  Bm25Top,
  // A SEARCH_SCORE sort (best first) right after a SEARCH filter: only the
  // filter's rows that may reach the best `limit` are ranked.
  SearchTop,
  // The first of `run` filters in a row that no index serves (member and
  // null tests, and conditions of them only), tested together in one pass
  // over each record; the others of the run keep Run and do not run alone.
  Fused,
  // The first of `run` filters in a row (one, or a Fused run) right after a
  // whole Collection seed, which leaves its list unread, whose tests all
  // read members the table declares INTEGER, REAL or TEXT: tested together
  // on those members' typed columns by member place, a row whose value a
  // column does not hold tested on its record as Fused tests it. The others
  // of the run keep Run and do not run alone.
  Columns,
};

struct StepPlan {
  StepRoute route = StepRoute::Run;
  // A Key, BTreeFilter or PlaceFilters seed answers the step for good (those
  // never fall back to the member list).
  bool seeded = false;
  // What EXPLAIN names: the index of the seed that answers the step, else
  // of its route; a score step's source of scores.
  IndexMark mark = IndexMark::None;
  // The rows the LIMIT (and OFFSETs) after the step keep: the k of TopK,
  // IndexOrder, Bm25Top and SearchTop; a LIKE stops confirming there.
  std::optional<uint64_t> limit;
  // Fused: the steps tested together, this one included.
  uint32_t run = 0;
  Seed seed;  // Collection and All steps
};

// How the rows of a plain SELECT are built from the ids its steps select.
enum class CollectRoute : uint8_t {
  // Each document read whole; the select items and score columns computed
  // on it (the document itself when nothing is selected).
  General,
  // Whole documents with nothing selected, computed, grouped, made distinct
  // or put back from a vector store: written from their stored text when
  // collected as text, else as General.
  WholeText,
  // Every item a plain member and no score: only those members read from
  // each stored record.
  FastProjection,
  // GROUP BY one member, every other item an aggregate or that member, over
  // one collection whose members the member's b-tree all holds: the groups
  // and aggregates read from the b-trees and their place columns; no step
  // runs and no document is read.
  IndexOnlyGroup,
  // Grouped rows over every selected document; `stored_groups`: a record
  // whose text settles its group key and aggregated members, and whose group
  // exists, is added without parsing it.
  Grouped,
  // Grouped rows over one collection whose GROUP BY items are members the
  // table declares INTEGER, REAL or TEXT, each aggregate COUNT(*) or a
  // COUNT, SUM, AVG, MIN or MAX of such a member: the group values and
  // aggregated members read from their typed columns by member place, a
  // row some column does not hold read from its record as Grouped reads it.
  GroupedColumns,
  // One aggregate row whose aggregates are all COUNT(*) and whose other
  // items read no row: the number of selected ids (`counted_by_place`: the
  // place seed counts them without building them).
  CountOnly,
  // One aggregate row whose aggregates each read the b-tree of their member
  // (COUNT(*) none), and whose other items read no row: no document is read.
  AggregateIndex,
  // One aggregate row accumulated over the selected documents.
  Aggregate,
  // One aggregate row as Aggregate, over one collection whose aggregates
  // read members as GroupedColumns does, from their typed columns.
  AggregateColumns,
};

struct SelectPlan {
  // One per step of the list; a short list's plan stays off the heap.
  absl::InlinedVector<StepPlan, 4> steps;
  CollectRoute collect = CollectRoute::General;
  bool stored_groups = false;
  // The list is a Collection step whose PlaceFilters seed answers every
  // other step but a select list: its ids are counted by member place.
  bool counted_by_place = false;
  // The plain route throughout: every step Run, every Collection step's
  // member list read whole, the rows built by the plainest collect route
  // (General, Grouped without stored texts, Aggregate); the lists planned
  // while it runs (set operations, the list grouped and aggregate rows
  // select from, the index-dependent steps inside a NOT or OR) take it too.
  bool general = false;
};

}  // namespace tolvane::plan
