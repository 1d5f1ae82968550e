// Set::collect and Set::collect_hashes: the collect route of the plan, the
// fast projection and the general route.
#include "query/result_set.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/core_db.h"
#include "query/batch_read.h"
#include "query/group_index.h"
#include "query/interpreter.h"
#include "query/member_text_rows.h"
#include "query/planner.h"
#include "query/result_set_group.h"
#include "query/result_set_rows.h"
#include "query/result_set_vectors.h"
#include "sql/synthetic.h"
#include "query/score.h"
#include "scalar/field_expr.h"
#include "util/json_compact.h"

namespace tolvane::inline query {

RowShape row_shape(const StepList& steps) {
  RowShape shape;
  for (const Step& s : steps) {
    switch (s.kind) {
      case StepKind::Select:
        if (!shape.select) shape.select = &s.items;
        break;
      case StepKind::ScoreProject:
        if (!shape.scores) shape.scores = &s.projections;
        break;
      case StepKind::GroupBy:
        if (!shape.group_fields) {
          shape.group_fields = &s.fields;
          shape.group_items = &s.items;
        }
        break;
      case StepKind::Distinct: shape.distinct = true; break;
      default: break;
    }
  }
  return shape;
}

StepList without_paging(const StepList& steps) {
  StepList out;
  out.reserve(steps.size());
  for (const Step& s : steps) {
    if (s.kind != StepKind::Skip && s.kind != StepKind::Take) out.push_back(s);
  }
  return out;
}

std::optional<uint64_t> first_skip(const StepList& steps) {
  for (const Step& s : steps) {
    if (s.kind == StepKind::Skip) return s.id;
  }
  return std::nullopt;
}

std::optional<uint64_t> first_take(const StepList& steps) {
  for (const Step& s : steps) {
    if (s.kind == StepKind::Take) return s.id;
  }
  return std::nullopt;
}

namespace {

// A score as a row member: no score and non-finite numbers become null.
Json score_json(std::optional<double> x) {
  return x && std::isfinite(*x) ? Json(*x) : Json(nullptr);
}

// Plain fields read from the stored text of each record: only the named
// top-level members are parsed, wherever they lie in the record.
HitList fast_projection(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                        const std::vector<Item>& select) {
  std::vector<uint64_t> ids = execute_plan(db, steps, plan);
  HitList rows;
  rows.reserve(ids.size());
  // Every item is a plain member, its own column.
  std::vector<std::string> names;
  names.reserve(select.size());
  for (const Item& item : select) names.push_back(item.keys.front());
  // One object receives each record's members in turn; a value moves out at
  // its name's last use in the list and is copied before that.
  Json found = Json::object();
  std::vector<bool> last_use(select.size(), true);
  for (size_t i = 0; i < select.size(); ++i) {
    for (size_t j = i + 1; j < select.size() && last_use[i]; ++j) {
      if (names[j] == names[i]) last_use[i] = false;
    }
  }
  // Records are read in place where the store allows, else in bounded chunks
  // of neighbouring reads, so a large result never holds every record at once.
  for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
    const NodeData* nd = db.node_data(id);
    if (!nd) return;
    Json out = Json::object();
    if (bytes) {
      db.extract_stored_fields_into(*bytes, names, found.obj());
      for (size_t i = 0; i < select.size(); ++i) {
        Json* v = found.get(names[i]);
        if (!v) continue;
        if (last_use[i]) {
          out.set(names[i], std::move(*v));
        } else {
          out.set(names[i], *v);
        }
      }
    }
    rows.push_back(Hit{nd->slug, std::move(out), id});
  });
  return rows;
}

// Each item's value on row, set in out under its column (an item without
// a value sets nothing).
void eval_items(const std::vector<FieldExpr>& items, const std::vector<std::string>& columns,
                const Json& row, Json& out) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto v = items[i].eval(row)) out.set(columns[i], std::move(*v));
  }
}

