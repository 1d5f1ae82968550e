// Hit: one result row of a read query, as every read path returns it.
//
// A row that stands for one node carries the node's slug and id; a computed
// row (groups, aggregates, EXPLAIN, SHOW, graph executors) has an empty slug
// and id 0, and its payload is a JSON object.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tolvane::inline query {

struct Hit {
  std::string slug;              // empty for a computed row
  std::optional<Json> payload;   // absent only for an unreadable record with no projection
  uint64_t id = 0;               // node id; 0 for a computed row

  // A computed row: empty slug, id 0, the given object as payload.
  static Hit computed(Json object) { return Hit{std::string(), std::move(object), 0}; }

  friend bool operator==(const Hit&, const Hit&) = default;
};

using HitList = std::vector<Hit>;

// A row with its payload as text: the payload's compact JSON text with
// sorted keys (its dump).
struct TextHit {
  std::string slug;                    // empty for a computed row
  std::optional<std::string> payload;  // absent where a Hit's payload is
};

// Computed rows (empty slug, a payload each) as their payload texts, as a
// TextHit holds them, written end to end into one buffer: a row costs no
// allocation of its own.
struct TextRows {
  std::string text;           // the rows' texts, end to end
  std::vector<size_t> ends;   // where each row's text ends in `text`

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  size_t begin_of(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  std::string_view operator[](size_t i) const {
    return std::string_view(text).substr(begin_of(i), ends[i] - begin_of(i));
  }
  // Ends the row whose text was appended to `text` since the last row.
  void end_row() { ends.push_back(text.size()); }
  void push_back(std::string_view row) {
    text.append(row);
    end_row();
  }
  // Keeps the first n rows.
  void truncate(size_t n) {
    if (n >= ends.size()) return;
    text.resize(begin_of(n));
    ends.resize(n);
  }
  // The rows as TextHits.
  std::vector<TextHit> hits() const {
    std::vector<TextHit> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.push_back(TextHit{std::string(), std::string((*this)[i])});
    return out;
  }
};

}  // namespace tolvane::query
