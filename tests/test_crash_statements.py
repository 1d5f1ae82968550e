"""A writer killed with SIGKILL at random moments while it runs
transactions that mix rows, vectors and edges, plain and vector UPDATEs
(logged by row or, in some rounds, as statements; in a binary or a JSON
log), edge DELETE and unlink,
ALTER TABLE RENAME TO and RENAME COLUMN, index drops and declarations and
COMPACT: after each reopen the database equals an in-memory database that
ran the same operations up to the last acknowledged one, or the one in
flight as a whole (rows, edges with their metadata, vector scores, index
answers, counts). The next writer goes on from there."""
import json
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import tolvane
from killed_writer import kill_and_collect

# The operation with index n, the same in the writer and in the parent: a
# list of statements with parameters, a Python edge call, or COMPACT.
OPS = textwrap.dedent(
    """
    import random

    def table(n):
        return "u" if 25 < n % 50 <= 49 else "t"

    def column(n):
        return "r" if 10 < n % 50 <= 40 else "s"

    def vec(rng):
        return [float(rng.randrange(-4, 5)) for _ in range(4)]

    def row(rng, n):
        return ("INSERT INTO %s (_key, a, %s, emb) VALUES ($1, $2, $3, $4)" % (table(n), column(n)),
                ["k%d" % rng.randrange(30), rng.randrange(6), "w\\u00e9\\"%d\\n" % n, vec(rng)])

    def op(n):
        rng = random.Random(n * 7919 + 5)
        t, c = table(n), column(n)
        if n == 0:
            return ("sql", [("CREATE TABLE t (a INTEGER, s TEXT, emb VECTOR)", None)])
        if n == 1:
            return ("sql", [("CREATE INDEX ON t USING btree (a)", None)])
        if n % 50 == 25:
            return ("sql", [("ALTER TABLE t RENAME TO u", None)])
        if n % 50 == 49:
            return ("sql", [("ALTER TABLE u RENAME TO t", None)])
        if n % 50 == 10:
            return ("sql", [("ALTER TABLE t RENAME COLUMN s TO r", None)])
        if n % 50 == 40:
            return ("sql", [("ALTER TABLE u RENAME COLUMN r TO s", None)])
        if n % 50 == 17:
            return ("sql", [("DROP INDEX ON %s USING btree (a)" % t, None)])
        if n % 50 == 33:
            return ("sql", [("CREATE INDEX ON %s USING hash (a)" % t, None)])
        if n % 50 == 45:
            return ("sql", [("CREATE INDEX ON %s USING btree (a)" % t, None)])
        if n % 31 == 30:
            return ("compact",)
        r = rng.random()
        if r < 0.3:
            body = [row(rng, n) for _ in range(rng.randint(1, 3))]
            body.append(("UPDATE %s SET a = $1, %s = $2 WHERE a = $3" % (t, c),
                         [rng.randrange(6), "x%d" % n, rng.randrange(6)]))
            body.append(("INSERT ($1)-[:rel {w: $2}]->($3), ($3)-[:rel]->($4)",
                         ["%s/k%d" % (rng.choice("tu"), rng.randrange(30)), n,
                          "t/k%d" % rng.randrange(30), "t/k%d" % rng.randrange(30)]))
            if rng.random() < 0.5:
                body.append(("DELETE FROM %s WHERE a = $1" % t, [rng.randrange(6)]))
            return ("sql", [("BEGIN", None)] + body + [("COMMIT", None)])
        if r < 0.45:
            return ("sql", [("UPDATE %s SET a = $1, %s = $2 WHERE a < $3" % (t, c),
                             [rng.randrange(6), "y%d" % n, rng.randrange(6)])])
        if r < 0.55:
            return ("sql", [("UPDATE %s SET emb = $1 WHERE _key = $2" % t,
                             [vec(rng), "k%d" % rng.randrange(30)])])
        if r < 0.62:
            return ("sql", [("DELETE FROM %s WHERE a = $1" % t, [rng.randrange(6)])])
        if r < 0.7:
            return ("sql", [("DELETE ($1)-[:rel]->($2)", ["t/k%d" % rng.randrange(30),
                                                          "t/k%d" % rng.randrange(30)])])
        if r < 0.76:
            return ("unlink", "t/k%d" % rng.randrange(30), "t/k%d" % rng.randrange(30))
        if r < 0.86:
            return ("link_meta", "t/k%d" % rng.randrange(30), "t/k%d" % rng.randrange(30),
                    '{"w": %d, "note": "\\u00fc\\\\"x %d"}' % (n, n))
        return ("sql", [row(rng, n)])

    def run(db, o):
        if o[0] == "sql":
            for sql, params in o[1]:
                db.execute(sql, params)
        elif o[0] == "unlink":
            db.unlink(o[1], o[2], "rel")
        elif o[0] == "link_meta":
            db.link_meta(o[1], o[2], "rel", o[3])
        else:
            db.execute("COMPACT")
    """
)
exec(OPS)

