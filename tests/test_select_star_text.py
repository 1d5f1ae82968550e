"""SELECT * rows are written from the stored text where it allows: the
payload must be the same bytes as the parse-and-dump path gives (SELECT
DISTINCT * takes that path), whatever the stored text looks like."""
import json
import random

import pytest

import tolvane


def random_value(rng, depth=0):
    pick = rng.randrange(9 if depth < 3 else 6)
    if pick == 0:
        return rng.randrange(-10**6, 10**6)
    if pick == 1:
        return rng.choice([0.1, 2.5, -0.0, 1e21, 1e-7, 3.0, 123456.789, 2**60, -2**63, 2**64 - 1])
    if pick == 2:
        return rng.choice(["", "plain", "é ü 日本", "quote \" back \\ nl \n tab \t", "\x01\x7f", "/"])
    if pick == 3:
        return rng.choice([True, False, None])
    if pick in (4, 5):
        return rng.choice([10**19, 10**25, 1.5e300])
    if pick in (6, 7):
        return {rng.choice(["b", "a", "Z", "_x", "é", "k k", "n1", "n10"]): random_value(rng, depth + 1)
                for _ in range(rng.randrange(5))}
    return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]


def random_text(rng, doc):
    style = rng.randrange(4)
    if style == 0:
        return json.dumps(doc)
    if style == 1:
        return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    if style == 2:
        return json.dumps(doc, indent=rng.choice([1, "\t"]), ensure_ascii=False)
    # Repeated keys in the text itself: the last one stands.
    body = json.dumps(doc, ensure_ascii=False)[1:-1]
    return "{" + '"dup": 1, ' + body + ', "dup": 2}'


@pytest.mark.parametrize("directory", [False, True])
def test_whole_documents_match_the_parsed_path(tmp_path, directory):
    rng = random.Random(37)
    db = tolvane.DB(str(tmp_path / "db")) if directory else tolvane.DB()
    n = 120 if directory else 400
    for i in range(n):
        doc = {"_collection": "t", "i": i}
        doc.update({f"f{j}": random_value(rng) for j in range(rng.randrange(4))})
        db.put(f"t/k{i}", random_text(rng, doc))
    db.put("u/odd", '{"_collection": "u", "_key": "stored", "v": [1, 2.0, {"b": 1, "a": 2}]}')
    for i in range(n):
        fast = db.query("SELECT * FROM t WHERE _key = $1", [f"k{i}"])
        slow = db.query("SELECT DISTINCT * FROM t WHERE _key = $1", [f"k{i}"])
        assert [(h.slug, h.payload) for h in fast] == [(h.slug, h.payload) for h in slow]
        assert json.loads(fast[0].payload)["i"] == i
    every = db.query("SELECT * FROM t ORDER BY i")
    assert [h.payload for h in every] == [h.payload for h in db.query("SELECT DISTINCT * FROM t ORDER BY i")]
    odd = db.query("SELECT * FROM u WHERE _key = 'stored'")
    assert [h.slug for h in odd] == ["u/odd"]
    assert json.loads(odd[0].payload)["v"] == [1, 2.0, {"a": 2, "b": 1}]
    assert odd[0].payload == db.query("SELECT DISTINCT * FROM u")[0].payload
    db.close()


def test_vector_columns_still_come_back_on_select_star():
    db = tolvane.DB()
    db.execute("CREATE TABLE v (name TEXT, emb VECTOR)")
    db.execute("INSERT INTO v (_key, name, emb) VALUES ('a', 'x', [1, 2, 3])")
    row = json.loads(db.query("SELECT * FROM v WHERE _key = $1", ["a"])[0].payload)
    assert row["emb"] == [1.0, 2.0, 3.0] and row["name"] == "x"


# Members named to sort before, between and after the reserved ones
# (_created_unix, _id, _key, _updated_unix), holding escapes, nested
# objects, floats and integers that need no rewriting.
ODD_NAMES = {"_": 1, "_a": "é\"\\\n", "_collection": "w", "_j": {"z": [2.50, {"b": 1, "a": 0}], "a": -0.0},
             "_l": 1e21, "_v": None, "A": True, "zz": 123456789012345678, "~": "日本"}


def star_rows(db, keys):
    """Each key's row by the whole-text path and by the parsed path."""
    out = []
    for k in keys:
        fast = db.query("SELECT * FROM w WHERE _key = $1", [k])
        slow = db.query("SELECT DISTINCT * FROM w WHERE _key = $1", [k])
        assert len(fast) == 1 and [(h.slug, h.payload) for h in fast] == [(h.slug, h.payload) for h in slow]
        out.append(fast[0].payload)
    return out


def test_rows_of_every_writer_match_the_parsed_path(tmp_path):
    db = tolvane.DB(str(tmp_path / "db"))
    # By put, spaced and compact, members in the caller's order.
    db.put("w/p1", json.dumps(ODD_NAMES))
    db.put("w/p2", json.dumps(dict(reversed(list(ODD_NAMES.items()))), separators=(",", ":"),
                              ensure_ascii=False))
    # By INSERT, and by UPDATE of a put and of an inserted row.
    db.execute("INSERT INTO w (_key, zz, _a, name) VALUES ('i1', 7, 'x\ty', 'n')")
    db.execute("UPDATE w SET _b = 2.5, aa = 'é', zz = 9 WHERE _key = 'p1'")
    db.execute("UPDATE w SET name = 'm\"q' WHERE _key = 'i1'")
    keys = ["p1", "p2", "i1"]
    before = star_rows(db, keys)
    p1 = json.loads(before[0])
    assert p1["_b"] == 2.5 and p1["aa"] == "é" and p1["zz"] == 9 and p1["_j"]["z"][1] == {"a": 0, "b": 1}
    assert list(p1) == sorted(p1)
    assert json.loads(before[2])["name"] == 'm"q'
    # From the log on reopen, then from the image a compaction writes.
    db.close()
    db = tolvane.DB(str(tmp_path / "db"))
    assert star_rows(db, keys) == before
    assert db.compact() is None
    db.close()
    db = tolvane.DB(str(tmp_path / "db"))
    assert star_rows(db, keys) == before
    db.close()
