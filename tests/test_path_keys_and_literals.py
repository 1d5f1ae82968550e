"""JSON path keys, the member a path or a text function reads, and the
literal arguments of functions may hold "__" or end in "_": each statement
below answers as Python does over the same documents, live, after the log
is replayed on reopen, and after COMPACT. A path such as j->'x__y' reads
the key "x__y", never j->'x'->'y' (whose items print alike), and j->'x_'->'y'
never j->'x'->'_y'."""
import datetime
import json
import random
import uuid

import pytest

import tolvane

TABLE = "pk"
LINKS = "to"


def make_docs(seed=5):
    rng = random.Random(seed)
    docs = {}
    for i in range(36):
        key = f"k{i:02d}"
        j = {}
        # Keys that hold "__" or end in "_", beside the keys that their
        # "__"-joined spelling would be read as.
        for name, value in [("x__y", lambda: rng.randint(0, 4)),
                            ("x", lambda: {"y": rng.randint(0, 4), "_y": rng.randint(0, 4)}),
                            ("x_", lambda: {"y": rng.randint(0, 4), "_y": rng.randint(0, 4)}),
                            ("__", lambda: rng.randint(0, 4)),
                            ("k_", lambda: {"z": rng.randint(0, 4)}),
                            ("k", lambda: {"_z": rng.randint(0, 4)}),
                            ("s__", lambda: rng.choice(["a", "b__", "c_"]))]:
            if rng.random() < 0.8:
                j[name] = value()
        d = {"_collection": TABLE, "_key": key, "j": j,
             "m__": {"a": rng.randint(0, 3)}, "m": {"_a": rng.randint(0, 3)},
             "s": rng.choice(["ab__cd", "a_b_", "b__", "xyz", "__b", "b_b"]),
             "n__": rng.choice(["p", "q__r", "s_"]), "at_": rng.choice(["u", "v_", "w__"]),
             "d": f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}T0{rng.randint(0, 9)}:"
                  f"{rng.choice(['00', '30'])}:00+0{rng.randint(0, 3)}:00"}
        if i % 7 == 3:
            del d["m__"]
        docs[key] = d
    return docs


def dig(d, *keys):
    for k in keys:
        if not isinstance(d, dict) or k not in d:
            return None
        d = d[k]
    return d


# (path as written, its value in a document)
PATHS = [
    ("j->'x__y'", lambda d: dig(d, "j", "x__y")),
    ("j->'x_'->'y'", lambda d: dig(d, "j", "x_", "y")),
    ("j->'x_'->'_y'", lambda d: dig(d, "j", "x_", "_y")),
    ("j->'__'", lambda d: dig(d, "j", "__")),
    ("j->'k_'->'z'", lambda d: dig(d, "j", "k_", "z")),
    ("m__->'a'", lambda d: dig(d, "m__", "a")),
    ("j->>'s__'", lambda d: dig(d, "j", "s__")),
]
NUMBER_PATHS = [p for p in PATHS if "->>" not in p[0]]


