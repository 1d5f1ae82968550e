"""VECTOR_NEAR with an HNSW index, through DB.execute and DB.query, against
brute force in Python: two tables share the vector column `emb` (one graph
holds both), seeded clustered data of small vectors. After each step (the
index created over stored rows, vectors re-inserted by updates, rows
removed, a multi-row INSERT after the index, a reopen of a directory
database, DROP INDEX) the graph route keeps its recall, answers only with
the queried table's rows, and the exact routes (after a filter, k above the
table's size, without the index) equal brute force."""
import json
import math
import random

import pytest

import tolvane

DIM = 16
ROWS = 1500  # per table
QUERIES = 40
K = 10


def unit(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def clustered(rng, count, centers):
    """`count` vectors around the given centers (a Gaussian mixture)."""
    out = []
    for _ in range(count):
        c = centers[rng.randrange(len(centers))]
        out.append([x + rng.gauss(0.0, 0.25) for x in c])
    return out


def cosine_distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 1.0 - max(-1.0, min(1.0, dot / (na * nb)))


def brute(model, query, k):
    """Slugs of the k nearest of the model's vectors, nearest first."""
    ranked = sorted(model, key=lambda s: (cosine_distance(model[s], query), s))
    return ranked[:k]


def near(db, sql, query):
    return [h.slug for h in db.query(sql, [query])]


class Data:
    """Both tables' rows as the database should hold them: table -> slug ->
    (vector, grp)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.centers = [unit([self.rng.gauss(0, 1) for _ in range(DIM)]) for _ in range(12)]
        self.rows = {"docs": {}, "other": {}}
        self.next_key = 0

    def vectors(self, count):
        return clustered(self.rng, count, self.centers)

    def queries(self):
        rng = random.Random(99)
        return [[x + rng.gauss(0, 0.3) for x in self.centers[i % len(self.centers)]]
                for i in range(QUERIES)]

    def insert(self, db, table, count, chunk=250):
        """Multi-row INSERTs with the vectors as $n list parameters."""
        made = []
        for v in self.vectors(count):
            key = "k%d" % self.next_key
            self.next_key += 1
            made.append((key, self.next_key % 4, [float(x) for x in v]))
        for start in range(0, len(made), chunk):
            part = made[start:start + chunk]
            values = ", ".join("($%d, $%d, $%d)" % (3 * i + 1, 3 * i + 2, 3 * i + 3)
                               for i in range(len(part)))
            params = [p for row in part for p in row]
            assert db.execute("INSERT INTO %s (_key, grp, emb) VALUES %s" % (table, values),
                              params) == len(part)
        for key, grp, v in made:
            self.rows[table]["%s/%s" % (table, key)] = (v, grp)

    def model(self, table, grp=None):
        return {s: v for s, (v, g) in self.rows[table].items() if grp is None or g == grp}


def check(db, data, graph):
    """The answers of every route for both tables; the graph route's recall
    when the index exists (exact answers otherwise)."""
    for table in ("docs", "other"):
        model = data.model(table)
        hits = asked = 0
        for q in data.queries():
            got = near(db, "SELECT _key FROM %s WHERE VECTOR_NEAR(emb, $1, %d)" % (table, K), q)
            want = brute(model, q, K)
            assert len(got) == K
            assert set(got) <= set(model), "rows of another table"
            if graph:
                hits += len(set(got) & set(want))
                asked += K
            else:
                assert got == want
        if graph:
            assert hits / asked >= 0.9, (table, hits / asked)
        # After a filter: the exact search over the filtered rows.
        for q in data.queries()[:8]:
            got = near(db, "SELECT _key FROM %s WHERE grp = 1 AND VECTOR_NEAR(emb, $1, %d)"
                       % (table, K), q)
            assert got == brute(data.model(table, grp=1), q, K)
        q = data.queries()[0]
        # k = 0: no row; k above the table's size: every row, nearest first.
        assert near(db, "SELECT _key FROM %s WHERE VECTOR_NEAR(emb, $1, 0)" % table, q) == []
        everything = near(db, "SELECT _key FROM %s WHERE VECTOR_NEAR(emb, $1, %d)"
                          % (table, len(model) + 7), q)
        assert everything == brute(model, q, len(model))


def setup(db, data):
    db.execute("CREATE TABLE docs (emb VECTOR, grp INTEGER)")
    db.execute("CREATE TABLE other (emb VECTOR, grp INTEGER)")
    data.insert(db, "docs", ROWS)
    data.insert(db, "other", ROWS)
    assert db.execute("CREATE INDEX ON docs USING hnsw (emb)") == 1


def update_vectors(db, data, table, count):
    """Gives `count` rows new vectors with UPDATE (each re-inserted in the graph)."""
    slugs = sorted(data.rows[table])[:count]
    for slug, v in zip(slugs, data.vectors(count)):
        v = [float(x) for x in v]
        key = slug.split("/", 1)[1]
        assert db.execute("UPDATE %s SET emb = $1 WHERE _key = $2" % table, [v, key]) == 1
        data.rows[table][slug] = (v, data.rows[table][slug][1])


def remove_group(db, data, table, grp):
    removed = db.execute("DELETE FROM %s WHERE grp = %d" % (table, grp))
    gone = [s for s, (_, g) in data.rows[table].items() if g == grp]
    assert removed == len(gone)
    for s in gone:
        del data.rows[table][s]


def test_graph_route_through_writes_reopen_and_drop(make_db):
    data = Data(seed=7)
    db = make_db()
    setup(db, data)
    check(db, data, graph=True)

    update_vectors(db, data, "docs", 200)
    update_vectors(db, data, "other", 50)
    check(db, data, graph=True)

    remove_group(db, data, "docs", 3)
    remove_group(db, data, "other", 0)
    check(db, data, graph=True)

    data.insert(db, "docs", 400)
    data.insert(db, "other", 100)
    check(db, data, graph=True)

    if make_db.directory:
        db = make_db()  # the graph is built again at the open
        check(db, data, graph=True)

    assert db.execute("DROP INDEX ON docs USING hnsw (emb)") == 1
    check(db, data, graph=False)


def test_single_row_inserts_after_the_index_and_a_second_declaration(make_db):
    data = Data(seed=11)
    db = make_db()
    setup(db, data)
    # Single-row INSERTs go into the graph one by one.
    for v in data.vectors(150):
        key = "s%d" % data.next_key
        data.next_key += 1
        v = [float(x) for x in v]
        assert db.execute("INSERT INTO docs (_key, grp, emb) VALUES ($1, 2, $2)", [key, v]) == 1
        data.rows["docs"]["docs/" + key] = (v, 2)
    check(db, data, graph=True)
    # The other table declares the field too; dropping one declaration keeps
    # the graph over every vector of the field.
    assert db.execute("CREATE INDEX ON other USING hnsw (emb)") == 1
    assert db.execute("DROP INDEX ON docs USING hnsw (emb)") == 1
    check(db, data, graph=True)
    if make_db.directory:
        db = make_db()
        check(db, data, graph=True)
    assert db.execute("DROP INDEX ON other USING hnsw (emb)") == 1
    check(db, data, graph=False)


@pytest.mark.parametrize("rows", [30, 150])
def test_a_small_table_beside_a_large_one_gets_its_own_nearest(make_db, rows):
    """Most of the graph belongs to the other table: the search widens until
    it has k rows of the small table, or the exact search answers."""
    data = Data(seed=3)
    db = make_db()
    db.execute("CREATE TABLE docs (emb VECTOR, grp INTEGER)")
    db.execute("CREATE TABLE other (emb VECTOR, grp INTEGER)")
    data.insert(db, "other", ROWS)
    data.insert(db, "docs", rows)
    db.execute("CREATE INDEX ON other USING hnsw (emb)")
    model = data.model("docs")
    for k in (1, 5, 25):
        hits = 0
        for q in data.queries()[:10]:
            got = near(db, "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, %d)" % k, q)
            assert len(got) == k and set(got) <= set(model)
            hits += len(set(got) & set(brute(model, q, k)))
        assert hits / (10 * k) >= 0.9, (k, hits / (10 * k))


def vector_route(db):
    """The index the VECTOR_NEAR step of a query over `docs` goes through,
    or None for the exact route."""
    steps = [json.loads(h.payload) for h in
             db.explain("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3], 2)")]
    return next(s.get("index") for s in steps if s["step"] == "Vector Scan")


# Statements that take a declaration away after a compaction saved the
# graph, and whether one is left (`keep` declares emb as well).
TAKEN_AWAY = [
    ("DROP TABLE decl", None),
    ("CREATE TABLE decl (g JSON)", None),
    ("DROP INDEX ON decl USING hnsw (emb)", None),
    ("DROP TABLE decl", "hnsw"),
    ("CREATE TABLE decl (g JSON)", "hnsw"),
]


@pytest.mark.parametrize("statement,left", TAKEN_AWAY)
def test_an_open_keeps_no_graph_whose_declaration_went(tmp_path, statement, left):
    # The graph of a field comes back from the image at the next open; the
    # log's replay then takes the declaration away again, and the open must
    # drop the graph with it (the exact route answers), unless another
    # table still declares the field.
    db = tolvane.DB(str(tmp_path))
    db.execute("INSERT INTO docs (_key, emb) VALUES ('a', [0.1, 0.2, 0.3]), "
               "('b', [0.3, 0.2, 0.1]), ('c', [0.5, 0.5, 0.5])")
    db.execute("CREATE INDEX ON decl USING hnsw (emb)")
    if left:
        db.execute("CREATE INDEX ON keep USING hnsw (emb)")
    assert vector_route(db) == "hnsw"
    db.execute("COMPACT")
    db.execute(statement)
    assert vector_route(db) == left
    nearest = "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3], 2)"
    want = [h.payload for h in db.query(nearest)]
    for _ in range(2):
        db.close()
        db = tolvane.DB(str(tmp_path))
        assert vector_route(db) == left, statement
        assert [h.payload for h in db.query(nearest)] == want
    db.close()


def test_single_row_inserts_across_the_graphs_growth_match_a_fresh_build(make_db):
    """Single-row INSERTs into an indexed table grow the graph's per-node
    tables and its map of ids across many doublings (from a graph of 5 rows
    to 700). Inserted in order, the graph is the one CREATE INDEX builds over
    the same rows: after each batch its answers equal those of a fresh
    database loaded first and indexed after. Then, with the growth going on,
    updates and deletes of the first rows (the ones a growing map files
    first), a COMPACT and a reopen: the graph keeps its recall, never returns
    a deleted row and finds each updated row by its new vector."""
    data = Data(seed=23)
    queries = data.queries()[:12]
    rows = [("g%03d" % i, i % 4, [float(x) for x in v]) for i, v in enumerate(data.vectors(700))]
    db = make_db()
    db.execute("CREATE TABLE docs (emb VECTOR, grp INTEGER)")

    def put(target, row):
        assert target.execute("INSERT INTO docs (_key, grp, emb) VALUES ($1, $2, $3)", list(row)) == 1

    for row in rows[:5]:
        put(db, row)
    assert db.execute("CREATE INDEX ON docs USING hnsw (emb)") == 1
    model = {"docs/" + k: v for k, _, v in rows[:5]}
    sql = "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, %d)" % K
    done = 5
    for upto in (9, 17, 40, 66, 130, 260, 420, 520, 700):
        for row in rows[done:upto]:
            put(db, row)
            model["docs/" + row[0]] = row[2]
        done = upto
        fresh = tolvane.DB()
        fresh.execute("CREATE TABLE docs (emb VECTOR, grp INTEGER)")
        for row in rows[:upto]:
            put(fresh, row)
        assert fresh.execute("CREATE INDEX ON docs USING hnsw (emb)") == 1
        for q in queries:
            assert near(db, sql, q) == near(fresh, sql, q), upto
        fresh.close()

    def recall_and_rows():
        hits = 0
        for q in queries:
            got = near(db, sql, q)
            assert len(got) == min(K, len(model)) and set(got) <= set(model)
            hits += len(set(got) & set(brute(model, q, K)))
        assert hits / (K * len(queries)) >= 0.9

    for i, (key, _, _) in enumerate(rows[:40]):
        slug = "docs/" + key
        if i % 2:
            assert db.execute("DELETE FROM docs WHERE _key = $1", [key]) == 1
            del model[slug]
        else:
            v = [float(x) for x in data.vectors(1)[0]]
            assert db.execute("UPDATE docs SET emb = $1 WHERE _key = $2", [v, key]) == 1
            model[slug] = v
    recall_and_rows()
    for slug in list(model)[:20:2]:
        assert near(db, "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 1)", model[slug]) == [slug]
    db.execute("COMPACT")
    recall_and_rows()
    if make_db.directory:
        db = make_db()
        recall_and_rows()
