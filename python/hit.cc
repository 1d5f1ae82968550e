/*
 * Builds the Python classes Hit and EdgeHit and turns query results into lists of Hit objects. A
 * hit either owns its slug and payload strings, or points into one query::TextRows that a capsule
 * keeps alive and that every such hit holds. hit_payload hides that difference from both the
 * payload property and __repr__. make_hit constructs each PyHit in place in a freshly allocated
 * instance, and hit_list fills a list sized once, so no Python append runs per item. register_hit
 * must run before any conversion, because make_hit looks up the registered type.
 */
#include "hit.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

namespace tolvane::py {

std::string quoted_literal(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          // A second digit is written only from 16 up, so a byte below 16 prints as one digit.
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// Shared text rows are checked first, then an owned payload. The returned view points into the hit
// itself or into its owner's rows, so it is valid only while the hit lives.
std::optional<std::string_view> hit_payload(const PyHit& h) {
  if (h.rows) return (*h.rows)[h.row];
  if (h.payload) return std::string_view(*h.payload);
  return std::nullopt;
}

// The slug is quoted and escaped, but the payload is appended as it stands, since it is already
// JSON text.
std::string hit_repr(const PyHit& h) {
  std::string out = "Hit(slug=" + quoted_literal(h.slug) + ", payload=";
  const std::optional<std::string_view> payload = hit_payload(h);
  if (!payload) {
    out += "None";
  } else {
    std::string_view p = *payload;
    // Suppose a payload is 100 bytes long and byte 80 is the second byte of a two-byte UTF-8
    // character. Then cut backs up to 79 and the character is left out whole rather than split. If
    // byte 80 starts a character, cut stays at 80. Continuation bytes are the ones whose top two
    // bits are 10, which the 0xC0 mask tests.
    if (p.size() > 80) {
      size_t cut = 80;
      // Back up to the first byte of the character that byte 80 falls in.
      while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
      p = p.substr(0, cut);
    }
    out += p;
  }
  out += ")";
  return out;
}

// Each of from, to and type prints as Some("...") or None; meta_json is left out of the repr.
std::string edge_hit_repr(const PyEdgeHit& e) {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? "Some(" + quoted_literal(*s) + ")" : std::string("None");
  };
  return "EdgeHit(from=" + opt(e.from_slug) + ", to=" + opt(e.to_slug) +
         ", type=" + opt(e.edge_type) + ")";
}

namespace {

// A Hit holding the two strings, moved in: made in place in a new instance
// of the registered class (looked up once).
nb::object make_hit(PyHit&& h) {
  // The type handle is looked up on the first call only, which needs register_hit to have run
  // already.
  static const nb::handle type = nb::type<PyHit>();
  // inst_alloc gives uninitialized storage. The placement new builds the PyHit in it, and
  // inst_mark_ready lets nanobind treat the instance as constructed from then on.
  nb::object hit = nb::inst_alloc(type);
  new (nb::inst_ptr<PyHit>(hit)) PyHit(std::move(h));
  nb::inst_mark_ready(hit);
  return hit;
}

nb::object make_hit(std::string&& slug, std::optional<std::string>&& payload) {
  return make_hit(PyHit{std::move(slug), std::move(payload)});
}

// A list of n rows, the Hit of row i made by row(i), sized once.
template <class Row>
nb::list hit_list(size_t n, Row&& row) {
  // PyList_New returns null with a Python error set when it fails, and nb::python_error picks up
  // that error.
  nb::list out = nb::steal<nb::list>(PyList_New(Py_ssize_t(n)));
  if (!out.is_valid()) throw nb::python_error();
  // PyList_SET_ITEM steals the reference that release() hands over, so no extra reference count is
  // added. It is meant for the empty slots of a fresh list, which is why the list is sized up
  // front.
  for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), row(i).release().ptr());
  return out;
}

}  // namespace

// `rows` is taken by value, so the slugs are moved out of this copy, and each payload is dumped to
// JSON text here, with the interpreter lock held.
nb::list to_py_hits(HitList rows) {
  return hit_list(rows.size(), [&](size_t i) {
    Hit& h = rows[i];
    std::optional<std::string> payload;
    if (h.payload) payload = h.payload->dump();
    return make_hit(std::move(h.slug), std::move(payload));
  });
}

