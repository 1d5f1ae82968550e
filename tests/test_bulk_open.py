"""The open of a compacted image puts its nodes, member lists and keyed
lookups into memory in bulk passes; an open that replays the same data from
the log builds them write by write. Both must answer alike: every document
by slug, every member by `_key` and `_id` (members whose stored `_key` or
`_id` is not the one their slug implies among them), scans of each
collection, walks from every start, spatial queries, counts. Scans and walks
compare as sets: the member order of an image follows node ids, that of a
replay the order of the writes."""
import json
import random
import shutil

import pytest

import tolvane

COLLS = ["a", "b", "c"]


def fill(db, rng, n):
    """n members per collection (the member lists pass the size at which they
    index their ids), some keyed against their slug, loose documents, points,
    and edges with and without metadata."""
    db.execute("CREATE TABLE places (name TEXT, loc GEO)")
    db.execute("CREATE INDEX ON places USING spatial (loc)")
    slugs = []
    for coll in COLLS:
        for i in range(n):
            doc = {"_collection": coll, "n": i, "w": rng.choice(["x", "y", "z"])}
            k = rng.random()
            if k < 0.05:
                doc["_key"] = "own%d" % i  # a key of its own
            elif k < 0.08:
                doc["_key"] = i  # not a string
            elif k < 0.10:
                doc["_id"] = "%s/other%d" % (coll, i)
            slug = "%s/k%d" % (coll, i)
            db.put(slug, json.dumps(doc))
            slugs.append(slug)
    for i in range(20):
        db.put("loose/%d" % i, json.dumps({"v": i}))
        slugs.append("loose/%d" % i)
    for i in range(30):
        loc = {"type": "Point", "coordinates": [rng.uniform(5, 15), rng.uniform(45, 60)]}
        db.put("places/p%d" % i, json.dumps({"_collection": "places", "name": "place %d" % i,
                                              "loc": loc}))
        slugs.append("places/p%d" % i)
    for _ in range(4 * n):
        a, b = rng.choice(slugs), rng.choice(slugs)
        if rng.random() < 0.3:
            db.link_meta(a, b, rng.choice(["r", "s"]), json.dumps({"w": rng.randrange(9)}))
        else:
            db.link(a, b, rng.choice(["r", "s"]))
    # Removed and re-put nodes leave their numbers to others.
    for s in rng.sample(slugs[: 3 * n], 10):
        db.remove(s)
        slugs.remove(s)
    db.put("a/k0", json.dumps({"_collection": "a", "n": -1}))
    if "a/k0" not in slugs:
        slugs.append("a/k0")
    return slugs


def unstamped(payload):
    """A document without the times of its writes, which two databases
    written apart stamp differently."""
    if payload is None:
        return None
    doc = json.loads(payload)
    for k in ("_created_unix", "_updated_unix"):
        doc.pop(k, None)
    return json.dumps(doc, sort_keys=True)


def answers(db, slugs):
    out = [("counts", (db.node_count(), db.edge_count(), sorted(db.collection_names())))]
    out += [("get " + s, unstamped(db.get(s))) for s in sorted(slugs)]
    for coll in COLLS:
        members = sorted((h.slug, unstamped(h.payload)) for h in db.query("SELECT * FROM " + coll))
        out.append(("scan " + coll, members))
        for slug, payload in members:
            doc = json.loads(payload)
            for member in ("_key", "_id"):
                if isinstance(doc.get(member), str):
                    q = "SELECT _id FROM %s WHERE %s = $1" % (coll, member)
                    out.append((q + " " + doc[member], sorted(h.slug for h in db.query(q, [doc[member]]))))
        for key in ("k1", "k5", "own3", "nothing"):
            q = "SELECT _id FROM %s WHERE _key = $1" % coll
            out.append((q + " " + key, sorted(h.slug for h in db.query(q, [key]))))
        for i in range(0, 60, 7):
            q = ("SELECT b._id, e.w FROM MATCH (a:%s)-[e]->(b) WHERE a._key = $1" % coll)
            out.append((q + " " + str(i), sorted(map(repr, (h.payload for h in db.query(q, ["k%d" % i]))))))
        q = "SELECT a._id, b._id FROM MATCH (a:%s)-[:r]->(b)" % coll
        out.append((q, sorted(h.payload for h in db.query(q))))
        q = "SELECT b._id FROM MATCH (a:%s)<-[:s]-(b)" % coll
        out.append((q, sorted(h.payload for h in db.query(q))))
        q = "SELECT w, count(*) AS c FROM %s GROUP BY w ORDER BY w" % coll
        out.append((q, [h.payload for h in db.query(q)]))
    q = "SELECT _key FROM places WHERE ST_DWITHIN(loc, POINT(10 52), 400)"
    out.append((q, sorted(h.payload for h in db.query(q))))
    return out


