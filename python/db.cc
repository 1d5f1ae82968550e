// DB methods: each converts its arguments (a type error first, even on a
// closed database), borrows the CoreDB for one call and converts the result.
#include "db.h"

#include "convert.h"
#include "engine/remote_sync.h"
#include "exec/open_database.h"
#include "files/database_files.h"

namespace tolvane::py {

// Every bound method that needs the database reaches the CoreDB through here: a closed handle
// raises OSError "DB is closed" before the core is asked anything, and a core whose check_usable
// returns an error Status has that error's text raised as OSError, so no call runs on a database
// that refuses to be used.
CoreDB& PyDB::open() {
  if (!db) raise_io("DB is closed");
  // The usability check is repeated on every call rather than once at open, so a state the core
  // reports later is caught on the next call.
  if (auto st = db->check_usable(); !st.ok()) raise_core(st.error());
  return *db;
}

// Closing twice is harmless: the null test returns at once. The lambdas for link, unlink and
// remove test the same pointer, which is why they do nothing after this has run.
void PyDB::close() {
  if (!db) return;
  // A database in memory or in a directory is dropped at once; a remote one is dropped only under
  // the call lock.
  if (!db->is_remote()) {
    db.reset();
    return;
  }
  // Holding `calls` while resetting waits for a call that is already running on another thread to
  // finish, so the CoreDB is never destroyed under it; the docstring says calls on a remote
  // database wait on the network while other Python threads run and run one at a time.
  std::lock_guard<CallLock> in_call(calls);
  db.reset();
}

namespace {

// The class docstring states promises the lambdas in register_db keep: every argument is converted
// before the closed check, and only link, unlink and remove skip the call on a closed database.
// Changing either side alone makes the other wrong.
const char* kDBDoc = R"doc(An embedded graph + document database.

``DB()`` (or ``DB(None)``) is a database in memory that never touches the
disk. ``DB(path)`` opens the directory ``path``, creating it when missing:
the directory is locked while the database is open (``db.lock`` and the
directory itself), every change is written to ``wal.log`` (and synced, as
``SET WAL_SYNC`` says) before it is applied, and the log is replayed on the
next open; a damaged log tail is cut back to the last good entry, and the
bytes removed are kept in ``wal.log.cut``. The
files of a compacted image are checked against the CRC-32C checksums the
compaction recorded: a damaged one refuses the open (a damaged saved text
index is rebuilt instead), and a read of damaged document bytes raises
tolvane.StorageError naming the file and the offset. The edge files are
read and checked when a call first uses the edges: damage there raises
tolvane.StorageError naming the file from that call and every later one
that uses them.

A node is a JSON object stored under a slug, conventionally
``"collection/key"``; a top-level ``_collection`` member files it in that
collection, which SQL names in FROM. Edges are directed, typed, and may
carry JSON metadata; a node need not exist to be linked.

Errors:
    OSError (IOError): the database refused the call; the message is the
        database's own, e.g. "payload must be a JSON object".
    TypeError: an argument has the wrong type; the message names it, e.g.
        "argument 'key': 'int' object cannot be converted to 'str'".
    tolvane.StorageError: a write to the database's files failed and
        cannot be recovered from.

After ``close()`` every method raises ``OSError("DB is closed")``, except
``link``, ``unlink`` and ``remove``, which do nothing, and ``close`` itself.
Arguments are converted first, so a badly typed one raises TypeError even
on a closed database.

A directory database belongs to the process that opened it. In a child
made with ``os.fork()`` (a ``multiprocessing`` pool with the fork start
method included) every method but ``close`` raises
``OSError("database was opened by another process")``, and dropping or
closing the object there touches none of the directory's files. The child
holds no part of the directory's lock: the parent's ``close()`` releases
it, and the parent may open the directory again, while the child lives.

Example::

