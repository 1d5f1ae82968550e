// Hit and EdgeHit: the result records handed to Python.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "query/result_set_hit.h"
#include "util/thread_spares.h"

namespace tolvane::py {

namespace nb = nanobind;

// One result row: the slug (empty for computed rows) and the payload as
// compact JSON text with sorted keys (none when the row has no payload), or
// row `row` of text rows that `owner` keeps (a computed row whose payload is
// that row's text).
struct PyHit {
  std::string slug;
  std::optional<std::string> payload;
  nb::object owner;                           // holds *rows
  const query::TextRows* rows = nullptr;
  size_t row = 0;
};

// The hit's payload text, or none.
std::optional<std::string_view> hit_payload(const PyHit& h);

// A resolved edge; registered so Python code can name it.
struct PyEdgeHit {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;
};

// "Hit(slug=\"...\", payload=...)": the payload's first 80 bytes, cut at a
// character boundary.
std::string hit_repr(const PyHit& h);
// "EdgeHit(from=Some(\"...\"), to=None, type=...)".
std::string edge_hit_repr(const PyEdgeHit& e);
// The text as a double-quoted literal with backslash escapes.
std::string quoted_literal(std::string_view s);

// Result rows as a list of Hit objects.
nb::list to_py_hits(HitList rows);
nb::list to_py_hits(std::vector<query::TextHit> rows);
// The same, the strings moved out of `rows` (which keeps its memory).
nb::list to_py_hits_moved(std::vector<query::TextHit>& rows);
// The same: the hits share the rows, and a payload is made into a str
// only when it is read.
nb::list to_py_hits(query::TextRows rows);

// The calling thread's list of text rows, reused between calls; a list made
// while the thread's is held (by code a conversion runs) is its own. Empty
// when handed out and when given back; one grown past 64 rows gives its
// memory back.
using TextRowList = util::ThreadLentVector<query::TextHit, 64>;

void register_hit(nb::module_& m);
void register_edge_hit(nb::module_& m);

}  // namespace tolvane::py