@pytest.mark.parametrize("seed,n", [(1, 40), (2, 300), (3, 700)])
def test_bulk_open_answers_as_a_replayed_open(tmp_path, seed, n):
    rng = random.Random(seed)
    replayed, compacted = str(tmp_path / "replayed"), str(tmp_path / "compacted")
    db = tolvane.DB(replayed)
    slugs = fill(db, rng, n)
    db.close()
    shutil.copytree(replayed, compacted, ignore=shutil.ignore_patterns("db.lock"))
    db = tolvane.DB(compacted)
    db.compact()
    db.close()
    with tolvane.DB(replayed) as a, tolvane.DB(compacted) as b:
        want, got = answers(a, slugs), answers(b, slugs)
        assert len(want) == len(got)
        for (what, x), (_, y) in zip(want, got):
            assert x == y, what
        # Something was read: documents, keyed members and walks.
        assert sum(1 for what, x in want if what.startswith("get") and x) >= 3 * n
        assert any(x for what, x in want if "MATCH" in what and "a._key" in what)
        # Writes after the bulk open find what it built.
        for db in (a, b):
            db.put("b/k1", json.dumps({"_collection": "b", "n": 1000}))
            db.remove("c/k2")
            db.put("c/new", json.dumps({"_collection": "c", "_key": "k3x"}))
        want, got = answers(a, slugs + ["c/new"]), answers(b, slugs + ["c/new"])
        for (what, x), (_, y) in zip(want, got):
            assert x == y, what


def snapshot_parts(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"TVSNAP\0\0")
    return data[:16], data[16:]


def lying(body):
    """The body with its record of keyed-lookup exceptions saying that b/k1
    stores the `_key` "liar" (it stores "k1")."""
    doc = json.loads(body)
    for k in doc["key_exceptions"]:
        if k["collection"] == "b":
            k["nodes"].append({"slug": "b/k1", "key": "liar", "id": "b/k1"})
    return json.dumps(doc, separators=(",", ":")).encode()


def without_checks(body):
    doc = json.loads(body)
    del doc["checks"]
    return json.dumps(doc, separators=(",", ":")).encode()


def without_exceptions(body):
    doc = json.loads(body)
    del doc["key_exceptions"]
    return json.dumps(doc, separators=(",", ":")).encode()


# The image's record of the keyed lookups' exceptions, damaged or missing:
# the open refuses (the body no longer matches its checksum), or it reads
# the keys from the documents and answers right.
@pytest.mark.parametrize("case", ["changed", "unchecked and lying", "absent (older writer)"])
def test_a_damaged_or_missing_record_of_key_exceptions(tmp_path, case):
    from image_fixture import with_body
    rng = random.Random(7)
    truth_dir, image_dir = str(tmp_path / "truth"), str(tmp_path / "image")
    with tolvane.DB(truth_dir) as db:
        slugs = fill(db, rng, 60)
    shutil.copytree(truth_dir, image_dir, ignore=shutil.ignore_patterns("db.lock"))
    with tolvane.DB(image_dir) as db:
        db.compact()
    snap = image_dir + "/snapshot.json"
    head, body = snapshot_parts(snap)
    assert json.loads(body)["key_exceptions"], "the image records the exceptions"
    if case == "changed":
        data = head + lying(body)  # the header's checksum left as it was
    elif case == "unchecked and lying":
        data = head[:12] + b"\0\0\0\0" + lying(without_checks(body))
    else:
        data = with_body(head + body, without_exceptions(body))
    with open(snap, "wb") as f:
        f.write(data)
    if case == "changed":
        with pytest.raises(OSError, match="snapshot.json is damaged"):
            tolvane.DB(image_dir)
        return
    with tolvane.DB(truth_dir) as a, tolvane.DB(image_dir) as b:
        for what, x in [("liar", "liar"), ("k1", "k1")]:
            q = "SELECT _id FROM b WHERE _key = $1"
            assert [h.slug for h in b.query(q, [x])] == [h.slug for h in a.query(q, [x])], what
        want, got = answers(a, slugs), answers(b, slugs)
        for (what, x), (_, y) in zip(want, got):
            assert x == y, what