// Converts its own by-value vector through the moving version.
nb::list to_py_hits(std::vector<query::TextHit> rows) { return to_py_hits_moved(rows); }

nb::list to_py_hits_moved(std::vector<query::TextHit>& rows) {
  return hit_list(rows.size(), [&](size_t i) {
    return make_hit(std::move(rows[i].slug), std::move(rows[i].payload));
  });
}

nb::list to_py_hits(query::TextRows rows) {
  // A lone row (a count, say) is its own payload: nothing to share.
  if (rows.size() == 1) {
    rows.text.resize(rows.ends[0]);
    return hit_list(1, [&](size_t) {
      return make_hit(std::string(), std::optional<std::string>(std::move(rows.text)));
    });
  }
  // The rows are moved to the heap. The capsule deletes them when its last reference goes, and
  // every hit below holds one, so each hit's rows pointer stays valid while any of them is alive.
  auto* held = new query::TextRows(std::move(rows));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<query::TextRows*>(p); });
  return hit_list(held->size(), [&](size_t i) {
    // Each hit gets an empty slug, no owned payload, a reference to the capsule, the shared rows
    // and its own index i.
    return make_hit(PyHit{std::string(), std::nullopt, owner, held, i});
  });
}

void register_hit(nb::module_& m) {
  // Pooled: a query hands out many short-lived hits, and a freed one is kept
  // for the next instead of being allocated and registered again.
  nb::class_<PyHit>(m, "Hit", nb::pooled(),
                    "A single result row from a query.\n\n"
                    "``DB.query``, ``DB.explain`` and ``DB.show`` return them; they are not built\n"
                    "by hand.\n\n"
                    "Attributes:\n"
                    "    slug: the node's slug, or \"\" for a computed row (an aggregate,\n"
                    "        a group, a plan step).\n"
                    "    payload: the row as compact JSON text with sorted keys, or None;\n"
                    "        ``json.loads`` it.")
      .def_prop_ro(
          "slug", [](const PyHit& h) { return h.slug; },
          "The node's slug, or \"\" for a computed row.")
      .def_prop_ro(
          "payload",
          [](const PyHit& h) -> std::optional<nb::str> {
            // A str is built from the view on every read, so a shared row's text is copied into
            // Python only when its payload is asked for.
            const std::optional<std::string_view> p = hit_payload(h);
            if (!p) return std::nullopt;
            return nb::str(p->data(), p->size());
          },
          "The row as compact JSON text with sorted keys, or None; ``json.loads`` it.")
      .def("__repr__", &hit_repr,
           "``Hit(slug=\"...\", payload=...)``, the payload cut to its first 80 bytes.");
}

// Registered like Hit, but without pooling.
void register_edge_hit(nb::module_& m) {
  nb::class_<PyEdgeHit>(m, "EdgeHit",
                        "A resolved edge from a graph query or edge inspection call.\n\n"
                        "Neither exists yet, so no method returns one today; the class is\n"
                        "registered so that code can already name it.\n\n"
                        "Attributes:\n"
                        "    from_slug: slug of the source node, or None.\n"
                        "    to_slug: slug of the target node, or None.\n"
                        "    edge_type: the edge type, or None.\n"
                        "    meta_json: the edge metadata as JSON text, or None.")
      .def_prop_ro(
          "from_slug", [](const PyEdgeHit& e) { return e.from_slug; },
          "Slug of the source node, or None.")
      .def_prop_ro(
          "to_slug", [](const PyEdgeHit& e) { return e.to_slug; },
          "Slug of the target node, or None.")
      .def_prop_ro(
          "edge_type", [](const PyEdgeHit& e) { return e.edge_type; },
          "The edge type, or None.")
      .def_prop_ro(
          "meta_json", [](const PyEdgeHit& e) { return e.meta_json; },
          "The edge metadata as JSON text, or None.")
      .def("__repr__", &edge_hit_repr,
           "``EdgeHit(from=Some(\"...\"), to=..., type=...)``; None for a missing part.");
}

}  // namespace tolvane::py
