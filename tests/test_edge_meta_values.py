"""Numbers and booleans in edge metadata read back as written, whatever the
values other edges of the type stored under the same name before them, and
also after a reopen and after COMPACT (whose image is written from what
the edges read back)."""
import json

import pytest
import tolvane

BIG = 2**53

# Values stored in this order under one member name, one edge each.
CASES = {
    "number then boolean": [5, True, 2.5, False, -3],
    "boolean then numbers": [True, 5, 2.5, False, 7],
    "integers past 2^53": [1, BIG - 1, BIG, BIG + 1, -BIG, -(BIG + 1), 2**63 - 1, 2**64 - 1, -(2**63)],
    "boolean column meets a big integer": [False, 12345678901234567, True],
    "mixed with strings and null": ["x", 4, None, True, 0.25, "5"],
}


def write(db, values):
    for i in range(len(values) + 1):
        db.put(f"n/{i}", json.dumps({"_collection": "n", "_key": str(i)}))
    for i, v in enumerate(values):
        db.link_meta("n/0", f"n/{i + 1}", "t", json.dumps({"w": v, "i": i}))


def read(db):
    rows = [json.loads(h.payload) for h in db.query("SELECT r.i, r.w FROM MATCH (a:n)-[r:t]->(b)")]
    return {r["r.i"]: r.get("r.w") for r in rows}


def same(a, b):
    return type(a) is type(b) and a == b


def sums(db):
    return json.loads(db.query(
        "SELECT SUM(r.w) AS s, MAX(r.w) AS m, COUNT(*) AS c FROM MATCH (a:n)-[r:t]->(b)")[0].payload)


def numbers(values):
    return [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]


def check_live_and_reopened(db, path, check):
    """Runs check on the open database, after a reopen, after COMPACT and
    after a reopen of the compacted image; closes the database."""
    check(db, "live")
    db.close()
    db = tolvane.DB(path)
    check(db, "after reopen")
    db.compact()
    check(db, "after compact")
    db.close()
    db = tolvane.DB(path)
    check(db, "after compact and reopen")
    db.close()


@pytest.mark.parametrize("name", list(CASES))
def test_edge_metadata_values_read_back_as_written(tmp_path, name):
    values = CASES[name]
    path = str(tmp_path / "db")
    db = tolvane.DB(path)
    write(db, values)

    def check(db, when):
        got = read(db)
        assert sorted(got) == list(range(len(values))), when
        for i, v in enumerate(values):
            assert same(got[i], v), (when, i, v, got[i])
        agg = sums(db)
        nums = numbers(values)
        assert agg["c"] == len(values), when
        assert agg["m"] == max(nums), when
        assert agg["s"] == pytest.approx(sum(float(v) for v in nums)), when

    check_live_and_reopened(db, path, check)


def test_in_memory_edges_keep_their_values():
    db = tolvane.DB()
    write(db, CASES["boolean then numbers"])
    got = read(db)
    assert [got[i] for i in range(5)] == [True, 5, 2.5, False, 7]
    assert all(same(got[i], v) for i, v in enumerate(CASES["boolean then numbers"]))


# A member's typed column takes the kind of the first value stored under it,
# and an image links its edges again node by node, not in the order they
# were written: so the value an edge reads back must not hang on which kind
# came first. A whole double below 2^53 in magnitude reads back as an
# integer, under a column of booleans as under one of numbers.
WHOLE_DOUBLES = [2.0, -0.0, 3.0, -7.0, 2.0**52]


@pytest.mark.parametrize("first", [True, False, 5, 2.5, "x", None])
def test_whole_doubles_read_back_as_integers_whatever_came_first(tmp_path, first):
    path = str(tmp_path / "db")
    db = tolvane.DB(path)
    values = [first] + WHOLE_DOUBLES
    for i in range(len(values) + 1):
        db.put(f"n/{i}", json.dumps({"_collection": "n", "_key": str(i)}))
    # one edge from each node, the first value from the last node
    for i, v in enumerate(values):
        db.link_meta(f"n/{len(values) - i}", "n/0", "t", json.dumps({"w": v, "i": i}))
    want = {0: first, **{i: int(v) for i, v in enumerate(WHOLE_DOUBLES, 1)}}
    nums = numbers(values)

    def check(db, when):
        got = read(db)
        assert sorted(got) == sorted(want), when
        for i, v in want.items():
            assert same(got[i], v), (when, i, v, got[i])
        total = sums(db)["s"]
        assert total == sum(nums), when
        assert isinstance(total, int) == all(float(v).is_integer() for v in nums), (when, total)

    check_live_and_reopened(db, path, check)


@pytest.mark.parametrize("order", [("n/a", "n/b"), ("n/b", "n/a")])
def test_metadata_that_could_outgrow_a_record_is_refused_when_written(tmp_path, order):
    # The typed columns take an edge's booleans or numbers out of its record
    # only when they are of the column's kind, which its first value set;
    # an image links the edges again node by node, so a record that fits
    # now could outgrow the 65535 bytes at the next open. What could is
    # refused when written, and what is taken opens again, whatever order.
    path = str(tmp_path / "db")
    db = tolvane.DB(path)
    for s in ("n/a", "n/b", "n/c"):
        db.put(s, json.dumps({"_collection": "n"}))
    names = [f"m{i:04d}" for i in range(6500)]
    with pytest.raises(OSError, match=r"too large: 84501 bytes of JSON \(at most 65535\)"):
        db.link_meta(order[0], "n/c", "t", json.dumps({n: True for n in names}))
    db.link_meta(order[0], "n/c", "t", json.dumps({n: True for n in names[:4000]}))
    db.link_meta(order[1], "n/c", "t", json.dumps({n: 1 for n in names}))
    sql = ("SELECT COUNT(*) AS c, SUM(r.m0001) AS s, COUNT(r.m5000) AS k "
           "FROM MATCH (x:n)-[r:t]->(y)")
    want = [{"c": 2, "s": 1, "k": 1}]
    assert [json.loads(h.payload) for h in db.query(sql)] == want
    db.compact()
    db.close()
    db = tolvane.DB(path)
    assert [json.loads(h.payload) for h in db.query(sql)] == want
    db.close()