    import json, tolvane
    with tolvane.DB() as db:                        # in memory
        db.put("users/ada", '{"_collection": "users", "name": "Ada"}')
        db.put("users/bob", '{"_collection": "users", "name": "Bob"}')
        db.link("users/ada", "users/bob", "knows")
        json.loads(db.get("users/ada"))["_key"]     # 'ada'
        db.node_count(), db.edge_count()            # (2, 1)
        db.query("SELECT name FROM users WHERE name = $1", ["Bob"])
        # [Hit(slug="users/bob", payload={"name":"Bob"})]
    # tolvane.DB("data/mydb") opens (or creates) a directory database
)doc";

// Shown as the docstring of `compact`, which passes the CoreDB to files::compact and raises its
// failed Status through check.
const char* kCompactDoc = R"doc(Flush WAL snapshot and truncate the log.

Folds the directory database into a compact image: one record per node in
``payloads.bin``, the vector files without superseded vectors, the topology
files, ``snapshot.json`` and the saved text indexes; ``wal.log`` then holds
its header only, and the next open loads the image instead of replaying the
history. The image records the checksums of its files, which later opens
check. It is committed at one point: a failure or a crash before it leaves
the previous image, one after it the new one, whose install the next open
finishes. Raises OSError with the failure's text (tolvane.StorageError when
a document it reads is damaged); a database in memory has nothing to
compact. Writes that
take the log past the larger of 64 MiB and the size of the image compact
on their own.)doc";

// The docstring of `__init__`; the embedded-NUL ValueError it mentions is raised in init_db before
// any open is tried.
const char* kInitDoc = R"doc(Open a database: in memory when ``path`` is None, else the directory
database at ``path`` (created, with any missing parents, when missing).
``path`` is a str: pass ``str(p)`` for a ``pathlib.Path``, which raises
TypeError.

Raises OSError when the directory cannot be opened, for instance
"database is locked by another process" while another DB has it open, or
when its "wal.log" is not a log of this system (nothing is changed then);
ValueError when ``path`` holds a NUL character, as ``open`` does.)doc";

// The docstring of `put`; the TypeError it mentions comes from arg_str, which runs before the
// database is reached.
const char* kPutDoc = R"doc(Store the JSON object ``json`` as node ``key``, over any old one.

No member is required. The stored text is ``json`` byte for byte with
reserved top-level members added: ``_updated_unix`` (milliseconds since the
epoch, set on every put) and, unless the text has them, ``_created_unix``
(the time of the key's first put), ``_id`` (the slug) and ``_key`` (the
slug after its first ``/``, or the whole slug). A top-level ``_collection``
member files the node in that collection.

Raises OSError when ``json`` is not valid JSON or not an object, or when
its ``_collection`` is longer than 65535 bytes; TypeError when ``key`` or
``json`` is not a str.)doc";

// The docstring of `link_meta`, whose lambda has no `self.db` test; that is why it raises OSError
// on a closed database, unlike `link`.
const char* kLinkMetaDoc = R"doc(Add a directed edge ``from_ -[edge_type]-> to`` carrying
the JSON value ``meta_json``.

Numbers and booleans of a metadata object are kept in typed attribute
columns, everything else as JSON. Queries read the members of an object
(as members of a MATCH edge variable); metadata that is not an object is
stored, but no query reads it.

Unlike ``link``, this raises OSError on a closed database. It also raises
OSError when ``meta_json`` is not valid JSON, when ``edge_type`` is longer
than 65535 bytes, or when a directory database would have to store more
than 65535 bytes of metadata for the edge; TypeError for an argument that
is not a str.)doc";

// The docstring of `open_s3`; the Python signature and defaults are declared in register_db.
const char* kOpenS3Doc = R"doc(Open a read-only database backed by S3.

``url`` ("s3://bucket" or "s3://bucket/prefix") names a compacted database
published to S3-compatible storage: its files and a ``manifest.json``
listing each with its size and CRC-32. The manifest, the snapshot, the
topology files, the saved text indexes and the vector files are fetched
whole at open and checked against the manifest and against the checksums
the image recorded; payloads are fetched on demand by ranged GET, in 64 KiB
blocks, into a cache bounded by ``cache_budget_bytes``: blocks stay in a RAM
tier (256 MiB), and with ``cache_dir`` the blocks it evicts are kept in a
disk tier of at most ``cache_budget_bytes`` bytes, which later opens of the
same image reuse. Every block, fetched or cached, is checked against the
image's block checksums (a cached one that differs is fetched again). The
cache directory and its folders must be the user's own and not writable by
others. Queries answer as the same image opened with ``DB(path)``.

Arguments:
    url: "s3://bucket/prefix" of the image.
    access_key_id: the access key id of the credentials.
    secret_access_key: the secret key; it never appears in a message.
    region: the bucket's region, e.g. "us-east-1".
    cache_budget_bytes: bytes the disk tier may hold (an int >= 0).
    cache_dir: a directory for the disk tier ("payloads/<image id>/" in
        it); None for the RAM tier alone.
    endpoint: base URL of an S3-compatible service; None for AWS. Without
        a scheme it is HTTPS.
    allow_http: must be True for an "http://" endpoint.

