#include "core/gin_kind.h"

#include <algorithm>
#include <utility>

#include "core/catalog.h"
#include "core/stored_docs.h"
#include "core/field_index_schema.h"
#include "text_index/trigram.h"
#include "util/json_scan.h"
#include "util/overload.h"

namespace tolvane::inline core {

std::optional<std::string> GinKind::string_member(std::string_view text, std::string_view field) {
  auto v = json_top_member_text(text, field);
  if (!v || v->size() < 2 || v->front() != '"') return std::nullopt;
  std::string_view inner = v->substr(1, v->size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto parsed = Json::parse(*v);
  if (!parsed.ok() || !parsed->is_string()) return std::nullopt;
  return std::move(parsed->str());
}

bool GinKind::declared(const StoredDocs& docs, std::string_view field) {
  return docs.catalog().declares(&IndexHint::fulltext, field);
}

void GinKind::install(std::string_view field, GINIndex index) {
  indexes_.insert_or_assign(std::string(field), Entry{std::move(index), 0, nullptr});
}

bool GinKind::remove(std::string_view field) { return indexes_.erase(asv(field)) > 0; }

const GINIndex* GinKind::find(std::string_view field) const {
  auto it = indexes_.find(asv(field));
  return it == indexes_.end() ? nullptr : &it->second.index;
}

size_t GinKind::stale_positions(std::string_view field) const {
  auto it = indexes_.find(asv(field));
  return it == indexes_.end() ? 0 : it->second.stale;
}

bool GinKind::rebuilding(std::string_view field) const {
  auto it = indexes_.find(asv(field));
  return it != indexes_.end() && it->second.rebuild != nullptr;
}

std::vector<std::string> GinKind::fields() const {
  std::vector<std::string> out;
  out.reserve(indexes_.size());
  for (const auto& [f, _] : indexes_) out.push_back(f);
  std::sort(out.begin(), out.end());
  return out;
}

void GinKind::build(const StoredDocs& docs, std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> strings;
  std::string scratch;
  for (uint64_t id : docs.all_hashes()) {
    auto text = docs.stored_text(id, scratch);
    if (!text) continue;
    if (auto s = string_member(*text, field)) strings.emplace_back(id, std::move(*s));
  }
  indexes_.insert_or_assign(std::string(field),
                            Entry{GINIndex::build(strings, std::string(field)), 0, nullptr});
}

void GinKind::prepare_save(const StoredDocs&) {
  for (auto& [_, entry] : indexes_) entry.index.merge_pending();
}

void GinKind::rebuild(const StoredDocs& docs, std::string_view field) {
  if (declared(docs, field)) {
    build(docs, field);
  } else {
    remove(field);
  }
}

void GinKind::rebuild_declared(const StoredDocs& docs) {
  for (const std::string& f : docs.catalog().declared_fields(&IndexHint::fulltext)) build(docs, f);
}

void GinKind::build_declared(const StoredDocs& docs, std::string_view,
                             std::span<const std::string> fields) {
  for (const std::string& f : fields) build(docs, f);
}

void GinKind::declaration_removed(const StoredDocs& docs, std::string_view, IndexMethod,
                                  std::string_view field) {
  if (find(field)) rebuild(docs, field);
}

void GinKind::start_rebuild(Entry& entry) {
  entry.rebuild = std::make_unique<Rebuild>();
  Rebuild& r = *entry.rebuild;
  r.index = GINIndex(entry.index.name());
  r.walk_end = entry.index.doc_ids().size();
  // Room up front for every node walked and for the new ones of the writes
  // a walk lasts (one step per kRebuildEvery writes): the set does not grow
  // during a write made one by one.
  r.seen.reserve(r.walk_end + r.walk_end / (kRebuildStep / kRebuildEvery) + 1024);
}

void GinKind::advance_rebuild(const StoredDocs& docs, std::string_view field, Entry& entry) {
  Rebuild& r = *entry.rebuild;
  if (++r.writes < kRebuildEvery) return;
  r.writes = 0;
  walk(docs, field, entry, kRebuildStep);
}

void GinKind::finish_rebuild(const StoredDocs& docs, std::string_view field, Entry& entry) {
  walk(docs, field, entry, entry.rebuild->walk_end);
}

void GinKind::walk(const StoredDocs& docs, std::string_view field, Entry& entry, size_t positions) {
  Rebuild& r = *entry.rebuild;
  const std::vector<uint64_t>& ids = entry.index.doc_ids();
  std::string scratch;
  for (const size_t end = std::min(r.walk_end, r.next + positions); r.next < end; ++r.next) {
    const uint64_t id = ids[r.next];
    if (!r.seen.insert(id).second) continue;
    auto text = docs.stored_text(id, scratch);
    if (!text) continue;
    if (auto s = string_member(*text, field)) r.index.insert_doc(id, *s);
  }
  if (r.next < r.walk_end) return;
  entry.index.retire(retired_);
  entry.index = std::move(r.index);
  entry.stale = r.stale;
  retired_.take_map(r.seen);
  entry.rebuild.reset();
}

void GinKind::on_event(const StoredDocs& docs, const IndexEvent& event,
                       std::vector<std::string>& touched) {
  if (indexes_.empty()) return;
  // What replaced indexes still hold is freed a piece per write.
  if (!retired_.empty()) retired_.step(kReleaseBytesPerWrite);
  // A rebuild steps with every write but those the log replays (a rebuild
  // named then runs once after the replay). The walk reads the stored
  // nodes as they stand: a node whose event is still to come is read as it
  // was, and its event then counts that position stale.
  const bool stepping = !docs.replaying_log();
  // One changed document: its new string is appended, its old one left
  // stale; a field whose index is half stale is built again.
  std::vector<uint32_t> keys;
  auto changed = [&](uint64_t id, std::optional<std::string_view> old_text,
                     std::optional<std::string_view> new_text) {
    for (auto& [field, entry] : indexes_) {
      std::optional<std::string_view> before, after;
      if (old_text) before = json_top_member_text(*old_text, field);
      if (new_text) after = json_top_member_text(*new_text, field);
      if (before == after) continue;
      const bool was_string = before && !before->empty() && before->front() == '"';
      const bool is_string = after && !after->empty() && after->front() == '"';
      if (!was_string && !is_string) continue;
      Rebuild* r = entry.rebuild.get();
      // Whether the new index holds a position of this node (read by the
      // walk or added by an earlier write); the node needs no reading now.
      const bool seen = r && !r->seen.insert(id).second;
      std::optional<std::string> now;
      if (is_string) now = string_member(*new_text, field);
      if (now) {
        entry.index.insert_doc(id, *now);
        if (r) r->index.insert_doc(id, *now);
      }
      if (!was_string) continue;
      // The old string held a position only when it had trigrams.
      auto old = string_member(*old_text, field);
      if (!old) continue;
      text_trigram_keys(*old, keys);
      if (keys.empty()) continue;
      if (r && seen) ++r->stale;
      if (2 * ++entry.stale <= entry.index.doc_ids().size() || entry.rebuild) continue;
      if (stepping) {
        // The node of this write is taken as the write left it (its
        // record may not be stored yet), and is not read.
        start_rebuild(entry);
        entry.rebuild->seen.insert(id);
        if (now) entry.rebuild->index.insert_doc(id, *now);
        // A small index is built again at once: reading its few nodes
        // costs no more than a step.
        if (entry.index.doc_ids().size() <= kRebuildStep) finish_rebuild(docs, field, entry);
      } else {
        touched.push_back(field);
      }
    }
  };
  std::visit(
      Overload{
          [&](const NodeUpserted& e) { changed(e.id, e.old_text, e.new_text); },
          [&](const NodeRemoved& e) {
            if (e.old_text) {
              changed(e.id, e.old_text, std::nullopt);
            } else {
              // The old text could not be read: every index may hold the node.
              for (const auto& [field, _] : indexes_) touched.push_back(field);
            }
          },
          [&](const RecordRewritten& e) { changed(e.id, e.old_text, e.new_text); },
          [&](const SchemaChanged& e) {
            fields_touched_by(docs.catalog(), e, &IndexHint::fulltext, {IndexMethod::Gin},
                              indexes_, touched);
          },
          [&](const VectorPut&) {}, [&](const VectorRemoved&) {}},
      event);
  if (!stepping) return;
  for (auto& [field, entry] : indexes_)
    if (entry.rebuild) advance_rebuild(docs, field, entry);
}

}  // namespace tolvane::core
