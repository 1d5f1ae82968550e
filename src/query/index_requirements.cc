#include "query/index_requirements.h"

#include <optional>
#include <span>
#include <string>

#include "core/core_db.h"
#include "core/defer_index_upkeep.h"
#include "query/vector_dims.h"

namespace tolvane::inline query {

namespace {

class Checker {
 public:
  explicit Checker(const CoreDB& db) : db_(db) {}

  // `collection`: the context the steps start in (none for a fresh list).
  sql::SqlStatus steps(std::span<const Step> list, std::optional<uint64_t> collection) {
    for (const Step& s : list) {
      if (s.kind == StepKind::Collection) collection = s.id;
      if (auto st = step(s, collection); !st) return st;
    }
    return {};
  }

  sql::SqlStatus expr(const ScoreExpr& e, std::optional<uint64_t> collection) {
    switch (e.kind) {
      case ScoreKind::Bm25:
      case ScoreKind::Bm25Norm: return bm25(e.field);
      // Over every node (FROM ALL) each row is scored by the index of its
      // own collection.
      case ScoreKind::SearchScore: return collection ? search(collection, false) : sql::SqlStatus{};
      default: break;
    }
    for (const ScoreExpr& a : e.args) {
      if (auto st = expr(a, collection); !st) return st;
    }
    return {};
  }

  sql::SqlStatus bm25(const std::string& field) {
    if (db_.indexes().find<Bm25Kind>()->find(field)) return {};
    return sql::SqlError::execution("no bm25 index on field '" + field + "'");
  }

 private:
  sql::SqlStatus step(const Step& s, std::optional<uint64_t> collection) {
    switch (s.kind) {
      case StepKind::Bm25Filter: return bm25(s.field);
      case StepKind::SearchFilter: return search(collection, true);
      case StepKind::SortByExpr: return expr(s.expr, collection);
      case StepKind::ScoreProject:
        for (const auto& [e, alias] : s.projections) {
          if (auto st = expr(e, collection); !st) return st;
        }
        return {};
      // Conditions run in the context of the list they stand in.
      case StepKind::WhereNot:
      case StepKind::Having: return steps(s.steps, collection);
      case StepKind::WhereOr:
        for (const StepList& g : s.groups) {
          if (auto st = steps(g, collection); !st) return st;
        }
        return {};
      // Set operations run their lists afresh.
      case StepKind::Intersect:
      case StepKind::Union:
      case StepKind::Subtract: return steps(s.steps, std::nullopt);
      default: return {};
    }
  }

  sql::SqlStatus search(std::optional<uint64_t> collection, bool filter) {
    if (!collection) {
      if (!filter) return {};
      return sql::SqlError::execution(
          "no search index: SEARCH filters the rows of one table, and FROM ALL names none");
    }
    // A collection without members has no rows to score, whether it never
    // had any, lost them all, or saw the last one move to another table (it
    // keeps its name then, until the next open).
    const std::optional<std::string_view> table = db_.collection_name(*collection);
    const IdList* members = db_.collection_members(*collection);
    if (!table || !members || members->empty() ||
        db_.indexes().find<SearchKind>()->find(*table))
      return {};
    return sql::SqlError::execution("no search index on table '" + std::string(*table) + "'");
  }

  const CoreDB& db_;
};

// The collection of the node a MATCH score ordering scores: its variable's
// label (the start's, or its hop's destination's); none when unlabelled.
std::optional<uint64_t> scored_collection(const MatchAggStmt& st) {
  auto start = [&]() -> std::optional<uint64_t> {
    if (st.start.in_collection()) return st.start.id;
    return std::nullopt;
  };
  auto label = [](const HopSpec& h) -> std::optional<uint64_t> {
    if (h.dest_collection) return plan::match_name_hash(*h.dest_collection);
    return std::nullopt;
  };
  // Without a variable: the last hop's destination, or the start.
  if (!st.score_var) return st.hops.empty() ? start() : label(st.hops.back());
  if (st.start_var == st.score_var) return start();
  for (const HopSpec& h : st.hops) {
    if (h.dest_var == *st.score_var) return label(h);
  }
  return std::nullopt;
}

// Whether the steps read a BM25 or search index: a filter or a score term,
// in nested conditions and set operations too.
bool reads_text_index(const ScoreExpr& e) {
  if (e.kind == ScoreKind::Bm25 || e.kind == ScoreKind::Bm25Norm ||
      e.kind == ScoreKind::SearchScore) {
    return true;
  }
  for (const ScoreExpr& a : e.args) {
    if (reads_text_index(a)) return true;
  }
  return false;
}

bool reads_text_index(std::span<const Step> list) {
  for (const Step& s : list) {
    switch (s.kind) {
      case StepKind::Bm25Filter:
      case StepKind::SearchFilter: return true;
      case StepKind::SortByExpr:
        if (reads_text_index(s.expr)) return true;
        break;
      case StepKind::ScoreProject:
        for (const auto& [e, alias] : s.projections) {
          if (reads_text_index(e)) return true;
        }
        break;
      case StepKind::WhereNot:
      case StepKind::Having:
      case StepKind::Intersect:
      case StepKind::Union:
      case StepKind::Subtract:
        if (reads_text_index(s.steps)) return true;
        break;
      case StepKind::WhereOr:
        for (const StepList& g : s.groups) {
          if (reads_text_index(g)) return true;
        }
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

sql::SqlStatus check_runnable_match(const CoreDB& db, const MatchAggStmt& st) {
  Checker check(db);
  for (const Cond& f : st.func_filters) {
    if (f.kind != CondKind::Bm25Filter) continue;
    if (auto s = check.bm25(f.member()); !s) return s;
  }
  if (!st.score_order) return {};
  TV_TRY(check_score_vectors(db, st.score_order->first));
  return check.expr(st.score_order->first, scored_collection(st));
}

sql::SqlStatus check_runnable_steps(const CoreDB& db, const StepList& steps) {
  if (auto st = check_step_vectors(db, steps); !st) return st;
  return Checker(db).steps(steps, std::nullopt);
}

sql::SqlStatus prepare_selection(CoreDB& db, const StepList& steps) {
  TV_TRY(check_runnable_steps(db, steps));
  if (reads_text_index(steps)) DeferIndexUpkeep::catch_up(db);
  return {};
}

}  // namespace tolvane::query
