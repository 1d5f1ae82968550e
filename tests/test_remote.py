"""DB.open_s3 against moto's S3 server (the session's s3_server fixture: a
subprocess, signature checking on): a compacted directory is published with
boto3 and opened remotely; every query answers as DB(path) over the same
directory; requests are counted in the server's own log; damaged, missing
and unlisted objects refuse the open (or, for payloads, the read) with their
messages; writes that would store a document are refused before they change
anything."""
import json
import os
import random
import shutil

import pytest

import tolvane
from image_fixture import with_body
from s3_server import REGION, object_key, publish, put_manifest

BLOCK = 65536
READ_ONLY = "tolvane: cannot write to remote payload store (read-only)"
WORDS = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "harbor", "island",
         "juniper", "kelp", "lagoon", "meadow", "nectar", "orchid", "prairie"]


def build_image(path, bm25=True, seed=25):
    """A compacted, closed directory: users with every index kind the
    queries use (b-tree, GIN, search, HNSW, and BM25 unless asked not to),
    posts without a schema, edges with and without metadata, one edge to a
    slug that is not a node, and one document of more than two blocks."""
    rng = random.Random(seed)
    db = tolvane.DB(str(path))
    db.execute("CREATE TABLE users (name TEXT, age INTEGER, bio TEXT, emb VECTOR)")
    for sql in ("CREATE INDEX ON users USING btree (age)",
                "CREATE INDEX ON users USING gin (name)",
                "CREATE INDEX ON users USING search (name, bio)",
                "CREATE INDEX ON users USING hnsw (emb)"):
        db.execute(sql)
    if bm25:
        db.execute("CREATE INDEX ON users USING bm25 (bio)")
    for i in range(300):
        name = rng.choice(WORDS) + rng.choice(WORDS) + str(i)
        bio = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        emb = [rng.uniform(-1, 1) for _ in range(8)]
        db.execute("INSERT INTO users (_key, name, age, bio, emb) VALUES ($1, $2, $3, $4, $5)",
                   ["u%d" % i, name, rng.randint(18, 80), bio, emb])
    for i in range(60):
        db.put("posts/p%d" % i, json.dumps({"_collection": "posts", "n": i,
                                             "title": rng.choice(WORDS) + " " + rng.choice(WORDS)}))
    db.put("posts/big", json.dumps({"_collection": "posts", "n": -1, "blob": "x" * (3 * BLOCK)}))
    for i in range(300):
        a, b = rng.randrange(300), rng.randrange(300)
        if i % 3:
            db.link_meta("users/u%d" % a, "users/u%d" % b, "knows", json.dumps({"w": i % 7}))
        else:
            db.link("users/u%d" % a, "posts/p%d" % (i % 60), "wrote")
    db.link("users/u0", "ghost/none", "follows")
    db.compact()
    db.close()


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    path = tmp_path_factory.mktemp("image")
    build_image(path)
    return path


@pytest.fixture(scope="module")
def plain_image(tmp_path_factory):
    """Without BM25, which the open would build from every payload."""
    path = tmp_path_factory.mktemp("plain")
    build_image(path, bm25=False)
    return path


def open_remote(s3_server, url, **kw):
    kw.setdefault("endpoint", s3_server.endpoint)
    kw.setdefault("allow_http", True)
    return tolvane.DB.open_s3(url, s3_server.access_key_id, s3_server.secret_access_key, REGION,
                              kw.pop("cache_budget_bytes", 0), **kw)


def all_slugs(db):
    out = []
    for coll in db.collection_names():
        out += [h.slug for h in db.query("SELECT _id FROM %s" % coll)]
    return sorted(out)