WRITER = OPS + textwrap.dedent(
    """
    import sys, tolvane
    path, start, round_no = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    db = tolvane.DB(path)
    print("open", flush=True)  # a kill may come during the settings below
    db.execute("SET WAL_SYNC = os")
    if round_no % 2:
        db.execute("SET WAL_MODE = logical")
    if round_no % 3:
        # Compacts, then logs in that format from here on.
        db.execute("SET WAL_FORMAT = " + ["binary", "json"][round_no % 3 - 1])
    n = start
    while True:
        run(db, op(n))
        print(n, flush=True)
        n += 1
    """
)

PROBES = [[1.0, 0.0, -1.0, 2.0], [0.0, 3.0, 1.0, -1.0]]
KEYED = [("= 2", lambda a: a == 2), ("> 3", lambda a: a is not None and a > 3),
         ("IN (0, 5)", lambda a: a in (0, 5))]


def state(db, n):
    """Everything the trial compares, with the write stamps left out."""
    t = table(n)
    docs = []
    for h in db.query("SELECT * FROM ALL"):
        d = json.loads(h.payload)
        d.pop("_updated_unix", None)
        d.pop("_created_unix", None)
        docs.append((h.slug, json.dumps(d, sort_keys=True)))
    edges = sorted(h.payload for h in db.query(
        "SELECT a._id AS f, b._id AS t, r.w AS w, r.note AS note FROM MATCH (a:%s)-[r:rel]->(b)" % t))
    scores = [sorted((h.slug, h.payload) for h in db.query(
        "SELECT _key, VECTOR_L2(emb, $1) AS d FROM %s" % t, [p])) for p in PROBES]
    keyed = [sorted(h.slug for h in db.query("SELECT _key FROM %s WHERE a %s" % (t, cond)))
             for cond, _ in KEYED]
    # The index answers as a scan of the stored rows would.
    rows = [json.loads(text) for _, text in docs]
    assert keyed == [sorted(r["_id"] for r in rows if r["_collection"] == t and test(r.get("a")))
                     for _, test in KEYED]
    return {"docs": sorted(docs), "edges": edges, "scores": scores, "keyed": keyed,
            "counts": (db.node_count(), db.edge_count())}


def test_killed_writer_keeps_whole_statements_and_transactions(tmp_path):
    rng = random.Random(99)
    ref = tolvane.DB()
    done = 0           # operations the directory holds
    for round_no in range(8):
        proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(tmp_path), str(done), str(round_no)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = proc.stdout.readline()
        assert first == "open\n", proc.stderr.read()
        time.sleep(rng.uniform(0.05, 0.4))
        out, err, returncode = kill_and_collect(proc)
        assert returncode == -signal.SIGKILL, err
        lines = out.split("\n")
        if not out.endswith("\n"):
            lines.pop()  # cut by the kill
        acked = [int(s) for s in lines if s]
        assert acked == list(range(done, done + len(acked)))
        for n in acked:
            run(ref, op(n))
        done += len(acked)
        with tolvane.DB(str(tmp_path)) as db:
            got = state(db, done)
            if got != state(ref, done):
                # The operation in flight reached the log whole.
                run(ref, op(done))
                done += 1
                assert state(db, done) == state(ref, done), (round_no, done - 1, op(done - 1))
    assert done > 60, done
    ref.close()


