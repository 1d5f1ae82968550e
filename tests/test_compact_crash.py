"""A writer that compacts now and then, killed with SIGKILL at random moments
(many of them while compact() runs), loses nothing it acknowledged: after
each reopen the documents, edges, vectors and index answers equal the
parent's model, and no temporary file is left."""
import json
import math
import os
import random
import subprocess
import sys
import textwrap
import time

import tolvane
from killed_writer import kill_and_collect

# The operation with index n, the same in the writer and in the parent.
OPS = textwrap.dedent(
    """
    import random

    DECLARATIONS = ["CREATE INDEX ON d USING btree (k)", "CREATE INDEX ON d USING gin (tag)",
                    "CREATE INDEX ON v USING hnsw (emb)", "CREATE INDEX ON d USING search (tag)",
                    "CREATE INDEX ON d USING bm25 (tag)", "CREATE INDEX ON d USING hash (k)"]

    def op(n):
        rng = random.Random(n * 7919 + 17)
        if n == 0:
            return ("sql", "CREATE TABLE v (n INTEGER, emb VECTOR)", None)
        if n < 8:
            return ("put", "e/%d" % n, {"_collection": "e", "i": n})
        if n % 40 == 39:
            return ("compact",)
        if n % 29 == 11:
            return ("sql", DECLARATIONS[(n // 29) % len(DECLARATIONS)], None)
        r = rng.random()
        if r < 0.45:
            k = rng.randrange(200)
            return ("put", "d/%d" % k, {"_collection": "d", "k": k, "n": n,
                                        "tag": "w%d w%d" % (rng.randrange(30), rng.randrange(30)),
                                        "pad": "x" * rng.randrange(3000)})
        if r < 0.6:
            return ("remove", "d/%d" % rng.randrange(200))
        if r < 0.8:
            meta = rng.choice(['{"w": %d}' % n, '[%d]' % n, '"s%d"' % n, "true", "null"])
            return ("link_meta", "e/%d" % rng.randrange(1, 8), "e/%d" % rng.randrange(1, 8), meta)
        return ("sql", "INSERT INTO v (_key, n, emb) VALUES ($1, $2, $3)",
                ["v%d" % n, n, [rng.uniform(-1, 1) for _ in range(4)]])
    """
)
exec(OPS)

WRITER = OPS + textwrap.dedent(
    """
    import sys, json, tolvane
    path, start = sys.argv[1], int(sys.argv[2])
    db = tolvane.DB(path)
    n = start
    while True:
        o = op(n)
        if o[0] == "put":
            db.put(o[1], json.dumps(o[2]))
        elif o[0] == "remove":
            db.remove(o[1])
        elif o[0] == "link_meta":
            db.link_meta(o[1], o[2], "rel", o[3])
        elif o[0] == "sql":
            db.execute(o[1], o[2])
        else:
            print("compacting", flush=True)
            db.compact()
        print(n, flush=True)
        n += 1
    """
)


class Model:
    def __init__(self):
        self.docs = {}
        self.edges = 0
        self.vectors = {}
        self.declared = []

    def apply(self, o):
        if o[0] == "put":
            self.docs[o[1]] = o[2]
        elif o[0] == "remove":
            self.docs.pop(o[1], None)
        elif o[0] == "link_meta":
            self.edges += 1
        elif o[0] == "sql" and o[2] is not None:
            key, n, emb = o[2]
            self.vectors["v/" + key] = (n, emb)
        elif o[0] == "sql":
            if o[1] not in self.declared:
                self.declared.append(o[1])


def model_at(count):
    m = Model()
    for n in range(count):
        m.apply(op(n))
    return m


def cosine_distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 1.0 - dot / (na * nb)


QUERIES = [
    ("SELECT _key FROM d WHERE k > 150", None),
    ("SELECT _key FROM d WHERE k = 7", None),
    ("SELECT _key FROM d WHERE tag LIKE '%w1%'", None),
    ("SELECT _key FROM d WHERE SEARCH($1)", ["w12"]),
    ("SELECT _key FROM d WHERE BM25(tag, $1) > 0", ["w3 w4"]),
    ("SELECT _key, n FROM v WHERE n > 100", None),
]
PROBES = [[0.3, -0.2, 0.9, 0.1], [-1.0, 0.5, 0.0, 0.2], [0.0, 0.0, 1.0, -1.0]]


