#include "core/document_facts.h"

namespace tolvane::inline core {

namespace {

// Notes that the document holds the reserved member `key` names, if it
// names one the upsert adds.
void note_present(DocumentFacts& f, std::string_view key) {
  if (key == "_created_unix") {
    f.has_created = true;
  } else if (key == "_updated_unix") {
    f.has_updated = true;
  } else if (key == "_id") {
    f.has_id = true;
  } else if (key == "_key") {
    f.has_key = true;
  }
}

}  // namespace

DocumentFacts document_facts(const Json& payload) {
  DocumentFacts f;
  if (!payload.is_object()) return f;
  f.object = true;
  f.empty = payload.obj().empty();
  if (f.empty) return f;
  // One pass over the sorted members: the reserved names sort together
  // ('_' lies between the capitals and the small letters).
  for (const auto& [key, value] : payload.obj()) {
    if (key.empty()) continue;
    if (key[0] > '_') break;
    if (key[0] != '_') continue;
    if (key == "_collection") {
      if (value.is_string()) f.collection = value.str();
    } else {
      note_present(f, key);
    }
  }
  return f;
}

namespace {

class FactsSink final : public JsonMemberSink {
 public:
  explicit FactsSink(DocumentFacts& f) : f_(f) {}

  void member(std::string_view key, std::string_view value, JsonKind kind) override {
    f_.empty = false;
    if (kind == JsonKind::Object) {
      // Any object member may be the document's geometry; one whose text
      // cannot name `coordinates` is not.
      if (value.find("coordinates") != std::string_view::npos ||
          value.find('\\') != std::string_view::npos) {
        f_.value_needed = true;
      }
    }
    if (key.empty() || key[0] != '_') return;
    if (key == "_collection") {
      // A later member of the same name replaces an earlier one.
      f_.collection.reset();
      if (kind != JsonKind::String) return;
      std::string_view inner = value.substr(1, value.size() - 2);
      if (inner.find('\\') != std::string_view::npos) {
        f_.value_needed = true;
        return;
      }
      f_.collection = inner;
    } else {
      note_present(f_, key);
    }
  }

 private:
  DocumentFacts& f_;
};

}  // namespace

Result<DocumentFacts> scan_document_facts(std::string_view text, JsonParseScratch& scratch) {
  DocumentFacts f;
  FactsSink sink(f);
  auto kind = json_check(text, scratch, &sink);
  if (!kind.ok()) return kind.error();
  if (*kind != JsonKind::Object) return DocumentFacts{};
  f.object = true;
  return f;
}

}  // namespace tolvane::core