# The same operations, but every 9th is replaced: a file-by-file backup of
# the log put back after the COMPACT that folds it (the next open must not
# replay it), or a directory left under a name a compaction uses while it
# runs (the compaction and the opens must go on). Neither changes what the
# database holds.
REPAIRS = textwrap.dedent(
    """
    import os

    STRAYS = ["wal.log.tmp", "snapshot.json.tmp", "gin.bin.tmp", "wal.old"]

    def op2(n):
        # Never in place of a table statement: later operations name the
        # tables and columns those leave.
        if n < 2 or n % 50 in (10, 17, 25, 33, 40, 45, 49):
            return op(n)
        if n % 9 == 4:
            return ("restore",)
        if n % 9 == 7:
            return ("stray", STRAYS[(n // 9) % len(STRAYS)])
        return op(n)
    """
)
exec(REPAIRS)

REPAIR_WRITER = OPS + REPAIRS + textwrap.dedent(
    """
    import sys, tolvane
    path, start, round_no = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    wal = os.path.join(path, "wal.log")

    def opened():
        db = tolvane.DB(path)
        db.execute("SET WAL_SYNC = os")
        if round_no % 2:
            db.execute("SET WAL_MODE = logical")
        return db

    db = opened()
    print("open", flush=True)
    n = start
    while True:
        o = op2(n)
        if o[0] == "restore":
            db.close()
            with open(wal, "rb") as f:
                backup = f.read()
            db = opened()
            db.execute("COMPACT")
            db.close()
            with open(os.path.join(path, "restore.part"), "wb") as f:
                f.write(backup)
            os.replace(os.path.join(path, "restore.part"), wal)
            print("reopening", flush=True)
            db = opened()
        elif o[0] == "stray":
            stray = os.path.join(path, o[1])
            os.makedirs(os.path.join(stray, "inner"), exist_ok=True)
            print("stray", flush=True)
            try:
                db.execute("COMPACT")
            except OSError as e:
                # Only a name the compaction writes stops it, and it says which.
                assert o[1] != "wal.old" and stray in str(e), e
            os.rmdir(os.path.join(stray, "inner"))
            os.rmdir(stray)
        else:
            run(db, o)
        print(n, flush=True)
        n += 1
    """
)


def test_killed_during_log_and_stray_repairs_keeps_every_write_once(tmp_path, capfd):
    rng = random.Random(7)
    ref = tolvane.DB()
    done = 0
    stale_repairs = strays_met = 0
    round_no = 0
    while round_no < 12 or ((stale_repairs < 2 or strays_met < 2) and round_no < 60):
        proc = subprocess.Popen(
            [sys.executable, "-c", REPAIR_WRITER, str(tmp_path), str(done), str(round_no)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = proc.stdout.readline()
        assert first == "open\n", proc.stderr.read()
        # Two rounds in three are killed right after a restored log or a
        # stray directory is in place; the others at a random moment.
        target = [None, "reopening", "stray"][round_no % 3]
        deadline = time.monotonic() + rng.uniform(0.05, 0.4)
        read = []
        while True:
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            read.append(line)
            if target and line == target + "\n":
                time.sleep(rng.uniform(0, 0.004))
                break
            if not target and time.monotonic() > deadline:
                break
        out, err, returncode = kill_and_collect(proc)
        assert returncode == -signal.SIGKILL, err
        assert "Traceback" not in err, err
        lines = "".join(read + [out]).split("\n")
        lines.pop()  # empty, or cut by the kill
        acked = [int(s) for s in lines if s.isdigit()]
        assert acked == list(range(done, done + len(acked)))
        for n in acked:
            o = op2(n)
            if o[0] not in ("restore", "stray"):
                run(ref, o)
        done += len(acked)
        # What the kill left, a restored log or a stray directory among it,
        # is this open's to deal with.
        capfd.readouterr()
        with tolvane.DB(str(tmp_path)) as db:
            got = state(db, done)
            if got != state(ref, done):
                # The operation in flight reached the log whole.
                o = op2(done)
                assert o[0] not in ("restore", "stray"), (round_no, done, o)
                run(ref, o)
                done += 1
                assert state(db, done) == state(ref, done), (round_no, done - 1, o)
        err = capfd.readouterr().err
        stale_repairs += "not replayed" in err
        strays_met += "not a regular file" in err
        for name in STRAYS:
            if (tmp_path / name).is_dir():
                shutil.rmtree(tmp_path / name)
        round_no += 1
    print("rounds %d, stale logs started afresh %d, strays met %d"
          % (round_no, stale_repairs, strays_met))
    assert stale_repairs >= 2 and strays_met >= 2
    assert done > 40, done
    ref.close()
