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
  indexes_.insert_or_assign(std::string(field), Entry{std::move(index), 0});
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
                            Entry{GINIndex::build(strings, std::string(field)), 0});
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

void GinKind::on_event(const StoredDocs& docs, const IndexEvent& event,
                       std::vector<std::string>& touched) {
  if (indexes_.empty()) return;
  // One changed document: its new string is appended, its old one left
  // stale; a field whose index is half stale is named for a rebuild.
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
      if (is_string) {
        if (auto s = string_member(*new_text, field)) entry.index.insert_doc(id, *s);
      }
      if (!was_string) continue;
      // The old string held a position only when it had trigrams.
      auto old = string_member(*old_text, field);
      if (!old) continue;
      text_trigram_keys(*old, keys);
      if (keys.empty()) continue;
      if (2 * ++entry.stale > entry.index.doc_ids().size()) touched.push_back(field);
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
}

}  // namespace tolvane::core
