"""Randomized trials of the scalar functions and CASE items against Python.

Members are texts drawn from an alphabet of one-, two-, three- and
four-byte characters (letters whose case mapping changes their length,
combining marks, several kinds of white space) or values of other kinds.
A function of text works by characters: LENGTH counts code points,
SUBSTRING counts from character 1 (0 reads as 1), UPPER and LOWER use the
full case mapping, TRIM drops white space; a function of a value that is
no text gives null, except CONCAT, which skips it. A CASE branch tests its
member as a plain WHERE would, in a plain select and in a graph select
alike, while a graph select's WHERE compares values of one kind only."""
import json
import random

import pytest

import tolvane
from match_oracle import cmp_apply
from value_oracle import MISSING as ABSENT
from where_oracle import MISSING, holds, literal

ALPHABET = ["a", "B", "z", "é", "É", "ß", "ǅ", "ﬁ", "İ", "ı", "Ω", "ж", "日", "😀",
            "e\u0301", " ", "\t", "\u00a0", "\u2003", "_", "%", "'"]
OTHER = [7, 2.5, None, True, [1, "a"], {"k": "v"}, MISSING]


def draw_text(rng, n=6):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, n)))


def loaded(seed, n=40):
    rng = random.Random(seed)
    db = tolvane.DB()
    db.put("r/root", '{"_collection": "r"}')
    docs = {}
    for i in range(n):
        v = draw_text(rng) if rng.random() < 0.8 else rng.choice(OTHER)
        doc = {"_collection": "t"} if v is MISSING else {"_collection": "t", "s": v}
        key = f"k{i:02d}"
        db.put(f"t/{key}", json.dumps(doc))
        db.link("r/root", f"t/{key}", "e")
        docs[key] = doc
    return rng, db, docs


def text_only(fn):
    return lambda v: fn(v) if isinstance(v, str) else None


def substring(start, length):
    first = max(start, 1) - 1
    return text_only(lambda s: s[first:first + length])


def items(rng):
    """(SQL item, Python function of the member) pairs, with fresh literals."""
    a, b = draw_text(rng, 2) or "a", draw_text(rng, 2)
    start, length = rng.randint(0, 8), rng.randint(0, 5)
    return [
        ("LENGTH(s)", text_only(len)),
        ("LEN(s)", text_only(len)),
        ("UPPER(s)", text_only(str.upper)),
        ("LOWER(s)", text_only(str.lower)),
        ("TRIM(s)", text_only(str.strip)),
        ("LTRIM(s)", text_only(str.lstrip)),
        ("RTRIM(s)", text_only(str.rstrip)),
        (f"SUBSTRING(s, {start}, {length})", substring(start, length)),
        (f"REPLACE(s, {literal(a)}, {literal(b)})", text_only(lambda s: s.replace(a, b))),
        (f"CONCAT(s, {literal(b)})", lambda v: (v if isinstance(v, str) else "") + b),
        ("JSON_ARRAY_LENGTH(s)", lambda v: len(v) if isinstance(v, list) else None),
    ]


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("seed", range(6))
def test_text_functions_agree_with_python(seed):
    rng, db, docs = loaded(seed)
    for _ in range(3):
        for item, fn in items(rng):
            if "'_" in item or "_'" in item or "__" in item:
                continue  # underscores at an argument's edge are refused, not read
            got = {r["_key"]: r.get("x") for r in rows(db, f"SELECT _key, {item} AS x FROM t")}
            want = {k: fn(d.get("s")) for k, d in docs.items()}
            assert got == want, item
            # the same values grouped by the item's alias
            counts = {}
            for v in want.values():
                counts[json.dumps(v)] = counts.get(json.dumps(v), 0) + 1
            got = {json.dumps(r.get("x")): r["n"]
                   for r in rows(db, f"SELECT {item} AS x, COUNT(*) AS n FROM t GROUP BY x")}
            assert got == counts, item


CASE_LITERALS = [1, 1.0, 0, 2.5, -1, "a", "é", "7", True, False, None]


@pytest.mark.parametrize("seed", range(4))
def test_case_branches_test_members_as_where_does(seed):
    rng = random.Random(seed)
    db = tolvane.DB()
    db.put("r/root", '{"_collection": "r"}')
    values = [0, 1, 1.0, 2.5, -1, 7, "a", "é", "7", "", None, True, False, [1], {"k": 1}, MISSING]
    docs = {}
    for i in range(30):
        v = rng.choice(values)
        doc = {"_collection": "t"} if v is MISSING else {"_collection": "t", "v": v}
        docs[f"k{i:02d}"] = doc
        db.put(f"t/k{i:02d}", json.dumps(doc))
        db.link("r/root", f"t/k{i:02d}", "e")
    for _ in range(25):
        op = rng.choice(["=", "!=", "<", "<=", ">", ">="])
        pool = CASE_LITERALS if op in ("=", "!=") else [x for x in CASE_LITERALS
                                                         if isinstance(x, (int, float))
                                                         and not isinstance(x, bool)]
        lit, lit2 = rng.choice(pool), rng.choice(pool)
        case = (f"CASE WHEN {{v}} {op} {literal(lit)} THEN 'first' "
                f"WHEN {{v}} = {literal(lit2)} THEN 'second' ELSE 'other' END AS c")
        plain = {r["_key"]: r["c"] for r in rows(db, f"SELECT _key, {case.format(v='v')} FROM t")}
        graph = {r["k"]: r["c"] for r in rows(
            db, f"SELECT b._key AS k, {case.format(v='b.v')} FROM MATCH (r:r)-[:e]->(b:t)")}
        where = {json.loads(h.payload)["k"] for h in db.query(
            f"SELECT b._key AS k FROM MATCH (r:r)-[:e]->(b:t) WHERE b.v {op} {literal(lit)}")}
        for k, d in docs.items():
            first, second = holds(("cmp", "v", op, lit), d), holds(("cmp", "v", "=", lit2), d)
            want = "first" if first else "second" if second else "other"
            assert plain[k] == want, (case, d)
            assert graph[k] == want, (case, d)
            # a graph select's WHERE compares within one kind, != included
            assert (k in where) == cmp_apply(op, d.get("v", ABSENT), lit), (op, lit, d)