// The rows of a select list whose items are each a member, a path from one
// (its value lies within that member) or a literal: built from those
// members of each stored record, found in place, rather than from the
// whole document parsed.
class MemberRows {
 public:
  // None when some item may read more of the document.
  static std::optional<MemberRows> of(const std::vector<Item>& select) {
    MemberRows r;
    for (const Item& item : select) {
      r.items_.push_back(FieldExpr::of(item));
      r.columns_.push_back(item_column(item));
      const FieldExpr& e = r.items_.back();
      if (e.is_constant()) continue;
      auto base = e.base_member();
      if (!base) return std::nullopt;
      r.names_.emplace_back(*base);
    }
    std::sort(r.names_.begin(), r.names_.end());
    r.names_.erase(std::unique(r.names_.begin(), r.names_.end()), r.names_.end());
    return r;
  }

  // The row of id, whose stored record is bytes (nullptr: none readable).
  Json row(const CoreDB& db, uint64_t id, const std::string_view* bytes) {
    Json out = Json::object();
    if (bytes && !bytes->empty()) {
      db.extract_stored_fields_into(*bytes, names_, found_.obj());
      eval_items(items_, columns_, found_, out);
    } else {
      // No record to read members from: the whole-document route's row.
      std::optional<Json> doc = db.get_payload(id);
      eval_items(items_, columns_, doc ? *doc : Json(nullptr), out);
    }
    return out;
  }

 private:
  MemberRows() = default;
  std::vector<FieldExpr> items_;
  std::vector<std::string> columns_;
  std::vector<std::string> names_;  // the members read, sorted, each once
  Json found_ = Json::object();     // each record's members in turn
};

HitList general_path(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                     const RowShape& shape, ScoreMaps* maps) {
  // The steps' BM25 filters and sorts share the score columns' maps.
  std::vector<uint64_t> ids =
      execute_plan(db, steps, plan, nullptr, maps ? &maps->bm25 : nullptr);
  HitList rows;
  rows.reserve(ids.size());
  // A select list without scores whose items read only some members.
  if (shape.select && !shape.scores) {
    if (auto member_rows = MemberRows::of(*shape.select)) {
      for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
        if (const NodeData* nd = db.node_data(id)) {
          rows.push_back(Hit{nd->slug, member_rows->row(db, id, bytes), id});
        }
      });
      return rows;
    }
  }
  // Each item's evaluator made once for every row.
  std::vector<FieldExpr> items;
  std::vector<std::string> columns;
  if (shape.select) {
    items.reserve(shape.select->size());
    columns.reserve(shape.select->size());
    for (const Item& item : *shape.select) {
      items.push_back(FieldExpr::of(item));
      columns.push_back(item_column(item));
    }
  }
  for (uint64_t id : ids) {
    const NodeData* nd = db.node_data(id);
    if (!nd) continue;
    std::optional<Json> doc = db.get_payload(id);
    if (!shape.select) {
      if (!shape.scores) {
        rows.push_back(Hit{nd->slug, std::move(doc), id});
        continue;
      }
      Json work = (doc && doc->is_object()) ? std::move(*doc) : Json::object();
      for (const auto& [expr, alias] : *shape.scores) {
        work.set(alias, score_json(eval_score(expr, id, work, db, maps->bm25, maps->vectors,
                                              &maps->search)));
      }
      rows.push_back(Hit{nd->slug, std::move(work), id});
      continue;
    }
    const Json row = doc ? std::move(*doc) : Json(nullptr);
    Json out = Json::object();
    eval_items(items, columns, row, out);
    if (shape.scores) {
      for (const auto& [expr, alias] : *shape.scores) {
        out.set(alias, score_json(eval_score(expr, id, row, db, maps->bm25, maps->vectors,
                                             &maps->search)));
      }
    }
    rows.push_back(Hit{nd->slug, std::move(out), id});
  }
  return rows;
}

