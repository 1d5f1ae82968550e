// DB methods: each converts its arguments (a type error first, even on a
// closed database), borrows the CoreDB for one call and converts the result.
#include "db.h"

#include "convert.h"

namespace tolvane::py {

CoreDB& PyDB::open() {
  if (!db) raise_io("DB is closed");
  return *db;
}

namespace {

const char* kDBDoc = R"(An embedded graph + document database.

Example::

    import tolvane
    db = tolvane.DB()                      # in memory
    # tolvane.DB("data/mydb") opens (or creates) a directory database
    db.put("users/ada", '{"_collection": "users", "_key": "ada", "name": "Ada"}')
    db.put("users/bob", '{"_collection": "users", "_key": "bob", "name": "Bob"}')
    db.link("users/ada", "users/bob", "knows")
    db.get("users/ada")                    # the stored JSON text
    db.node_count(), db.edge_count()       # (2, 1)
    db.close()
)";

void init_db(PyDB* self, nb::handle path) {
  auto p = arg_opt_str(path, "path");
  if (p) {
    auto opened = CoreDB::open(std::string(*p));
    if (!opened.ok()) raise_core(opened.error());
    new (self) PyDB{std::move(*opened)};
    return;
  }
  new (self) PyDB{std::make_unique<CoreDB>()};
}

}  // namespace

void register_db(nb::module_& m) {
  using namespace nb::literals;
  nb::class_<PyDB>(m, "DB", kDBDoc)
      .def("__init__", &init_db, "path"_a.none() = nb::none(),
           nb::sig("def __init__(self, path: str | None = None) -> None"))
      .def(
          "put",
          [](PyDB& self, nb::handle key, nb::handle json) {
            auto k = arg_str(key, "key");
            auto j = arg_str(json, "json");
            check(self.open().put(k, j));
          },
          "key"_a.none(), "json"_a.none(), nb::sig("def put(self, key: str, json: str) -> None"),
          "Store a node.\n\n``json`` must contain ``_collection`` and ``_key``.")
      .def(
          "get",
          [](PyDB& self, nb::handle key) -> nb::object {
            auto k = arg_str(key, "key");
            auto text = self.open().get(k);
            if (!text) return nb::none();
            return str_lossy(*text);
          },
          "key"_a.none(), nb::sig("def get(self, key: str) -> str | None"),
          "Retrieve a node's raw JSON string, or ``None``.")
      .def(
          "remove",
          [](PyDB& self, nb::handle key) {
            auto k = arg_str(key, "key");
            if (self.db) self.db->remove(k);
          },
          "key"_a.none(), nb::sig("def remove(self, key: str) -> None"),
          "Delete a node (and its edges).")
      .def(
          "contains",
          [](PyDB& self, nb::handle key) {
            auto k = arg_str(key, "key");
            return self.open().contains(k);
          },
          "key"_a.none(), nb::sig("def contains(self, key: str) -> bool"),
          "Return ``True`` if the node exists.")
      .def(
          "link",
          [](PyDB& self, nb::handle from, nb::handle to, nb::handle edge_type) {
            auto f = arg_str(from, "from");
            auto t = arg_str(to, "to");
            auto e = arg_str(edge_type, "edge_type");
            if (self.db) check(self.db->link(f, t, e));
          },
          "from"_a.none(), "to"_a.none(), "edge_type"_a.none(),
          nb::sig("def link(self, from_: str, to: str, edge_type: str) -> None"),
          "Create a directed edge: ``from -[edge_type]-> to``.")
      .def(
          "link_meta",
          [](PyDB& self, nb::handle from, nb::handle to, nb::handle edge_type,
             nb::handle meta_json) {
            auto f = arg_str(from, "from");
            auto t = arg_str(to, "to");
            auto e = arg_str(edge_type, "edge_type");
            auto j = arg_str(meta_json, "meta_json");
            check(self.open().link_meta(f, t, e, j));
          },
          "from"_a.none(), "to"_a.none(), "edge_type"_a.none(), "meta_json"_a.none(),
          nb::sig("def link_meta(self, from_: str, to: str, edge_type: str, meta_json: str) -> None"),
          "Create a directed edge with JSON metadata. Primitive attributes route to\n"
          "the fast lane; the rest ride the JSON bag.")
      .def(
          "unlink",
          [](PyDB& self, nb::handle from, nb::handle to, nb::handle edge_type) {
            auto f = arg_str(from, "from");
            auto t = arg_str(to, "to");
            auto e = arg_str(edge_type, "edge_type");
            if (self.db) self.db->unlink(f, t, e);
          },
          "from"_a.none(), "to"_a.none(), "edge_type"_a.none(),
          nb::sig("def unlink(self, from_: str, to: str, edge_type: str) -> None"),
          "Remove a directed edge.")
      .def(
          "node_count", [](PyDB& self) { return self.open().node_count(); },
          nb::sig("def node_count(self) -> int"), "Total number of nodes.")
      .def(
          "edge_count", [](PyDB& self) { return self.open().edge_count(); },
          nb::sig("def edge_count(self) -> int"), "Total number of edges.")
      .def(
          "close", [](PyDB& self) { self.db.reset(); }, nb::sig("def close(self) -> None"))
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); },
          nb::sig("def __enter__(self) -> DB"))
      .def(
          "__exit__",
          [](PyDB& self, nb::handle, nb::handle, nb::handle) {
            self.db.reset();
            return false;
          },
          "_et"_a.none(), "_ev"_a.none(), "_tb"_a.none(),
          nb::sig("def __exit__(self, _et: object, _ev: object, _tb: object) -> bool"))
      .def("__repr__", [](const PyDB& self) { return self.db ? "DB(open)" : "DB(closed)"; });
}

}  // namespace tolvane::py