Writes that store a document (``put``, INSERT, UPDATE, ...) raise
tolvane.StorageError("tolvane: cannot write to remote payload store
(read-only)") and change nothing; edges, removals and schema changes act
in memory only and are lost at close; ``compact()`` does nothing. A
payload that cannot be fetched, or whose fetched block differs from the
image, raises tolvane.StorageError naming the object; a refused open raises OSError with the reason (the secret key is
never part of it). Nothing is ever written to the bucket.

Every request must connect within 10 s and finish within 60 s plus 1 s
per MiB it may carry (and ends sooner when under 1 byte/s for 30 s); a
failed request is not retried. While the open, or a call on the database
it returns, waits on the network, other Python threads run; calls on one
remote database run one at a time.

Examples::

    db = tolvane.DB.open_s3("s3://images/shop", key_id, secret, "eu-west-1",
                            0)                        # RAM cache only
    db = tolvane.DB.open_s3("s3://images/shop", key_id, secret, "eu-west-1",
                            2 << 30, cache_dir="/var/cache/tolvane",
                            endpoint="https://minio.internal:9000")
)doc";

// An int from 0 to 2**64 - 1 (bool refused); OverflowError outside it.
uint64_t arg_u64(nb::handle h, const char* name) {
  // Python's bool is a subclass of int, so PyLong_Check alone would let True through as 1; the
  // PyBool_Check refuses it with the same TypeError form arg_str uses.
  if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr())) {
    raise_arg_error(name, std::string("'") + Py_TYPE(h.ptr())->tp_name +
                              "' object cannot be converted to 'int'");
  }
  // PyLong_AsUnsignedLongLong returns all ones both for 2**64 - 1 and on failure, so only
  // PyErr_Occurred tells them apart: 2**64 - 1 is returned, while -1 or 2**64 raise.
  const unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The C API's own error is dropped and replaced with an OverflowError whose message names the
    // argument, e.g. "argument 'cache_budget_bytes': must be an int from 0 to 2**64 - 1".
    PyErr_Clear();
    std::string msg = "argument '";
    msg += name;
    msg += "': must be an int from 0 to 2**64 - 1";
    PyErr_SetString(PyExc_OverflowError, msg.c_str());
    throw nb::python_error();
  }
  return v;
}

// Every argument is converted before anything is opened, so a wrong type raises TypeError without
// touching the network. The string views point into the caller's Python objects, which stay alive
// for the whole call.
PyDB open_s3(nb::handle url, nb::handle access_key_id, nb::handle secret_access_key,
             nb::handle region, nb::handle cache_budget_bytes, nb::handle cache_dir,
             nb::handle endpoint, nb::handle allow_http) {
  auto u = arg_str(url, "url");
  auto key_id = arg_str(access_key_id, "access_key_id");
  auto secret = arg_str(secret_access_key, "secret_access_key");
  auto reg = arg_str(region, "region");
  const uint64_t budget = arg_u64(cache_budget_bytes, "cache_budget_bytes");
  auto dir = arg_opt_str(cache_dir, "cache_dir");
  auto ep = arg_opt_str(endpoint, "endpoint");
  const bool http = arg_bool(allow_http, "allow_http");
  // The credentials are built from owned copies because the open below runs without the GIL and
  // must not read Python objects.
  S3Credentials creds =
      S3Credentials::make(std::string(key_id), std::string(secret), std::string(reg));
  if (ep) creds.with_endpoint(std::string(*ep));
  creds.allow_http = http;
  // The cache directory is copied into an owned string because it is moved into
  // files::open_remote, which outlives the Python argument's view.
  std::optional<std::string> cache;
  if (dir) cache = std::string(*dir);
  // The open waits on the network: other Python threads run meanwhile. It
  // touches no Python object (the URL's bytes belong to `url`, which the
  // caller holds).
  auto opened = [&]() -> Result<std::unique_ptr<CoreDB>> {
    // The GIL is released only inside this immediately invoked lambda; it is taken back when
    // `unlocked` goes at the lambda's end, before any Python error is raised.
    nb::gil_scoped_release unlocked;
    auto remote = RemoteSync::from_url(u, creds);
    // A bad URL returns its error from the lambda instead of raising, because raising here would
    // happen without the GIL.
    if (!remote.ok()) return remote.error();
    return files::open_remote(*remote, budget, std::move(cache));
  }();
  // Raised only now, with the GIL held again, as OSError carrying the core's text.
  if (!opened.ok()) raise_core(opened.error());
  return PyDB{std::move(*opened)};
}