// Whole documents as text: each stored text record compacted in place when
// json_compact_to vouches for it, else parsed and dumped as general_path and
// the binding would.
void whole_document_texts(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                          std::vector<TextHit>& rows) {
  // Kept by the thread, so that a call runs and compacts without allocating
  // working memory; released after a call that grew it past kKeptScratch
  // bytes. The ids are taken for the call and put back after it.
  constexpr size_t kKeptScratch = size_t(1) << 20;
  struct Kept {
    std::vector<uint64_t> ids;
    JsonCompactScratch compact;
  };
  thread_local Kept kept;
  Kept& own = kept;  // the thread's, found once
  JsonCompactScratch& scratch = own.compact;
  std::vector<uint64_t> ids = std::move(own.ids);
  execute_plan_into(db, steps, plan, ids);
  rows.reserve(rows.size() + ids.size());
  for (uint64_t id : ids) {
    const NodeData* nd = db.node_data(id);
    if (!nd) continue;
    TextHit& row = rows.emplace_back(TextHit{nd->slug, std::nullopt});
    if (nd->payload_len == 0) continue;
    if (auto bytes = db.payload_store().view(nd->payload_offset, nd->payload_len);
        bytes && record_form(*bytes) == RecordForm::Text) {
      std::string text;
      text.reserve(bytes->size() + kJsonCompactSpare);
      if (json_compact_to(*bytes, text, scratch)) {
        row.payload = std::move(text);
        continue;
      }
    }
    if (std::optional<Json> doc = db.get_payload(id)) row.payload = doc->dump();
  }
  if (scratch.moved.capacity() > kKeptScratch || scratch.values.capacity() > kKeptScratch ||
      scratch.members.capacity() * sizeof(JsonCompactScratch::Member) > kKeptScratch ||
      scratch.top.capacity() * sizeof(JsonCompactScratch::TopMember) > kKeptScratch) {
    scratch = JsonCompactScratch{};
  }
  if (ids.capacity() * sizeof(uint64_t) <= kKeptScratch) {
    ids.clear();
    own.ids = std::move(ids);
  }
}

// Room made for a row's text up front: most rows of a few members fit.
constexpr size_t kRowTextReserve = 64;

// The rows of a select list of members and literals, with no score,
// DISTINCT or vector column, as text written from the stored records
// (MemberTextRows), appended to rows; false, with nothing run, for any
// other list.
bool member_texts(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                  std::vector<TextHit>& rows) {
  const RowShape shape = row_shape(steps);
  if (!shape.select || shape.select->empty() || shape.scores || shape.distinct ||
      has_vector_columns(db, shape.select, steps)) {
    return false;
  }
  auto writer = MemberTextRows::of(*shape.select);
  if (!writer) return false;
  std::optional<MemberRows> values;  // the rows the writer leaves
  const std::vector<uint64_t> ids = execute_plan(db, steps, plan);
  rows.reserve(rows.size() + ids.size());
  for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
    const NodeData* nd = db.node_data(id);
    if (!nd) return;
    std::string text;
    text.reserve(kRowTextReserve);
    if (!bytes || !writer->write(*bytes, text)) {
      if (!values) values = MemberRows::of(*shape.select);
      text = values->row(db, id, bytes).dump();
    }
    rows.push_back(TextHit{nd->slug, std::move(text)});
  });
  return true;
}

// The rows as text, appended to out.
void append_texts(HitList rows, std::vector<TextHit>& out) {
  out.reserve(out.size() + rows.size());
  for (Hit& h : rows) {
    out.push_back(TextHit{std::move(h.slug), h.payload ? std::optional(h.payload->dump())
                                                       : std::nullopt});
  }
}

}  // namespace

std::vector<TextHit> Set::collect_text(Set set) {
  if (set.texts) return std::move(*set.texts);
  if (set.text_rows) return set.text_rows->hits();
  std::vector<TextHit> out;
  collect_text_into(std::move(set), out);
  return out;
}

