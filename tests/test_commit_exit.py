"""A COMMIT is in the log when it returns, under each SET WAL_SYNC mode: a
writer that leaves with os._exit right after its COMMITs (no close, nothing
written out at exit) is found whole by the next open, document by document,
also when its frames outgrow any buffer and when a statement in the middle
of a COMMIT is refused (the statements before it stay, the later ones go)."""
import json
import subprocess
import sys
import textwrap

import pytest

import tolvane

WRITER = textwrap.dedent(
    """
    import json, os, sys, tolvane
    path, mode, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
    db = tolvane.DB(path)
    db.execute("CREATE TABLE s (n INTEGER)")
    db.execute("SET WAL_SYNC = " + mode)
    ins = "INSERT INTO t (_key, n, name, nested) VALUES ($1, $2, $3, $4)"
    db.execute("BEGIN")
    for i in range(rows):
        db.execute(ins, ["k%d" % i, i, "n\\u00e9 \\"%d\\"" % i, json.dumps({"a": [i, -0.0, 1e300]})])
    db.execute("UPDATE t SET n = 7 WHERE _key = 'k1'")
    db.execute("COMMIT")
    # A COMMIT whose third statement is refused (a TEXT value for an INT
    # column): the first two stay, the fourth goes.
    db.execute("BEGIN")
    db.execute("INSERT INTO s (_key, n) VALUES ('a', 1)")
    db.execute("INSERT INTO t (_key, n) VALUES ('late', 1)")
    db.execute("INSERT INTO s (_key, n) VALUES ('bad', 'x')")
    db.execute("INSERT INTO s (_key, n) VALUES ('c', 3)")
    try:
        db.execute("COMMIT")
        refused = False
    except Exception:
        refused = True
    slugs = ["t/k%d" % i for i in range(rows)] + ["t/late", "s/a", "s/bad", "s/c"]
    print(json.dumps({"refused": refused, "docs": {s: db.get(s) for s in slugs},
                      "count": db.node_count()}), flush=True)
    os._exit(0)
    """
)


@pytest.mark.parametrize("mode", ["full", "barrier", "os"])
@pytest.mark.parametrize("rows", [3, 2500])
def test_commits_are_whole_after_an_exit_without_close(tmp_path, mode, rows):
    got = subprocess.run([sys.executable, "-c", WRITER, str(tmp_path), mode, str(rows)],
                         capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stderr
    out = json.loads(got.stdout)
    assert out["refused"]
    docs = out["docs"]
    assert docs["s/bad"] is None and docs["s/c"] is None
    assert docs["s/a"] is not None and docs["t/late"] is not None
    assert json.loads(docs["t/k1"])["n"] == 7
    assert json.loads(docs["t/k%d" % (rows - 1)])["nested"] == {"a": [rows - 1, -0.0, 1e300]}
    assert out["count"] == rows + 2
    with tolvane.DB(str(tmp_path)) as db:
        assert db.node_count() == rows + 2
        for slug, text in docs.items():
            assert db.get(slug) == text, slug
