"""Reads at random across a large in-memory database, where the cost of
reaching a node's entry (and of missing the TLB on the way) shows: N person
nodes (default 1,000,000) put one by one, each linked to the next by a
`knows` edge; then, timed by CPU time of this process, a get of every slug
in a shuffled order, and one-hop MATCHes from S random start keys (default
50,000). Also prints the CPU time of the load itself. Every figure is the
median over ROUNDS passes. Run by hand, never in CI; compare builds with
bench/alternate.py.

    python bench/large_reads.py [N] [S]
"""
import json
import random
import statistics
import sys
import time

import tolvane

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
S = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000
ROUNDS = 3
SEED = 20261214


def cpu_per_call_us(fn, args):
    t0 = time.process_time()
    for a in args:
        fn(a)
    return (time.process_time() - t0) / len(args) * 1e6


def main():
    rng = random.Random(SEED)
    keys = [f"p{i}" for i in range(N)]
    slugs = [f"person/{k}" for k in keys]
    docs = [json.dumps({"_collection": "person", "_key": k, "name": f"n{i}", "age": i % 100})
            for i, k in enumerate(keys)]
    db = tolvane.DB()
    put, link = db.put, db.link
    t0 = time.process_time()
    for s, d in zip(slugs, docs):
        put(s, d)
    t1 = time.process_time()
    for i in range(N - 1):
        link(slugs[i], slugs[i + 1], "knows")
    t2 = time.process_time()
    assert db.node_count() == N

    shuffled = slugs[:]
    rng.shuffle(shuffled)
    starts = [keys[rng.randrange(N - 1)] for _ in range(S)]
    one_hop = "SELECT b._key FROM MATCH (a:person)-[:knows]->(b:person) WHERE a._key = $1"
    assert db.query(one_hop, [starts[0]])[0] is not None
    get = db.get
    times = {"get (random slug)": [], "one-hop MATCH": []}
    for _ in range(ROUNDS):
        times["get (random slug)"].append(cpu_per_call_us(get, shuffled))
        times["one-hop MATCH"].append(cpu_per_call_us(lambda k: db.query(one_hop, [k]), starts))
    db.close()

    print(f"{N} nodes, {N - 1} edges, in memory (CPU time)")
    print(f"  {'put (load)':20}{t1 - t0:>9.3f} s")
    print(f"  {'link (load)':20}{t2 - t1:>9.3f} s")
    for name, ts in times.items():
        print(f"  {name:20}{statistics.median(ts):>9.3f} us per call")


if __name__ == "__main__":
    main()