// nanobind hands `self` as uninitialised storage, so the PyDB is built in place with placement
// new; on every error path this function raises before any constructor runs, and nothing is built
// then.
void init_db(PyDB* self, nb::handle path) {
  auto p = arg_opt_str(path, "path");
  // As Python's own open() refuses such a path.
  if (p && p->find('\0') != std::string_view::npos) throw nb::value_error("embedded null byte");
  // A path opens or creates the directory database through exec::open_database, whose error is
  // raised as OSError.
  if (p) {
    auto opened = exec::open_database(std::string(*p));
    if (!opened.ok()) raise_core(opened.error());
    new (self) PyDB{std::move(*opened)};
    return;
  }
  // None, the default, gives a CoreDB in memory.
  new (self) PyDB{std::make_unique<CoreDB>()};
}

}  // namespace

// Every argument is taken as a raw handle marked .none(), so conversion and its TypeError wording
// come from convert.cc and not from nanobind; nb::sig supplies the Python signature the handles
// would not show.
void register_db(nb::module_& m) {
  using namespace nb::literals;
  nb::class_<PyDB>(m, "DB", kDBDoc)
      .def("__init__", &init_db, "path"_a.none() = nb::none(),
           nb::sig("def __init__(self, path: str | None = None) -> None"), kInitDoc)
      .def_static("open_s3", &open_s3, "url"_a.none(), "access_key_id"_a.none(),
                  "secret_access_key"_a.none(), "region"_a.none(), "cache_budget_bytes"_a.none(),
                  "cache_dir"_a.none() = nb::none(), "endpoint"_a.none() = nb::none(),
                  "allow_http"_a.none() = false,
                  nb::sig("@staticmethod\ndef open_s3(url: str, access_key_id: str, secret_access_key: str, "
                          "region: str, cache_budget_bytes: int, cache_dir: str | None = None, "
                          "endpoint: str | None = None, allow_http: bool = False) -> DB"),
                  kOpenS3Doc)
      .def(
          "put",
          [](PyDB& self, nb::handle key, nb::handle json) {
            // Both arguments are converted before `call`, so a badly typed one raises TypeError
            // even on a closed database, as the class docstring says.
            auto k = arg_str(key, "key");
            auto j = arg_str(json, "json");
            // check turns a failed Status into OSError with the core's message, e.g. a payload
            // that is not a JSON object.
            check(self.call([&](CoreDB& d) { return d.put(k, j); }));
          },
          "key"_a.none(), "json"_a.none(), nb::sig("def put(self, key: str, json: str) -> None"),
          kPutDoc)
      .def(
          "get",
          [](PyDB& self, nb::handle key) -> nb::object {
            auto k = arg_str(key, "key");
            auto text = self.call([&](CoreDB& d) { return d.get(k); });
            // A missing node comes back as an empty optional and is returned as None, not raised.
            if (!text) return nb::none();
            // str_lossy decodes with replacement, so stored bytes that are not valid UTF-8 come
            // back with U+FFFD rather than raising UnicodeDecodeError.
            return str_lossy(*text);
          },
          "key"_a.none(), nb::sig("def get(self, key: str) -> str | None"),
          "Return the stored JSON text of node ``key`` (see ``put``), or None when\n"
          "there is no such node.")
      .def(
          "remove",
          [](PyDB& self, nb::handle key) {
            auto k = arg_str(key, "key");
            // The `self.db` test makes remove a no-op on a closed database instead of letting
            // open() raise; the core's remove returns nothing to check, so a missing node is no
            // error.
            if (self.db) self.call([&](CoreDB& d) { d.remove(k); });
          },
          "key"_a.none(), nb::sig("def remove(self, key: str) -> None"),
          "Delete node ``key`` and every edge from or to it, also when no document\n"
          "is stored under ``key`` (an edge needs no node).\n\n"
          "A missing node is not an error; on a closed database this does nothing.")
      .def(
          "contains",
          [](PyDB& self, nb::handle key) {
            auto k = arg_str(key, "key");
            // Unlike remove, this goes through `call` without a null test, so a closed database
            // raises OSError.
            return self.call([&](CoreDB& d) { return d.contains(k); });
          },
          "key"_a.none(), nb::sig("def contains(self, key: str) -> bool"),
          "Return True when node ``key`` exists.")
      .def(
          "link",
          [](PyDB& self, nb::handle from, nb::handle to, nb::handle edge_type) {
            auto f = arg_str(from, "from");
            auto t = arg_str(to, "to");
            auto e = arg_str(edge_type, "edge_type");
            // Same pattern as remove: closed means silently nothing, but an open database still
            // reports a refused link, such as an edge type over 65535 bytes.
            if (self.db) check(self.call([&](CoreDB& d) { return d.link(f, t, e); }));
          },
          "from"_a.none(), "to"_a.none(), "edge_type"_a.none(),
          nb::sig("def link(self, from_: str, /, to: str, edge_type: str) -> None"),
          "Add a directed edge ``from_ -[edge_type]-> to``.\n\n"
          "Neither node needs to exist, and linking the same three names again adds\n"
          "another edge. Raises OSError when ``edge_type`` is longer than 65535 bytes;\n"
          "on a closed database this does nothing.")
      .def(
          "link_meta",
          [](PyDB& self, nb::handle from, nb::handle to, nb::handle edge_type,
             nb::handle meta_json) {
            auto f = arg_str(from, "from");
            auto t = arg_str(to, "to");
            auto e = arg_str(edge_type, "edge_type");
            auto j = arg_str(meta_json, "meta_json");
            // No `self.db` test here, so a closed database raises through open().
            check(self.call([&](CoreDB& d) { return d.link_meta(f, t, e, j); }));
          },
          "from"_a.none(), "to"_a.none(), "edge_type"_a.none(), "meta_json"_a.none(),
          nb::sig("def link_meta(self, from_: str, /, to: str, edge_type: str, meta_json: str) "
                  "-> None"),
          kLinkMetaDoc)
      .def(
          "unlink",
          [](PyDB& self, nb::handle from, nb::handle to, nb::handle edge_type) {
            auto f = arg_str(from, "from");
            auto t = arg_str(to, "to");
            auto e = arg_str(edge_type, "edge_type");
            // The core's unlink returns nothing to check: no matching edge and a closed database
            // both do nothing.
            if (self.db) self.call([&](CoreDB& d) { d.unlink(f, t, e); });
          },
          "from"_a.none(), "to"_a.none(), "edge_type"_a.none(),
          nb::sig("def unlink(self, from_: str, /, to: str, edge_type: str) -> None"),
          "Remove every edge ``from_ -[edge_type]-> to``, with or without metadata.\n\n"
          "Does nothing when there is none or the database is closed.")
      .def(
          "node_count",
          [](PyDB& self) { return self.call([](CoreDB& d) { return d.node_count(); }); },
          nb::sig("def node_count(self) -> int"), "Return the number of nodes.")
      .def(
          "edge_count",
          [](PyDB& self) {
            // The count comes from the edge store, so it counts edges, including those whose nodes
            // were never stored.
            return self.call([](CoreDB& d) { return d.edge_store().edge_count(); });
          },
          nb::sig("def edge_count(self) -> int"),
          "Return the number of edges (each ``link`` and ``link_meta`` adds one).")
      .def(
          "compact",
          [](PyDB& self) { check(self.call([](CoreDB& d) { return files::compact(d); })); },
          nb::sig("def compact(self) -> None"), kCompactDoc)
      .def(
          "close", [](PyDB& self) { self.close(); }, nb::sig("def close(self) -> None"),
          "Close the database, releasing a directory database's lock; the log is\n"
          "synced first when ``SET WAL_SYNC`` left writes unsynced. Closing again\n"
          "does nothing.")
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); },
          nb::sig("def __enter__(self) -> DB"), "Return the database itself.")
      .def(
          "__exit__",
          [](PyDB& self, nb::handle, nb::handle, nb::handle) {
            // Returning false tells Python not to suppress an exception raised inside the with
            // block; the database is closed either way.
            self.close();
            return false;
          },
          "_et"_a.none(), "_ev"_a.none(), "_tb"_a.none(),
          nb::sig("def __exit__(self, _et: object, _ev: object, _tb: object) -> "
                  "typing.Literal[False]"),
          "Close the database; an exception raised in the ``with`` block propagates.")
      .def(
          "__repr__", [](const PyDB& self) { return self.db ? "DB(open)" : "DB(closed)"; },
          "``DB(open)`` or ``DB(closed)``.");
}

}  // namespace tolvane::py