def index_answers(db):
    """Each query's rows, or its refusal (SEARCH and BM25 before their
    indexes are declared)."""
    out = []
    for sql, params in QUERIES:
        try:
            out.append(sorted((h.slug, h.payload) for h in db.query(sql, params)))
        except OSError as e:
            out.append(str(e))
    return out


def stored_state(db, m):
    """What the database holds of the model's slugs and counts."""
    docs = {}
    for slug in set(m.docs) | {"d/%d" % k for k in range(200)}:
        text = db.get(slug)
        if text is not None:
            d = json.loads(text)
            docs[slug] = {k: v for k, v in d.items() if not k.startswith("_") or k == "_collection"}
    return docs, db.edge_count(), db.node_count()


def expected_state(m):
    docs = {s: d for s, d in m.docs.items()}
    return docs, m.edges, len(m.docs) + len(m.vectors)


def check(db, m):
    # Nearest neighbours by brute force (a filter keeps the search exact).
    for q in PROBES:
        want = sorted(m.vectors, key=lambda s: (cosine_distance(m.vectors[s][1], q), s))[:5]
        got = [h.slug for h in db.query(
            "SELECT _key FROM v WHERE n >= 0 AND VECTOR_NEAR(emb, $1, 5)", [q])]
        assert got == want
    # Other index answers: the same queries over an in-memory database
    # filled from the model.
    ref = tolvane.DB()
    for sql in m.declared:
        ref.execute(sql)
    for slug, d in m.docs.items():
        ref.put(slug, json.dumps(d))
    for key, (n, emb) in m.vectors.items():
        ref.execute("INSERT INTO v (_key, n, emb) VALUES ($1, $2, $3)", [key[2:], n, emb])
    assert index_answers(db) == index_answers(ref)
    ref.close()


def test_killed_compacting_writer_keeps_every_acknowledged_write(tmp_path):
    path = str(tmp_path)
    rng = random.Random(4321)
    done = 0  # operations the directory is known to hold
    during_compaction = 0
    interrupted = 0
    for round_no in range(24):
        proc = subprocess.Popen([sys.executable, "-c", WRITER, path, str(done)],
                                stdout=subprocess.PIPE, text=True)
        acked = done
        # Half the rounds are killed shortly after a compaction starts.
        target = "compacting" if round_no % 2 else None
        deadline = time.monotonic() + rng.uniform(0.05, 0.6)
        while True:
            line = proc.stdout.readline()
            assert line, "writer stopped"
            line = line.strip()
            if line.isdigit():
                acked = int(line) + 1
            if target and line == target and acked - done > 20:
                time.sleep(rng.uniform(0, 0.02))
                during_compaction += 1
                break
            if not target and time.monotonic() > deadline:
                break
        out, _, _ = kill_and_collect(proc)
        lines = out.split("\n")
        # The last line may have been cut by the kill.
        for line in lines[:-1]:
            if line.strip().isdigit():
                acked = int(line) + 1

        # Temporaries found here show a kill inside compact(); the open's
        # repair removes or installs them.
        if any(n.endswith(".tmp") for n in os.listdir(path)):
            interrupted += 1
        with tolvane.DB(path) as db:
            assert sorted(n for n in os.listdir(path) if n.endswith(".tmp")) == []
            # The operation in flight at the kill may or may not have landed.
            got = stored_state(db, model_at(acked + 1))
            for count in (acked, acked + 1):
                m = model_at(count)
                if got == expected_state(m):
                    break
            else:
                m = model_at(acked)
                assert got == expected_state(m)
            check(db, m)
            done = count
    print("kills after a compaction started: %d, inside one: %d" % (during_compaction, interrupted))
    assert during_compaction >= 10 and interrupted >= 3