def utc_text(when):
    t = datetime.datetime.fromisoformat(when).astimezone(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S+00:00")


def utc_day(when):
    return utc_text(when)[:10] + "T00:00:00+00:00"


# (item as written, its value in a document): functions whose member or
# literal argument holds "__" or ends in "_". A unit that names no calendar
# unit leaves the instant as it is.
FUNCTIONS = [
    ("REPLACE(s, 'b__', 'Z')", lambda d: d["s"].replace("b__", "Z")),
    ("REPLACE(s, 'b_', '-')", lambda d: d["s"].replace("b_", "-")),
    ("REPLACE(n__, 'q', 'Q__')", lambda d: d["n__"].replace("q", "Q__")),
    ("REPLACE(at_, '_', '')", lambda d: d["at_"].replace("_", "")),
    ("CONCAT(n__, '!')", lambda d: d["n__"] + "!"),
    ("CONCAT(at_, '__')", lambda d: d["at_"] + "__"),
    ("UUIDV5('ns__x', 'n_')", lambda d: str(uuid.uuid5(uuid.NAMESPACE_DNS, "n_"))),
    ("UUIDV5('ns_', 'n__')", lambda d: str(uuid.uuid5(uuid.NAMESPACE_DNS, "n__"))),
    ("DATE_TRUNC('da__y', d)", lambda d: utc_text(d["d"])),
    ("DATE_TRUNC('day_', d)", lambda d: utc_text(d["d"])),
    ("DATE_TRUNC('day', d)", lambda d: utc_day(d["d"])),
]


def canon(row):
    return json.dumps(row, sort_keys=True)


def null_first(v):
    return (v is not None, v if v is not None else 0)


def keys_where(docs, pred):
    return [k for k, d in sorted(docs.items()) if pred(d)]


def read_cases(docs, edges):
    """(sql, rows Python gives) for every read: ordered rows unless the
    statement has no ORDER BY, then compared as sorted lists."""
    cases = []
    for p, v in NUMBER_PATHS:
        cases.append((f"SELECT _key FROM {TABLE} WHERE {p} = 2 ORDER BY _key",
                      [{"_key": k} for k in keys_where(docs, lambda d: v(d) == 2)]))
        cases.append((f"SELECT _key FROM {TABLE} WHERE {p} > 2 OR {p} IS NULL ORDER BY _key",
                      [{"_key": k} for k in keys_where(
                          docs, lambda d: v(d) is None or v(d) > 2)]))
        cases.append((f"SELECT _key, {p} AS v FROM {TABLE} WHERE {p} >= 1 "
                      f"ORDER BY v DESC, _key",
                      [{"_key": k, "v": v(docs[k])} for k in sorted(
                          keys_where(docs, lambda d: (v(d) or 0) >= 1),
                          key=lambda k: (-v(docs[k]), k))]))
        cases.append((f"SELECT _key FROM {TABLE} ORDER BY {p} DESC, _key LIMIT 9",
                      [{"_key": k} for k in sorted(
                          docs, key=lambda k: (tuple(-x for x in null_first(v(docs[k]))),
                                               k))][:9]))
        groups = {}
        for d in docs.values():
            groups[v(d)] = groups.get(v(d), 0) + 1
        cases.append((f"SELECT {p} AS g, COUNT(*) AS c FROM {TABLE} GROUP BY g",
                      sorted(({"g": g, "c": c} for g, c in groups.items()), key=canon)))
    p, v = PATHS[-1]  # a text path
    cases.append((f"SELECT _key, {p} AS t FROM {TABLE} WHERE {p} = 'b__' ORDER BY _key",
                  [{"_key": k, "t": "b__"} for k in keys_where(docs, lambda d: v(d) == "b__")]))
    cases.append((f"SELECT _key FROM {TABLE} WHERE {p} LIKE 'c%' ORDER BY _key",
                  [{"_key": k} for k in keys_where(
                      docs, lambda d: (v(d) or "").startswith("c"))]))
    for f, v in FUNCTIONS:
        cases.append((f"SELECT _key, {f} AS r FROM {TABLE} ORDER BY r, _key",
                      [{"_key": k, "r": v(docs[k])}
                       for k in sorted(docs, key=lambda k: (v(docs[k]), k))]))
    for unit in ["da__y", "day_", "day"]:
        f, v = next((f, v) for f, v in FUNCTIONS if f"'{unit}'" in f)
        some = sorted(docs.values(), key=lambda d: d["_key"])[4]
        cases.append((f"SELECT _key FROM {TABLE} WHERE DATE_TRUNC('{unit}', d) = "
                      f"'{v(some)}' ORDER BY _key",
                      [{"_key": k} for k in keys_where(docs, lambda d: v(d) == v(some))]))
    return cases


# Writes whose WHERE reads such paths and functions: (sql, the rows it
# selects, the members it sets or None for a DELETE).
def write_cases():
    return [
        (f"UPDATE {TABLE} SET w__ = 5, t_ = 'x__' WHERE j->'x__y' = 3",
         lambda d: dig(d, "j", "x__y") == 3, {"w__": 5, "t_": "x__"}),
        (f"UPDATE {TABLE} SET u = 1 WHERE j->'x_'->'_y' >= 3 AND m__->'a' >= 1",
         lambda d: (dig(d, "j", "x_", "_y") or 0) >= 3 and (dig(d, "m__", "a") or 0) >= 1,
         {"u": 1}),
        (f"UPDATE {TABLE} SET u = 2 WHERE j->'k_'->'z' = 0 OR j->>'s__' = 'c_'",
         lambda d: dig(d, "j", "k_", "z") == 0 or dig(d, "j", "s__") == "c_", {"u": 2}),
        (f"UPDATE {TABLE} SET u = 3 WHERE DATE_TRUNC('da__y', d) LIKE '2024-05%'",
         lambda d: utc_text(d["d"]).startswith("2024-05"), {"u": 3}),
        (f"DELETE FROM {TABLE} WHERE j->'__' = 4", lambda d: dig(d, "j", "__") == 4, None),
        (f"DELETE FROM {TABLE} WHERE j->'x_'->'y' = 0 AND j->'x'->'y' >= 1",
         lambda d: dig(d, "j", "x_", "y") == 0 and (dig(d, "j", "x", "y") or 0) >= 1,
         None),
    ]


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def check_reads(db, docs, edges):
    for sql, want in read_cases(docs, edges):
        got = rows(db, sql)
        if "ORDER BY" not in sql:
            got = sorted(got, key=canon)
        assert got == want, sql


def fill(db, docs):
    for k, d in docs.items():
        db.put(f"{TABLE}/{k}", json.dumps(d))
    rng = random.Random(9)
    edges = []
    for k in docs:
        for t in rng.sample(sorted(docs), 3):
            if (k, t) not in edges:
                edges.append((k, t))
                db.link(f"{TABLE}/{k}", f"{TABLE}/{t}", LINKS)
    return edges


@pytest.mark.parametrize("mode", ["physical", "logical"])
def test_paths_and_literals_answer_live_after_replay_and_after_compact(tmp_path, mode):
    path = str(tmp_path / "db")
    docs = make_docs()
    db = tolvane.DB(path)
    try:
        edges = fill(db, docs)
        check_reads(db, docs, edges)
        db.execute(f"SET WAL_MODE = {mode}")
        for sql, pred, sets in write_cases():
            hit = [k for k, d in docs.items() if pred(d)]
            assert hit, sql  # every write selects some rows
            assert db.execute(sql) == len(hit), sql
            for k in hit:
                if sets is None:
                    del docs[k]
                else:
                    docs[k].update(sets)
        check_reads(db, docs, edges)
        texts = {k: db.get(f"{TABLE}/{k}") for k in sorted(make_docs())}
        for k, t in texts.items():
            if k not in docs:
                assert t is None
            else:
                got = json.loads(t)
                assert {m: got.get(m) for m in docs[k]} == docs[k]
    finally:
        db.close()
    # Replayed from the log, then compacted and opened from the image: the
    # same documents, the same answers.
    for compact in (True, False):
        with tolvane.DB(path) as db:
            assert {k: db.get(f"{TABLE}/{k}") for k in texts} == texts
            check_reads(db, docs, edges)
            if compact:
                assert db.execute("COMPACT") == 0
                check_reads(db, docs, edges)


@pytest.mark.parametrize("item,value", [
    ("j->'x__y'", lambda d: dig(d, "j", "x__y")),
    ("j->'x_'->'_y'", lambda d: dig(d, "j", "x_", "_y")),
    ("m__->'a'", lambda d: dig(d, "m__", "a")),
    ("REPLACE(s, 'b__', 'Z')", lambda d: d["s"].replace("b__", "Z")),
    ("DATE_TRUNC('da__y', d)", lambda d: utc_text(d["d"])),
])
def test_an_item_without_alias_gives_its_value(item, value):
    """An item without AS gives its value under its printed name, the value
    of the key or literal as written."""
    db = tolvane.DB()
    docs = make_docs()
    fill(db, docs)
    for k in ["k00", "k03", "k10"]:
        got = rows(db, f"SELECT {item} FROM {TABLE} WHERE _key = '{k}'")
        assert len(got) == 1 and len(got[0]) <= 1, item
        assert next(iter(got[0].values()), None) == value(docs[k]), (item, k)
    db.close()


@pytest.mark.parametrize("sql,values,value", [
    ("SELECT _key, DATE_TRUNC($1, d) AS r FROM pk ORDER BY _key", ["da__y", "day", "day_"],
     lambda unit, d: utc_day(d["d"]) if unit == "day" else utc_text(d["d"])),
    ("SELECT _key, REPLACE(s, $1, '+') AS r FROM pk ORDER BY _key", ["b__", "b_", "b"],
     lambda frm, d: d["s"].replace(frm, "+")),
    ("SELECT _key, CONCAT(n__, $1) AS r FROM pk ORDER BY _key", ["__", "_", "x"],
     lambda lit, d: d["n__"] + lit),
])
def test_literal_parameters_answer_for_each_value_on_reuse(sql, values, value):
    """A parameter given as such a literal answers for its own value each
    time the statement runs again, whatever value ran before."""
    db = tolvane.DB()
    docs = make_docs()
    fill(db, docs)
    for v in values * 2:
        got = [json.loads(h.payload) for h in db.query(sql, [v])]
        assert got == [{"_key": k, "r": value(v, d)} for k, d in sorted(docs.items())], v
    db.close()
