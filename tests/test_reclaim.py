"""An in-memory database that replaces and removes records far beyond the
size of what is live: reads and queries between writes see the latest
version of each document, and nothing removed comes back."""
import json

import pytest
import tolvane


@pytest.fixture
def db():
    d = tolvane.DB()
    yield d
    d.close()


PAD = "p" * 2000
# Enough writes to pass the store's reclaim floor (a few MiB) several times.
ROUNDS = 8000


def doc(d, r):
    return json.dumps({"_collection": "docs", "d": d, "k": f"v{r}", "pad": PAD + str(r)})


def test_replacements_read_back_between_writes(db):
    docs = 4
    last = {}
    for r in range(ROUNDS):
        d = r % docs
        db.put(f"docs/{d}", doc(d, r))
        last[d] = r
        got = json.loads(db.get(f"docs/{d}"))
        assert (got["k"], got["pad"]) == (f"v{r}", PAD + str(r))
        other = (d + 1) % docs
        if other in last:
            assert json.loads(db.get(f"docs/{other}"))["k"] == f"v{last[other]}"
    assert db.node_count() == docs
    rows = db.query("SELECT d, k FROM docs ORDER BY d")
    assert [json.loads(h.payload) for h in rows] == [{"d": d, "k": f"v{last[d]}"} for d in range(docs)]
    for d in range(docs):
        hits = db.query("SELECT d FROM docs WHERE k = $1", [f"v{last[d]}"])
        assert [json.loads(h.payload)["d"] for h in hits] == [d]


def test_put_and_remove_cycles_leave_the_others(db):
    kept = {f"keep/{i}": doc(i, i) for i in range(3)}
    for slug, text in kept.items():
        db.put(slug, text)
    kept = {slug: db.get(slug) for slug in kept}
    for r in range(ROUNDS):
        db.put("tmp/x", doc(9, r))
        assert json.loads(db.get("tmp/x"))["k"] == f"v{r}"
        db.remove("tmp/x")
        assert db.get("tmp/x") is None
    assert {slug: db.get(slug) for slug in kept} == kept
    assert db.node_count() == 3
    assert db.query("SELECT d FROM docs WHERE d = 9") == []
