// A node as text, for tests that compare what memory holds with what a
// reopen brings back.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"

namespace tolvane {

// The node's document (as stored; with `stamps` false, parsed and printed
// without `_created_unix` and `_updated_unix`), "-" when there is none, its
// vectors of the fields emb and emb2, and its outgoing edges with their
// types and metadata, sorted.
inline std::string node_state(const CoreDB& db, std::string_view slug, bool stamps = true) {
  const uint64_t id = node_id_of(slug);
  std::string out = std::string(slug) + "=";
  auto text = db.get(slug);
  if (!text) {
    out += "-";
  } else if (stamps) {
    out += *text;
  } else {
    Json doc = *Json::parse(*text);
    doc.erase("_created_unix");
    doc.erase("_updated_unix");
    out += doc.dump();
  }
  out += "\n";
  for (const char* field : {"emb", "emb2"}) {
    const VectorStore* vs = db.vector_store(field);
    auto v = vs ? vs->get(id) : std::nullopt;
    if (!v) continue;
    out += std::string("  ") + field + ":";
    for (float x : *v) out += " " + std::to_string(x);
    out += "\n";
  }
  std::vector<std::string> edges;
  for (const Edge& e : db.edge_store().forward(id)) {
    auto meta = db.edge_all_attrs(e);
    edges.push_back(std::to_string(e.other) + " " + std::to_string(e.type_id) + " " +
                    (meta ? meta->dump() : "-"));
  }
  std::sort(edges.begin(), edges.end());
  for (const std::string& e : edges) out += "  -> " + e + "\n";
  return out;
}

}  // namespace tolvane
