#include "core/bm25_kind.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/core_db.h"
#include "core/field_index_schema.h"
#include "core/gin_kind.h"
#include "util/json_scan.h"
#include "util/overload.h"

namespace tolvane::inline core {

namespace {

bool holds_string(std::optional<std::string_view> text, std::string_view field) {
  if (!text) return false;
  auto v = json_top_member_text(*text, field);
  return v && !v->empty() && v->front() == '"';
}

}  // namespace

bool Bm25Kind::declared(const CoreDB& db, std::string_view field) {
  return field_declared(db, &IndexHint::bm25, field);
}

bool Bm25Kind::remove(std::string_view field) { return indexes_.erase(asv(field)) > 0; }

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

void Bm25Kind::build(const CoreDB& db, std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  std::string scratch;
  for (uint64_t id : db.all_hashes()) {
    auto text = db.stored_text(id, scratch);
    if (!text) continue;
    if (auto s = GinKind::string_member(*text, field)) docs.emplace_back(id, std::move(*s));
  }
  indexes_.insert_or_assign(std::string(field), Bm25Index::build(std::string(field), docs));
}

void Bm25Kind::rebuild(const CoreDB& db, std::string_view field) {
  if (declared(db, field)) {
    build(db, field);
  } else {
    remove(field);
  }
}

void Bm25Kind::on_event(const CoreDB& db, const IndexEvent& event,
                        std::vector<std::string>& touched) {
  if (indexes_.empty()) return;
  auto changed = [&](std::optional<std::string_view> old_text, std::string_view new_text) {
    for (const auto& [field, _] : indexes_) {
      if (holds_string(new_text, field) || holds_string(old_text, field)) touched.push_back(field);
    }
  };
  std::visit(
      Overload{
          [&](const NodeUpserted& e) { changed(e.old_text, e.new_text); },
          [&](const NodeRemoved& e) {
            for (auto& [_, index] : indexes_) index.delete_doc(e.id);
          },
          [&](const RecordRewritten& e) { changed(e.old_text, e.new_text); },
          [&](const SchemaChanged& e) {
            fields_touched_by(db, e, &IndexHint::bm25, {IndexMethod::Bm25}, indexes_, touched);
          },
          [&](const VectorPut&) {}, [&](const VectorRemoved&) {}},
      event);
}

}  // namespace tolvane::core