QUERIES = [
    ("SELECT _key, name, age FROM users WHERE age > 40 ORDER BY age, _key", None, False),
    ("SELECT _key, age FROM users WHERE age >= 30 AND age < 35 ORDER BY _key DESC", None, False),
    ("SELECT n, title FROM posts WHERE n < 20 ORDER BY n", None, False),
    ("SELECT _key FROM users WHERE name LIKE '%gro%'", None, True),
    ("SELECT _key FROM users WHERE name ILIKE 'CEDAR%'", None, True),
    ("SELECT _key, BM25(bio, $1) AS s FROM users ORDER BY BM25(bio, $1) DESC LIMIT 15",
     ["meadow orchid"], False),
    ("SELECT _key FROM users WHERE VECTOR_NEAR(emb, $1, 7)", [[0.1, -0.2, 0.3, 0.0, 0.5, -0.5, 0.2, 0.9]],
     False),
    ("SELECT _id FROM users WHERE SEARCH($1)", ["harbr"], True),
    ("SELECT _key, SEARCH_SCORE($1) AS s FROM users ORDER BY SEARCH_SCORE($1) DESC LIMIT 10",
     ["juniper kelp"], False),
    ("SELECT a._key, b._key FROM MATCH (a:users)-[:knows]->(b:users) WHERE a.age > 60", None, True),
    ("SELECT b.n FROM MATCH (a:users)-[:wrote]->(b:posts)", None, True),
    ("SELECT count(*) AS c FROM users WHERE age < 50", None, False),
]


def answer(db, sql, params, unordered):
    rows = [(h.slug, h.payload) for h in db.query(sql, params)]
    return sorted(rows) if unordered else rows


def test_queries_answer_as_the_directory_open(s3_server, s3, image):
    publish(s3, str(image), "imgs", "shop")
    local = tolvane.DB(str(image))
    remote = open_remote(s3_server, "s3://imgs/shop")
    try:
        slugs = all_slugs(local)
        assert slugs == all_slugs(remote) and len(slugs) == 361
        for slug in slugs:
            assert remote.get(slug) == local.get(slug), slug
        for sql, params, unordered in QUERIES:
            want = answer(local, sql, params, unordered)
            assert want, sql  # each query selects something
            assert answer(remote, sql, params, unordered) == want, sql
        for fn in ("node_count", "edge_count", "collection_names", "edge_schema"):
            assert getattr(remote, fn)() == getattr(local, fn)(), fn
        assert remote.edge_types_from_collection("users") == local.edge_types_from_collection("users")
        assert remote.schema_ddl("users") == local.schema_ddl("users")
    finally:
        local.close()
        remote.close()


def test_vector_fields_under_hashed_and_escaped_file_names(s3_server, s3, tmp_path):
    # A field too long for a file name, the empty field and an escaped one:
    # the remote open finds each file by the names the snapshot records.
    fields = ["w" * 250, "", "a/b %"]
    with tolvane.DB(str(tmp_path)) as db:
        for t, name in enumerate(fields):
            db.execute('CREATE TABLE t%d ("%s" VECTOR)' % (t, name))
            for i in range(3):
                db.execute('INSERT INTO t%d (_key, "%s") VALUES ($1, $2)' % (t, name),
                           ["k%d" % i, [float(i), float(t), 1.0]])
        db.compact()
    publish(s3, str(tmp_path), "imgs", "vecnames")
    remote = open_remote(s3_server, "s3://imgs/vecnames")
    local = tolvane.DB(str(tmp_path))
    try:
        for t, name in enumerate(fields):
            want = answer(local, "SELECT * FROM t%d" % t, None, True)
            assert [json.loads(p)[name] for _, p in want] == [[float(i), float(t), 1.0]
                                                              for i in range(3)]
            assert answer(remote, "SELECT * FROM t%d" % t, None, True) == want
            near = 'SELECT _key FROM t%d WHERE VECTOR_NEAR("%s", $1, 1)' % (t, name)
            assert answer(remote, near, [[2.0, float(t), 1.0]], False) == [("t%d/k2" % t, '{"_key":"k2"}')]
    finally:
        remote.close()
        local.close()


@pytest.mark.parametrize("bucket,prefix", [
    ("bare-bucket", ""),          # s3://bucket
    ("imgs", "trailing/"),        # a prefix ending in "/"
    ("imgs", "a b=c/\u00e9t\u00e9"),  # space, "=" and non-ASCII letters
])
def test_url_forms(s3_server, s3, image, bucket, prefix):
    publish(s3, str(image), bucket, prefix.rstrip("/"))
    url = "s3://%s/%s" % (bucket, prefix) if prefix else "s3://%s" % bucket
    db = open_remote(s3_server, url)
    local = tolvane.DB(str(image))
    try:
        assert db.node_count() == local.node_count()
        assert db.get("posts/big") == local.get("posts/big")
    finally:
        db.close()
        local.close()


