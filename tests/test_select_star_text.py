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
