"""Text and vector answers over more matching rows than any page a search
might take internally: 12,000 rows all hold the word searched for, and
every one of them is kept by a BM25 filter and by SEARCH, scored (not 0)
by BM25, BM25_NORM and SEARCH_SCORE, listed by an ORDER BY of the score
without LIMIT, counted by COUNT(*), kept by a graph select's BM25 filter,
and returned by a VECTOR_NEAR whose k exceeds the rows. The indexes are
built over rows already there or kept up to date as the rows come."""
import json

import pytest

import tolvane

N = 12_000


def loaded(index_first):
    db = tolvane.DB()

    def declare():
        db.execute("CREATE INDEX ON d USING bm25 (body)")
        db.execute("CREATE INDEX ON d USING search (body)")

    if index_first:
        declare()
    for start in range(0, N, 3000):
        rows = range(start, start + 3000)
        db.execute("INSERT INTO d (_key, body, emb) VALUES "
                   + ", ".join(f"('k{i}', 'common word{i % 7}{' rare' * (i % 1000 == 0)}', $"
                               f"{j + 1})" for j, i in enumerate(rows)),
                   [[1.0, float(i % 97)] for i in rows])
    if not index_first:
        declare()
    return db


def query(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


@pytest.mark.parametrize("index_first", [False, True])
def test_every_matching_row_counts_past_ten_thousand(index_first):
    db = loaded(index_first)
    keys = {f"k{i}" for i in range(N)}
    for cond in ("BM25(body, 'common') > 0", "SEARCH('common')", "SEARCH('comon')"):
        assert {r["_key"] for r in query(db, f"SELECT _key FROM d WHERE {cond}")} == keys, cond
        assert query(db, f"SELECT COUNT(*) AS c FROM d WHERE {cond}") == [{"c": N}], cond
    for item in ("BM25(body, 'common') AS s", "BM25_NORM(body, 'common', 1) AS s",
                 "SEARCH_SCORE('common') AS s"):
        scores = query(db, f"SELECT _key, {item} FROM d")
        assert len(scores) == N and all(r["s"] > 0 for r in scores), item
    ranked = query(db, "SELECT _key, BM25(body, 'common rare') AS s FROM d "
                       "ORDER BY BM25(body, 'common rare')")
    assert len(ranked) == N
    assert [r["s"] for r in ranked] == sorted((r["s"] for r in ranked), reverse=True)
    assert {r["_key"] for r in ranked[:N // 1000]} == {f"k{i}" for i in range(0, N, 1000)}
    walked = query(db, "SELECT COUNT(*) AS c FROM MATCH (x:d) WHERE BM25(x.body, 'common') > 0")
    assert walked == [{"c": N}]
    near = query(db, "SELECT _key FROM d WHERE VECTOR_NEAR(emb, $1, $2)", [[1.0, 0.0], N + 5])
    assert len(near) == N and {r["_key"] for r in near} == keys
    db.close()
