"""Integers beyond 2^53 in queries: conditions written as literals and as $n
parameters, ORDER BY, GROUP BY and DISTINCT. Python compares an int with an
int or a float by exact value, which is the reference for every answer."""
import json

import pytest

import tolvane

# Around 2^53, 2^63 and 2^64, an int and a float of one value (2^53), halves.
VALUES = [2 ** 53 - 1, 2 ** 53, float(2 ** 53), 2 ** 53 + 1, float(2 ** 53 + 2), 2 ** 53 + 3,
          -(2 ** 53) - 1, -float(2 ** 53), 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, float(2 ** 64),
          -(2 ** 63), 0.5, -2.5]
THRESHOLDS = [2 ** 53, 2 ** 53 + 1, 2 ** 53 + 2, -(2 ** 53) - 1, 2 ** 63 - 1, 2 ** 63,
              2 ** 64 - 1, -(2 ** 63), 0]
OPS = {"=": lambda a, b: a == b, "!=": lambda a, b: a != b, ">": lambda a, b: a > b,
       ">=": lambda a, b: a >= b, "<": lambda a, b: a < b, "<=": lambda a, b: a <= b}


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    for i, v in enumerate(VALUES):
        d.put("t/k%d" % i, json.dumps({"_collection": "t", "_key": "k%d" % i, "n": v}))
    yield d
    d.close()


def keys(db, where, params=None):
    return sorted(h.slug for h in db.query("SELECT _key FROM t WHERE " + where, params))


def expected(keep):
    return sorted("t/k%d" % i for i, v in enumerate(VALUES) if keep(v))


@pytest.mark.parametrize("op", list(OPS))
def test_comparisons_by_literal_and_parameter(db, op):
    for x in THRESHOLDS:
        want = expected(lambda v: OPS[op](v, x))
        assert keys(db, "n %s %d" % (op, x)) == want, (op, x)
        assert keys(db, "n %s $1" % op, [x]) == want, (op, x)


def test_the_neighbours_of_two_to_the_53(db):
    # The double nearest 2^53 + 1 is 2^53: neither side may round to it.
    assert keys(db, "n = 9007199254740992") == expected(lambda v: v == 2 ** 53)
    assert "t/k3" not in keys(db, "n = 9007199254740992")
    assert "t/k3" in keys(db, "n > 9007199254740992")
    assert keys(db, "n = 9007199254740993") == ["t/k3"]


def test_between_and_in(db):
    for lo in THRESHOLDS:
        for hi in THRESHOLDS:
            want = expected(lambda v: lo <= v <= hi)
            assert keys(db, "n BETWEEN %d AND %d" % (lo, hi)) == want, (lo, hi)
            assert keys(db, "n BETWEEN $1 AND $2", [lo, hi]) == want, (lo, hi)
        other = 2 ** 53 + 3
        want = expected(lambda v: v == lo or v == other)
        assert keys(db, "n IN (%d, %d)" % (lo, other)) == want, lo
        assert keys(db, "n IN ($1, $2)", [lo, other]) == want, lo


def test_order_group_and_distinct(db):
    for direction, rev in (("ASC", False), ("DESC", True)):
        got = [json.loads(h.payload)["n"] for h in
               db.query("SELECT n FROM t ORDER BY n " + direction)]
        assert got == sorted(VALUES, reverse=rev)
        # Sorted by exact value, not merely by the nearest doubles.
        assert all((a <= b) if not rev else (a >= b) for a, b in zip(got, got[1:]))

    groups = [json.loads(h.payload) for h in db.query("SELECT n, COUNT(*) AS c FROM t GROUP BY n")]
    want = {}
    for v in VALUES:
        want[v] = want.get(v, 0) + 1  # 2^53 and 2^53.0 are one key of a Python dict too
    assert len(groups) == len(want)
    assert {g["n"]: g["c"] for g in groups} == want

    distinct = [json.loads(h.payload)["n"] for h in db.query("SELECT DISTINCT n FROM t ORDER BY n")]
    assert distinct == sorted(set(VALUES))


def test_int_parameters_beyond_64_bits_bind_as_floats(db):
    # From -2^63 to 2^64 - 1 an int binds exactly; beyond, as its nearest float.
    assert keys(db, "n = $1", [2 ** 64 - 1]) == expected(lambda v: v == 2 ** 64 - 1)
    assert keys(db, "n = $1", [2 ** 64 + 1]) == expected(lambda v: v == float(2 ** 64 + 1))
    assert keys(db, "n = $1", [-(2 ** 63) - 1]) == expected(lambda v: v == float(-(2 ** 63) - 1))
    assert keys(db, "n > $1", [2 ** 63]) == expected(lambda v: v > 2 ** 63)