void Set::collect_text_into(Set set, std::vector<TextHit>& out) {
  if (set.texts) {
    out.insert(out.end(), std::make_move_iterator(set.texts->begin()),
               std::make_move_iterator(set.texts->end()));
    return;
  }
  if (set.text_rows) {
    out.reserve(out.size() + set.text_rows->size());
    for (size_t i = 0; i < set.text_rows->size(); ++i) {
      out.push_back(TextHit{std::string(), std::string((*set.text_rows)[i])});
    }
    return;
  }
  if (set.hits || !set.db) {
    append_texts(collect(std::move(set)), out);
    return;
  }
  const StepList& steps = set.step_list();
  const SelectPlan plan = plan_select(*set.db, steps);
  if (plan.collect == CollectRoute::WholeText) {
    whole_document_texts(*set.db, steps, plan, out);
    return;
  }
  if (plan.collect == CollectRoute::General && member_texts(*set.db, steps, plan, out)) return;
  append_texts(collect_planned(*set.db, steps, plan), out);
}

HitList Set::collect(Set set) {
  if (set.hits) return std::move(*set.hits);
  if (set.text_rows) set.texts = set.text_rows->hits();
  if (set.texts) {
    // Text this set wrote itself from values: it reads back whole (the
    // depth bound is no question here).
    constexpr size_t kAnyDepth = size_t(1) << 12;
    HitList rows;
    rows.reserve(set.texts->size());
    for (TextHit& t : *set.texts) {
      Hit h{std::move(t.slug), std::nullopt, 0};
      if (t.payload) {
        if (Result<Json> v = Json::parse(*t.payload, kAnyDepth); v.ok()) {
          h.payload = std::move(v.value());
        }
      }
      rows.push_back(std::move(h));
    }
    return rows;
  }
  if (!set.db) return {};
  const StepList& steps = set.step_list();
  return collect_planned(*set.db, steps, plan_select(*set.db, steps));
}

HitList collect_planned(const CoreDB& db, const StepList& steps, const SelectPlan& plan) {
  const RowShape shape = row_shape(steps);
  HitList rows;
  switch (plan.collect) {
    case CollectRoute::IndexOnlyGroup:
      return index_only_group_rows(db, steps, shape.group_items->front(), *shape.select);
    case CollectRoute::Grouped:
    case CollectRoute::GroupedColumns: return grouped_rows(db, steps, shape, plan);
    case CollectRoute::CountOnly:
    case CollectRoute::AggregateColumns:
    case CollectRoute::AggregateIndex:
    case CollectRoute::Aggregate: return aggregate_rows(db, steps, shape, plan);
    case CollectRoute::FastProjection:
      rows = fast_projection(db, steps, plan, *shape.select);
      break;
    case CollectRoute::WholeText:
    case CollectRoute::General: {
      std::optional<ScoreMaps> maps;
      if (shape.scores) {
        Bm25Keys bk;
        VectorKeys vk;
        for (const auto& [expr, alias] : *shape.scores) {
          gather_bm25_keys(expr, bk);
          gather_vector_keys(expr, vk);
        }
        maps = build_score_maps(db, bk, vk);
      }
      rows = general_path(db, steps, plan, shape, maps ? &*maps : nullptr);
      break;
    }
  }
  if (shape.distinct) distinct_rows(rows);
  resolve_vectors(db, rows, shape.select, steps);
  return rows;
}

std::vector<uint64_t> Set::collect_hashes(Set set) {
  if (set.texts) return std::vector<uint64_t>(set.texts->size(), 0);  // computed rows
  if (set.text_rows) return std::vector<uint64_t>(set.text_rows->size(), 0);
  if (set.hits) {
    std::vector<uint64_t> ids;
    ids.reserve(set.hits->size());
    for (const Hit& h : *set.hits) ids.push_back(h.id);
    return ids;
  }
  if (set.texts) return std::vector<uint64_t>(set.texts->size(), 0);  // computed rows
  if (!set.db) return {};
  return execute(*set.db, set.step_list());
}

}  // namespace tolvane::query