def record_blocks(directory, text):
    """The 64 KiB blocks of payloads.bin that the record of `text` covers."""
    with open(os.path.join(directory, "payloads.bin"), "rb") as f:
        data = f.read()
    raw = text.encode()
    off = data.find(raw)
    assert off >= 0 and data.find(raw, off + 1) < 0
    return set(range(off // BLOCK, (off + len(raw) - 1) // BLOCK + 1))


def payload_gets(s3_server, bucket, prefix):
    return [r for r in s3_server.requests(bucket)
            if r[0] == "GET" and r[1].startswith("/%s/%s/payloads.bin" % (bucket, prefix))]


def test_request_counts(s3_server, s3, plain_image, tmp_path):
    plain = plain_image
    publish(s3, str(plain), "counts", "img")
    local = tolvane.DB(str(plain))
    big, small = local.get("posts/big"), local.get("users/u7")
    local.close()
    cache = tmp_path / "cache"
    db = open_remote(s3_server, "s3://counts/img", cache_dir=str(cache), cache_budget_bytes=1 << 30)
    try:
        # No BM25 declared: the open reads no payload.
        assert payload_gets(s3_server, "counts", "img") == []
        assert db.get("posts/big") == big
        assert len(payload_gets(s3_server, "counts", "img")) == len(record_blocks(plain, big))
        assert db.get("users/u7") == small
        got = len(payload_gets(s3_server, "counts", "img"))
        blocks = record_blocks(plain, big) | record_blocks(plain, small)
        assert got == len(blocks)
        # Served from the RAM tier.
        assert db.get("posts/big") == big and db.get("users/u7") == small
        assert len(payload_gets(s3_server, "counts", "img")) == got
    finally:
        db.close()

    # A new image at the same prefix (a new manifest generation), opened with
    # the same cache directory, answers with its own documents.
    newer = tmp_path / "newer"
    build_image(newer, bm25=False, seed=99)
    with tolvane.DB(str(newer)) as d:
        d.put("posts/big", json.dumps({"_collection": "posts", "n": -2, "blob": "y" * (3 * BLOCK)}))
        d.compact()
    publish(s3, str(newer), "counts", "img")
    want = tolvane.DB(str(newer))
    db = open_remote(s3_server, "s3://counts/img", cache_dir=str(cache), cache_budget_bytes=1 << 30)
    try:
        for slug in ("posts/big", "users/u7", "users/u100", "posts/p3"):
            assert db.get(slug) == want.get(slug)
        assert json.loads(db.get("posts/big"))["n"] == -2
    finally:
        db.close()
        want.close()


def republish_with(s3, image, bucket, prefix, replace=None, manifest=None):
    """Publishes the image, then replaces objects' bytes (the manifest still
    lists the originals) or the manifest itself."""
    listed = publish(s3, str(image), bucket, prefix)
    for name, body in (replace or {}).items():
        s3.put_object(Bucket=bucket, Key=object_key(prefix, name), Body=body)
    if manifest is not None:
        put_manifest(s3, bucket, prefix, manifest(listed))
    return listed


def read(image, name):
    with open(os.path.join(str(image), name), "rb") as f:
        return f.read()


def flipped(data, at):
    b = bytearray(data)
    b[at] ^= 0x10
    return bytes(b)


def without(name):
    def edit(m):
        m = dict(m)
        m["segments"] = [s for s in m["segments"] if s["name"] != name]
        return m
    return edit


def with_segment(name):
    """A manifest edit listing one more object (never uploaded)."""
    def edit(m):
        m = dict(m)
        m["segments"] = m["segments"] + [{"name": name, "size": 12, "crc32": 0}]
        return m
    return edit


def snapshot_version(header_version=None, body_version=None):
    """A manifest edit that also rewrites snapshot.json with another version
    (done by the caller through `replace`)."""
    def make(image):
        data = read(image, "snapshot.json")
        if header_version is not None:
            data = data[:8] + header_version.to_bytes(4, "little") + data[12:]
        if body_version is not None:
            body = json.loads(data[16:])
            body["version"] = body_version
            data = with_body(data, json.dumps(body).encode())
        return data
    return make


def newer(version):
    return ("this database was written by a newer tolvane (snapshot format v%d; this build "
            "supports up to v3)." % version)


REFUSALS = [
    # (case, replaced objects (name -> bytes from the image), manifest edit, message start)
    ("truncated nodes.bin", lambda im: {"nodes.bin": read(im, "nodes.bin")[:-9]}, None,
     lambda im: "fetching nodes.bin: size %d differs from manifest size %d"
     % (len(read(im, "nodes.bin")) - 9, len(read(im, "nodes.bin")))),
    ("bit-flipped snapshot.json",
     lambda im: {"snapshot.json": flipped(read(im, "snapshot.json"), 40)}, None,
     lambda im: "fetching snapshot.json: CRC-32 mismatch"),
    ("payloads.bin not listed", None, without("payloads.bin"),
     lambda im: "fetching payloads.bin: not listed in the manifest"),
    ("dict.bin not listed", None, without("dict.bin"),
     lambda im: "fetching dict.bin: not listed in the manifest"),
    ("vector file not listed", None, without("vectors_emb.bin"),
     lambda im: "fetching vectors_emb.bin: not listed in the manifest"),
    ("vector file name with a slash", None, with_segment("vectors_a/b.bin"),
     lambda im: "fetching vectors_a/b.bin: not the file name of a vector field"),
    ("vector file name badly escaped", None, with_segment("vectors_%zz.bin"),
     lambda im: "fetching vectors_%zz.bin: not the file name of a vector field"),
]


@pytest.mark.parametrize("case,replace,edit,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_damaged_images_are_refused(s3_server, s3, image, case, replace, edit, message):
    prefix = "refuse/" + case.replace(" ", "-")
    republish_with(s3, image, "imgs", prefix, replace(image) if replace else None, edit)
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "s3://imgs/" + prefix)
    assert str(e.value) == message(image)


def test_cache_dir_is_prepared_before_the_other_objects(s3_server, s3, image, tmp_path):
    # The block cache comes right after the snapshot: a cache directory that
    # cannot be made refuses the open before any topology object is asked
    # for (here one of them is missing too).
    publish(s3, str(image), "imgs", "nocache")
    s3.delete_object(Bucket="imgs", Key="nocache/adj_rev.bin")
    blocker = tmp_path / "not-a-dir"
    blocker.write_bytes(b"x")
    seen = len(s3_server.requests("imgs"))
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "s3://imgs/nocache", cache_dir=str(blocker / "cache"))
    assert str(e.value).startswith("creating cache dir: ")
    asked = [r[1].rsplit("/", 1)[-1] for r in s3_server.requests("imgs")[seen:] if r[0] == "GET"]
    assert asked == ["manifest.json", "snapshot.json"]


def test_text_index_images_that_do_not_load_are_rebuilt(s3_server, s3, image, tmp_path):
    # Listed, whole and matching the manifest, but not images this build
    # reads: GIN and search are rebuilt from the payloads, as the directory
    # open does, and answer the same.
    copy = tmp_path / "copy"
    shutil.copytree(str(image), str(copy))
    for name in ("gin.bin", "search.bin"):
        assert os.path.getsize(copy / name) > 12
        (copy / name).write_bytes(b"not an index image at all")
    publish(s3, str(copy), "imgs", "badimages")
    local = tolvane.DB(str(image))
    db = open_remote(s3_server, "s3://imgs/badimages")
    try:
        for sql, params, unordered in QUERIES:
            if "LIKE" in sql or "SEARCH" in sql:
                assert answer(db, sql, params, unordered) == answer(local, sql, params, unordered), sql
    finally:
        db.close()
        local.close()


def test_missing_object_and_missing_manifest(s3_server, s3, image):
    publish(s3, str(image), "imgs", "gone")
    s3.delete_object(Bucket="imgs", Key="gone/adj_rev.bin")
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "s3://imgs/gone")
    assert str(e.value).startswith("fetching adj_rev.bin: HTTP 404")
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "s3://imgs/nothing-here")
    assert str(e.value) == "no manifest found on remote"


