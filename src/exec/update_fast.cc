// The fast UPDATE path. Order of work: select the rows, read each stored
// text and splice the assignments and `_updated_unix` into it (top-level
// members only, found by decoded name), check the SET list against the
// table's schema; then one core call logs the statement (one Update entry in
// the logical log mode when replay can select the same rows again, else one
// Put per row), stores every new text in one payload batch and reports each
// row to the indexes as rewritten.
#include "exec/update_fast.h"

#include <string_view>
#include <vector>

#include "core/defer_index_upkeep.h"
#include "exec/schema_check.h"
#include "plan/step_json.h"
#include "query/batch_read.h"
#include "query/interpreter.h"
#include "scalar/field_expr.h"
#include "sql/sql_error.h"
#include "storage/payload.h"
#include "util/json_splice.h"

namespace tolvane::inline exec {

namespace {

// A condition that selects the same rows whenever it runs over the same
// documents, without an index that replay rebuilds only at its end: a
// comparison of a plain stored member with literals (b-trees, which stay
// current during replay, may serve it), or NOT / OR of such conditions.
bool plain_condition(const Step& s) {
  switch (s.kind) {
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
    case StepKind::WhereIsNull:
      return scalar::is_simple_field(s.field) && !s.field.starts_with("_bm25_");
    case StepKind::WhereNot:
      return s.steps.size() == 1 && plain_condition(s.steps.front());
    case StepKind::WhereOr:
      for (const StepList& group : s.groups) {
        for (const Step& g : group) {
          if (!plain_condition(g)) return false;
        }
      }
      return true;
    default: return false;
  }
}

// Whether a JSON text of the SET list reads back as the same list.
bool updates_read_back(std::span<const std::pair<std::string, Json>> assignments,
                       std::string_view text) {
  auto back = updates_from_json(text);
  if (!back.ok() || back->size() != assignments.size()) return false;
  for (size_t i = 0; i < assignments.size(); ++i) {
    if ((*back)[i].first != assignments[i].first || (*back)[i].second != assignments[i].second) {
      return false;
    }
  }
  return true;
}

// The statement's Update entry, when the logical log mode may log it: a
// plain selection whose step list and SET list both read back unchanged.
std::optional<LogicalUpdate> logical_entry(const StepList& steps,
                                         std::span<const std::pair<std::string, Json>> assignments,
                                         int64_t now_ms) {
  if (!logical_update_selection(steps)) return std::nullopt;
  LogicalUpdate e{steps_to_json(steps), updates_to_json(assignments), now_ms};
  auto steps_back = steps_from_json(e.steps_json);
  if (!steps_back.ok() || *steps_back != steps) return std::nullopt;
  if (!updates_read_back(assignments, e.updates_json)) return std::nullopt;
  return e;
}

// A record that is not JSON text as stored (compressed or binary form).
bool encoded_record(std::string_view bytes) {
  return bytes.empty() || static_cast<unsigned char>(bytes[0]) <= kBinaryRecordTag;
}

}  // namespace

bool logical_update_selection(const StepList& steps) {
  if (steps.empty() || steps.front().kind != StepKind::Collection) return false;
  for (size_t i = 1; i < steps.size(); ++i) {
    if (!plain_condition(steps[i])) return false;
  }
  return true;
}

std::string updates_to_json(std::span<const std::pair<std::string, Json>> assignments) {
  std::string out = "[";
  for (size_t i = 0; i < assignments.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    json_escape_to(out, assignments[i].first);
    out.push_back(',');
    assignments[i].second.dump_to(out);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

Result<std::vector<std::pair<std::string, Json>>> updates_from_json(std::string_view text) {
  auto parsed = Json::parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return Error::json("SET list must be a JSON array");
  std::vector<std::pair<std::string, Json>> out;
  out.reserve(parsed->arr().size());
  for (Json& item : parsed->arr()) {
    if (!item.is_array() || item.arr().size() != 2 || !item.arr()[0].is_string()) {
      return Error::json("SET list item must be a [name, value] array");
    }
    out.emplace_back(std::move(item.arr()[0].str()), std::move(item.arr()[1]));
  }
  return out;
}

Result<uint64_t> update_fast_path(CoreDB& db, const StepList& steps,
                                  std::span<const std::pair<std::string, Json>> assignments,
                                  int64_t now_ms) {
  // The entry the log takes when it logs updates logically.
  std::optional<LogicalUpdate> logged;
  if (db.logs_updates_logically()) logged = logical_entry(steps, assignments, now_ms);

  const std::vector<uint64_t> ids = query::execute(db, steps);

  // ---- the new texts: each assigned value printed once, then spliced into
  // every row; nothing changes in this section
  std::vector<std::string> values;
  values.reserve(assignments.size());
  bool may_add_geometry = false, may_change_keys = false;
  for (const auto& [name, value] : assignments) {
    values.push_back(value.dump());
    may_add_geometry = may_add_geometry || value.is_object() || value.is_array();
    may_change_keys = may_change_keys || name == "_key" || name == "_id";
  }
  const std::string now_text = std::to_string(now_ms);
  std::vector<SpliceField> fields;
  fields.reserve(assignments.size() + 1);
  for (size_t i = 0; i < assignments.size(); ++i) {
    fields.push_back({assignments[i].first, values[i]});
  }
  fields.push_back({"_updated_unix", now_text});

  std::vector<uint64_t> row_ids;
  std::vector<std::string> texts;
  std::string scratch;
  query::for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
    if (!bytes) return;
    std::optional<std::string_view> text = *bytes;
    if (encoded_record(*bytes)) text = db.stored_text(id, scratch);
    if (!text) return;
    std::string out;
    if (!splice_json_fields_to(*text, fields, out)) {
      // A text the splice cannot edit goes the slow way: parsed, merged and
      // printed again; one that does not parse as an object is left alone.
      auto doc = Json::parse(*text);
      if (!doc.ok() || !doc->is_object()) return;
      for (const auto& [name, value] : assignments) doc->set(name, value);
      doc->set("_updated_unix", Json(now_ms));
      out = doc->dump();
    }
    row_ids.push_back(id);
    texts.push_back(std::move(out));
  });
  if (row_ids.empty()) return uint64_t{0};

  // ---- the schema of the statement's table: the first row's collection
  const NodeData* first = db.node_data(row_ids.front());
  if (first && first->collection_hash != 0) {
    if (const TableSchema* schema = db.catalog().find(db.collection_of(*first))) {
      if (auto err = validate_updates_against_schema(schema->fields, assignments)) {
        return err->to_error();
      }
    }
  }

  // ---- log, store, repoint, report: one core call
  std::vector<CoreDB::RecordRewrite> rows;
  rows.reserve(row_ids.size());
  for (size_t i = 0; i < row_ids.size(); ++i) rows.push_back({row_ids[i], texts[i]});
  DeferIndexUpkeep defer(db);
  TV_TRY(db.apply(change::Rewrite{rows, logged ? &*logged : nullptr, may_add_geometry,
                                  may_change_keys}));
  defer.close();
  return uint64_t(rows.size());
}

void replay_update_entry(CoreDB& db, const LogicalUpdate& entry) {
  auto steps = steps_from_json(entry.steps_json);
  if (!steps.ok()) return;
  auto updates = updates_from_json(entry.updates_json);
  if (!updates.ok()) return;
  (void)update_fast_path(db, std::move(*steps), *updates, entry.now_ms);
}

}  // namespace tolvane::exec
