"""The edge DELETE returns the number of edges it removed: every parallel edge
of a pattern, none for a pattern that names no edge (or one an earlier
pattern of the statement took), and a COMMIT returns the sum of its
statements' true counts. Random statements are checked against a model of
the edges, live, after a reopen and after a COMPACT."""
import random

import pytest

import tolvane

SLUGS = ["u/a", "u/b", "u/c", "v/x"]
TYPES = ["knows", "likes"]


def pattern(f, t, ty):
    return "('%s')-[:%s]->('%s')" % (f, ty, t)


def random_triple(rng):
    return rng.choice(SLUGS), rng.choice(SLUGS), rng.choice(TYPES)


def insert_statement(rng, model):
    """An edge INSERT of one to three edges (parallel ones likely) and its count."""
    triples = [random_triple(rng) for _ in range(rng.randrange(1, 4))]
    model.extend(triples)
    return "INSERT " + ", ".join(pattern(*t) for t in triples), len(triples)


def delete_statement(rng, model):
    """An edge DELETE of one to three patterns, some naming a stored edge,
    and the number of edges it removes from the model."""
    triples = []
    for _ in range(rng.randrange(1, 4)):
        triples.append(rng.choice(model) if model and rng.random() < 0.7 else random_triple(rng))
    removed = 0
    for t in triples:
        removed += model.count(t)
        model[:] = [e for e in model if e != t]
    return "DELETE " + ", ".join(pattern(*t) for t in triples), removed


@pytest.mark.parametrize("seed", range(3))
def test_edge_delete_counts_the_edges_it_removes(make_db, seed):
    rng = random.Random(seed)
    db = make_db()
    model = []
    for phase in range(3):
        for _ in range(40):
            make = insert_statement if rng.random() < 0.5 else delete_statement
            sql, count = make(rng, model)
            assert db.execute(sql) == count, sql
            assert db.edge_count() == len(model)
        # A transaction of several statements returns the sum of the counts
        # they have when they run at COMMIT, in order.
        assert db.execute("BEGIN") == 0
        total = 0
        for _ in range(6):
            make = insert_statement if rng.random() < 0.4 else delete_statement
            sql, count = make(rng, model)
            assert db.execute(sql) == 0
            total += count
        assert db.execute("COMMIT") == total
        assert db.edge_count() == len(model)
        if make_db.directory:
            if phase == 1:
                db.execute("COMPACT")
            db = make_db()
            assert db.edge_count() == len(model)


def test_parallel_edges_count_each(make_db):
    db = make_db()
    three = "INSERT " + ", ".join([pattern("u/a", "u/b", "knows")] * 3)
    assert db.execute(three) == 3
    assert db.execute("INSERT " + pattern("u/a", "u/b", "likes")) == 1
    if make_db.directory:
        db.execute("COMPACT")
        db = make_db()
    # The three parallel edges go at once; the type and direction must match.
    assert db.execute("DELETE " + pattern("u/b", "u/a", "knows")) == 0
    assert db.execute("DELETE " + pattern("u/a", "u/b", "knows")) == 3
    assert db.execute("DELETE " + pattern("u/a", "u/b", "knows")) == 0
    assert db.execute("DELETE ($1)-[:likes]->($2), ($1)-[:likes]->($2)", ["u/a", "u/b"]) == 1
    assert db.edge_count() == 0
    if make_db.directory:
        db = make_db()
        assert db.edge_count() == 0