@pytest.mark.parametrize("header,body", [(4, None), (None, 4)])
def test_newer_snapshot_format_is_refused(s3_server, s3, image, tmp_path, header, body):
    copy = tmp_path / "copy"
    shutil.copytree(str(image), str(copy))
    data = snapshot_version(header, body)(image)
    with open(copy / "snapshot.json", "wb") as f:
        f.write(data)
    prefix = "newer-%s-%s" % (header, body)
    publish(s3, str(copy), "imgs", prefix)
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "s3://imgs/" + prefix)
    assert str(e.value).startswith(newer(4))


def test_truncated_payloads_fail_the_read_not_the_database(s3_server, s3, plain_image):
    image = plain_image
    whole = read(image, "payloads.bin")
    republish_with(s3, image, "imgs", "short", {"payloads.bin": whole[:len(whole) // 2]})
    local = tolvane.DB(str(image))
    db = open_remote(s3_server, "s3://imgs/short")
    try:
        with pytest.raises(tolvane.StorageError) as e:
            db.get("posts/big")
        assert str(e.value).startswith("tolvane: remote read failed \u2014 fetching payloads.bin: ")
        # A query that reads the record fails the same way, not with a row missing.
        with pytest.raises(tolvane.StorageError) as e:
            db.query("SELECT n FROM posts WHERE n < 0")
        assert "fetching payloads.bin: " in str(e.value)
        assert db.node_count() == local.node_count()  # still usable
        # Once the object is whole again, a later read fetches it.
        s3.put_object(Bucket="imgs", Key="short/payloads.bin", Body=whole)
        assert db.get("posts/big") == local.get("posts/big")
        assert [h.payload for h in db.query("SELECT n FROM posts WHERE n < 0")] == ['{"n":-1}']
    finally:
        db.close()
        local.close()


def test_writes_on_a_remote_database(s3_server, s3, image):
    publish(s3, str(image), "imgs", "writes")
    db = open_remote(s3_server, "s3://imgs/writes")
    try:
        nodes, edges = db.node_count(), db.edge_count()
        before = db.get("users/u1")
        refused = [
            lambda: db.put("users/u1", '{"_collection": "users", "name": "x"}'),
            lambda: db.put("users/new", '{"_collection": "users", "name": "x"}'),
            lambda: db.execute("INSERT INTO users (_key, name, age) VALUES ('n1', 'x', 1)"),
            lambda: db.execute("INSERT INTO posts (_key, n) VALUES ('n2', 5)"),
            lambda: db.execute("UPDATE users SET age = 99 WHERE _key = 'u1'"),
            lambda: db.execute("UPDATE users SET bio = 'x' WHERE age > 70"),
            lambda: db.execute("INSERT INTO posts (_key, n) VALUES ('n3', 1), ('n4', 2)"),
            lambda: db.execute("ALTER TABLE users RENAME COLUMN age TO years"),
            lambda: db.execute("ALTER TABLE users DROP COLUMN bio"),
            lambda: db.execute("ALTER TABLE users RENAME TO people"),
        ]
        ddl = db.schema_ddl("users")
        old_ages = sorted(h.payload for h in db.query("SELECT _key, age FROM users WHERE age > 70"))
        for write in refused:
            with pytest.raises(tolvane.StorageError) as e:
                write()
            assert str(e.value) == READ_ONLY
            assert db.node_count() == nodes
            assert db.get("users/u1") == before
            assert not db.contains("users/new") and not db.contains("users/n1")
            assert not db.contains("posts/n3")
            assert db.schema_ddl("users") == ddl
            assert sorted(db.collection_names()) == ["posts", "users"]
            ages = sorted(h.payload for h in db.query("SELECT _key, age FROM users WHERE age > 70"))
            assert ages == old_ages
        assert db.query("SELECT _key FROM users WHERE age = 99") == []
        db.compact()  # nothing to do
        db.link("users/u1", "users/u2", "likes")
        assert db.edge_count() == edges + 1
        db.remove("posts/p1")
        assert db.node_count() == nodes - 1
    finally:
        db.close()
    again = open_remote(s3_server, "s3://imgs/writes")
    try:
        assert (again.node_count(), again.edge_count()) == (nodes, edges)
        assert again.contains("posts/p1")
    finally:
        again.close()


def test_arguments_are_checked_before_any_request(s3_server, s3, image):
    publish(s3, str(image), "imgs", "args")
    seen = len(s3_server.requests())
    with pytest.raises(OverflowError):
        open_remote(s3_server, "s3://imgs/args", cache_budget_bytes=-1)
    with pytest.raises(TypeError, match="cache_budget_bytes"):
        open_remote(s3_server, "s3://imgs/args", cache_budget_bytes="1")
    with pytest.raises(TypeError, match="allow_http"):
        open_remote(s3_server, "s3://imgs/args", allow_http=None)
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "http://imgs/args")
    assert str(e.value) == "expected s3:// URL, got: http://imgs/args"
    assert len(s3_server.requests()) == seen
