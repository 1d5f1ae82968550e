/*
 * Keeps one BM25 index per declared field in step with the stored documents. A build reads every
 * node's stored text and collects the field's string member. on_event compares the member's raw
 * text before and after each write; for every index it then either names the field for a rebuild
 * (log replay), records the id in pending_ (deferred upkeep), or puts or deletes the document at
 * once. flush_pending later drains pending_, building the whole index again when the recorded ids
 * are many.
 */
#include "core/bm25_kind.h"

#include <algorithm>
#include <utility>

#include "core/catalog.h"
#include "core/stored_docs.h"
#include "core/field_index_schema.h"
#include "core/gin_kind.h"
#include "util/json_scan.h"
#include "util/overload.h"

namespace tolvane::inline core {

namespace {

// Recorded nodes at least this fraction of the database (1 / kBuildShare):
// one build costs less than bringing each in line.
constexpr size_t kBuildShare = 4;

bool is_string(std::optional<std::string_view> member) {
  // A member's raw JSON text starts with a quote only when it is a string; an absent or empty
  // member counts as not a string.
  return member && !member->empty() && member->front() == '"';
}

}  // namespace

bool Bm25Kind::declared(const StoredDocs& docs, std::string_view field) {
  return docs.catalog().declares(&IndexHint::bm25, field);
}

bool Bm25Kind::remove(std::string_view field) {
  // Dropping the recorded ids keeps pending_indexes from naming a field that has no index any
  // more.
  pending_.erase(asv(field));
  return indexes_.erase(asv(field)) > 0;
}

const Bm25Index* Bm25Kind::find(std::string_view field) const {
  auto it = indexes_.find(asv(field));
  return it == indexes_.end() ? nullptr : &it->second;
}

std::vector<std::string> Bm25Kind::fields() const {
  std::vector<std::string> out;
  out.reserve(indexes_.size());
  for (const auto& [f, _] : indexes_) out.push_back(f);
  std::sort(out.begin(), out.end());
  return out;
}

void Bm25Kind::build(const StoredDocs& docs, std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> strings;
  std::string scratch;
  for (uint64_t id : docs.all_hashes()) {
    auto text = docs.stored_text(id, scratch);
    if (!text) continue;
    if (auto s = GinKind::string_member(*text, field)) strings.emplace_back(id, std::move(*s));
  }
  // The fresh build already reflects every recorded node, so they need no second pass at the
  // flush.
  pending_.erase(asv(field));
  indexes_.insert_or_assign(std::string(field), Bm25Index::build(std::string(field), strings));
}

void Bm25Kind::rebuild(const StoredDocs& docs, std::string_view field) {
  if (declared(docs, field)) {
    build(docs, field);
  } else {
    remove(field);
  }
}

void Bm25Kind::rebuild_declared(const StoredDocs& docs) {
  for (const std::string& f : docs.catalog().declared_fields(&IndexHint::bm25)) build(docs, f);
}

void Bm25Kind::build_declared(const StoredDocs& docs, std::string_view,
                              std::span<const std::string> fields) {
  for (const std::string& f : fields) build(docs, f);
}

void Bm25Kind::declaration_removed(const StoredDocs& docs, std::string_view, IndexMethod,
                                   std::string_view field) {
  if (find(field)) rebuild(docs, field);
}

void Bm25Kind::bring_in_line(Bm25Index& index, std::string_view field, uint64_t id,
                             std::optional<std::string_view> text) {
  std::optional<std::string> s;
  if (text) s = GinKind::string_member(*text, field);
  if (s) {
    index.put(id, *s);
  } else {
    index.delete_doc(id);
  }
}

void Bm25Kind::flush_pending(const StoredDocs& docs) {
  if (pending_.empty()) return;
  // The loop works on a local copy because build erases entries from pending_ while it runs; clear
  // leaves the moved-from map known to be empty.
  auto pending = std::move(pending_);
  pending_.clear();
  std::string scratch;
  for (const auto& [field, ids] : pending) {
    auto it = indexes_.find(field);
    if (it == indexes_.end()) continue;
    // With 1000 nodes, 250 recorded ids give 4*250 >= 1000 and a full build; 249 ids are brought
    // in line one by one.
    if (kBuildShare * ids.size() >= docs.node_count()) {
      build(docs, field);
      continue;
    }
    for (uint64_t id : ids) {
      // A node that no longer exists has no text, so bring_in_line takes its document out.
      bring_in_line(it->second, field, id, docs.node_data(id) ? docs.stored_text(id, scratch) : std::nullopt);
    }
  }
}

std::vector<std::string> Bm25Kind::pending_indexes() const {
  std::vector<std::string> out;
  for (const auto& [field, _] : pending_) out.push_back(field);
  return out;
}

void Bm25Kind::on_event(const StoredDocs& docs, const IndexEvent& event,
                        std::vector<std::string>& touched) {
  if (indexes_.empty()) return;
  // Replay is tested first in changed, so during replay fields are only named, even if upkeep is
  // also deferred.
  const bool replaying = docs.replaying_log();
  const bool deferred = docs.index_upkeep_deferred();
  // A node's stored text went from `old_text` (none: new, or unread) to
  // `new_text` (none: removed).
  auto changed = [&](uint64_t id, std::optional<std::string_view> old_text,
                     std::optional<std::string_view> new_text) {
    for (auto& [field, index] : indexes_) {
      std::optional<std::string_view> before, after;
      if (old_text) before = json_top_member_text(*old_text, field);
      if (new_text) after = json_top_member_text(*new_text, field);
      if (old_text) {
        // Unchanged, or a string in neither: nothing the index reads.
        if (before == after || (!is_string(before) && !is_string(after))) continue;
      } else if (!after && !index.contains(id)) {
        continue;
      }
      if (replaying) {
        touched.push_back(field);
      } else if (deferred) {
        pending_[field].insert(id);
      } else {
        bring_in_line(index, field, id, new_text);
      }
    }
  };
  auto text_or_none = [](std::string_view text) {
    // A stored text is never empty: an empty one could not be read.
    return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
  };
  std::visit(
      Overload{
          [&](const NodeUpserted& e) { changed(e.id, e.old_text, e.new_text); },
          [&](const NodeRemoved& e) {
            // During replay a removal takes the document out of every index directly instead of
            // naming fields.
            if (replaying) {
              for (auto& [_, index] : indexes_) index.delete_doc(e.id);
              return;
            }
            changed(e.id, e.old_text, std::nullopt);
          },
          [&](const RecordRewritten& e) { changed(e.id, text_or_none(e.old_text), e.new_text); },
          [&](const SchemaChanged& e) {
            fields_touched_by(docs.catalog(), e, &IndexHint::bm25, {IndexMethod::Bm25}, indexes_, touched);
          },
          [&](const VectorPut&) {}, [&](const VectorRemoved&) {}},
      event);
}

}  // namespace tolvane::core
