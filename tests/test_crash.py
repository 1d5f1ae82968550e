"""A writer killed with SIGKILL at random moments loses nothing it
acknowledged, under each SET WAL_SYNC mode, and a COMMIT that fails with a
storage failure is absent, in the writer's memory and after every reopen."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import tolvane
from killed_writer import kill_and_collect

WRITER = textwrap.dedent(
    """
    import json, sys, tolvane
    path, round_no = sys.argv[1], int(sys.argv[2])
    db = tolvane.DB(path)
    # Every write reaches the operating system before it is acknowledged,
    # whatever the mode: a killed process loses nothing.
    db.execute("SET WAL_SYNC = " + ["full", "barrier", "os"][round_no % 3])
    i = 0
    while True:
        slug = "r%d/%d" % (round_no, i)
        db.put(slug, json.dumps({"_collection": "crash", "round": round_no, "i": i,
                                 "pad": "x" * (i % 300)}))
        if i % 5 == 4:
            db.link(slug, "r%d/%d" % (round_no, i - 1), "prev")
        print(slug, flush=True)
        i += 1
    """
)


def test_killed_writer_keeps_every_acknowledged_write(tmp_path):
    rng = random.Random(1234)
    acked = []
    links = 0
    for round_no in range(6):
        proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(tmp_path), str(round_no)],
            stdout=subprocess.PIPE, text=True,
        )
        # Let it get going (a few acknowledgements), then kill it at a random moment.
        first = proc.stdout.readline()
        assert first, "writer did not start"
        time.sleep(rng.uniform(0.02, 0.4))
        out, _, _ = kill_and_collect(proc)
        text = first + out
        lines = text.split("\n")
        if not text.endswith("\n"):
            lines.pop()  # cut by the kill
        round_acked = [s for s in lines if s]
        acked += round_acked
        links += sum(1 for s in round_acked if int(s.split("/")[1]) % 5 == 4)

        with tolvane.DB(str(tmp_path)) as db:
            for slug in acked:
                text = db.get(slug)
                assert text is not None, slug
                d = json.loads(text)
                r, i = slug[1:].split("/")
                assert d["round"] == int(r) and d["i"] == int(i)
                assert d["pad"] == "x" * (int(i) % 300)
            # Beyond what was acknowledged, at most the one write in flight at
            # each kill may have reached the log.
            rounds = round_no + 1
            assert len(acked) <= db.node_count() <= len(acked) + rounds
            assert links <= db.edge_count() <= links + rounds


# Statements this time: each round the writer alternates a COMMIT and a
# multi-row INSERT. COMMIT T inserts k rows of batch T one by one, marks the
# rows of the transaction before it (a fast UPDATE of `seen`, a slow UPDATE
# of `label`, which table g declares GEO), and sets the counter row to the
# running total (INSERT) and to T (UPDATE). A multi-row INSERT writes the m
# rows of batch T. Every second round logs its fast UPDATEs logically. Batch
# ids are round * 100000 + i; after a completed statement the writer prints
# its id. Every third COMMIT fails: under a file-size limit (SIGXFSZ
# ignored) its third statement writes a row too large for the files to
# grow by; the writer checks that memory holds nothing of it, lifts the
# limit and prints "F" and the batch id.
STATEMENT_WRITER = textwrap.dedent(
    """
    import json, os, random, resource, signal, sys, tolvane
    path, round_no, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    db = tolvane.DB(path)

    def failing_commit(b):
        largest = max(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
        limit = largest + (2 << 20)
        db.execute("BEGIN")
        for j in range(2):
            db.execute("INSERT INTO rows (_key, batch, j, k, kind) VALUES ($1, $2, $3, 3, 'txn')",
                       ["%d_%d" % (b, j), b, j])
        db.execute("INSERT INTO rows (_key, batch, j, k, kind, pad) VALUES ($1, $2, 2, 3, 'txn', $3)",
                   ["%d_2" % b, b, "x" * (8 << 20)])
        db.execute("INSERT INTO counters (_key, total, last) VALUES ('c', -1, NULL)")
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        try:
            db.execute("COMMIT")
            raise AssertionError("the COMMIT did not fail")
        except tolvane.StorageError:
            pass
        resource.setrlimit(resource.RLIMIT_FSIZE,
                           (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert all(db.get("rows/%d_%d" % (b, j)) is None for j in range(3))
        counter = db.get("counters/c")
        assert (None if counter is None else json.loads(counter)["last"]) == last
    if round_no % 2:
        db.execute("SET WAL_MODE = logical")
    db.execute("CREATE TABLE g (label GEO)")
    counter = db.get("counters/c")
    total, last = (0, None) if counter is None else (
        json.loads(counter)["total"], json.loads(counter)["last"])
    i = 0
    while True:
        b = round_no * 100000 + i
        if i % 6 == 4:
            failing_commit(b)
            print("F", b, flush=True)
            i += 1
            continue
        if i % 2 == 0:
            k = rng.randrange(2, 5)
            db.execute("BEGIN")
            for j in range(k):
                db.execute("INSERT INTO rows (_key, batch, j, k, kind) VALUES ($1, $2, $3, $4, 'txn')",
                           ["%d_%d" % (b, j), b, j, k])
            if last is not None:
                db.execute("UPDATE rows SET seen = $1 WHERE batch = $2", [b, last])
                db.execute("UPDATE rows SET label = $1 WHERE batch = $2", ["by %d" % b, last])
            db.execute("INSERT INTO counters (_key, total, last) VALUES ('c', $1, NULL)",
                       [total + k])
            db.execute("UPDATE counters SET last = $1 WHERE _key = 'c'", [b])
            db.execute("COMMIT")
            total, last = total + k, b
        else:
            m = rng.randrange(2, 6)
            values, params = [], []
            for j in range(m):
                params += ["%d_%d" % (b, j), b, j, m]
                n = len(params)
                values.append("($%d, $%d, $%d, $%d, 'bulk')" % (n - 3, n - 2, n - 1, n))
            db.execute("INSERT INTO rows (_key, batch, j, k, kind) VALUES " + ", ".join(values),
                       params)
        print(b, flush=True)
        i += 1
    """
)


def check_statements(db, acked, failed):
    """Every acknowledged batch is whole; so is every batch present; no
    failed batch is present; the counter agrees with the transactions
    present; each transaction's marks on the one before it are whole."""
    rows = [json.loads(h.payload) for h in db.query("SELECT * FROM rows")]
    batches = {}
    for r in rows:
        batches.setdefault(r["batch"], []).append(r)
    for b, rs in batches.items():
        k = rs[0]["k"]
        assert sorted(r["j"] for r in rs) == list(range(k)), b
        assert all(r["k"] == k and r["kind"] == rs[0]["kind"] for r in rs), b
    missing = [b for b in acked if b not in batches]
    assert missing == []
    assert [b for b in failed if b in batches] == []
    txns = sorted(b for b, rs in batches.items() if rs[0]["kind"] == "txn")
    counter = db.get("counters/c")
    if not txns:
        assert counter is None
    else:
        c = json.loads(counter)
        assert c["last"] == txns[-1]
        assert c["total"] == sum(batches[b][0]["k"] for b in txns)
    for before, after in zip(txns, txns[1:] + [None]):
        for r in batches[before]:
            if after is None:
                assert "seen" not in r and "label" not in r, r
            else:
                assert r["seen"] == after and r["label"] == "by %d" % after, r
    assert db.node_count() == len(rows) + (counter is not None)
    return len(batches)


def test_killed_statement_writer_keeps_whole_transactions(tmp_path):
    rng = random.Random(4321)
    acked, failed = [], []
    for round_no in range(6):
        proc = subprocess.Popen(
            [sys.executable, "-c", STATEMENT_WRITER, str(tmp_path), str(round_no),
             str(rng.randrange(1 << 30))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        first = proc.stdout.readline()
        assert first, "writer did not start"
        time.sleep(rng.uniform(0.02, 0.5))
        out, err, returncode = kill_and_collect(proc)
        # Killed, not ended by a failed check of its own.
        assert returncode == -signal.SIGKILL, err
        text = first + out
        lines = text.split("\n")
        if not text.endswith("\n"):
            lines.pop()  # cut by the kill
        acked += [int(s) for s in lines if s and not s.startswith("F")]
        failed += [int(s.split()[1]) for s in lines if s.startswith("F")]
        with tolvane.DB(str(tmp_path)) as db:
            present = check_statements(db, acked, failed)
            # Beyond what was acknowledged, at most the statement in flight
            # at each kill may have reached the log.
            assert len(acked) <= present <= len(acked) + round_no + 1
