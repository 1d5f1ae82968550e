"""Images with a history: a directory database takes a long run of mixed
statements (transactions of rows, vectors and edges; UPDATEs that rewrite
rows and vectors; DELETEs; edge DELETE, unlink and link_meta; RENAME TO,
RENAME COLUMN; index drops and declarations), compacting now and then, so
that its image holds rewritten, removed and renamed rows. Published and
opened from S3 (moto's server), it must answer as the directory open of
the same files: every document, edges with metadata, vector scores, index
answers and counts."""
import pytest

import tolvane
from s3_server import REGION, publish
from test_crash_statements import op, run, state


def open_remote(s3_server, url):
    return tolvane.DB.open_s3(url, s3_server.access_key_id, s3_server.secret_access_key, REGION,
                              0, endpoint=s3_server.endpoint, allow_http=True)


# (operations run, the operations after which COMPACT runs as well)
CASES = [(120, (40, 80)), (220, (60, 140, 200)), (263, (100, 170, 240))]


@pytest.mark.parametrize("count,compacts", CASES)
def test_image_with_history_answers_as_directory(s3_server, s3, tmp_path, count, compacts):
    db = tolvane.DB(str(tmp_path))
    db.execute("SET WAL_SYNC = os")
    for n in range(count):
        run(db, op(n))
        if n in compacts:
            db.execute("COMPACT")
    db.execute("COMPACT")
    db.close()
    prefix = "hist%d" % count
    publish(s3, str(tmp_path), "imgs", prefix)
    local = tolvane.DB(str(tmp_path))
    remote = open_remote(s3_server, "s3://imgs/" + prefix)
    try:
        want = state(local, count)
        assert want["docs"] and want["counts"][1]
        assert state(remote, count) == want
        for slug, _ in want["docs"]:
            assert remote.get(slug) == local.get(slug), slug
        for fn in ("collection_names", "edge_schema"):
            assert getattr(remote, fn)() == getattr(local, fn)(), fn
    finally:
        local.close()
        remote.close()


def test_edge_and_removal_writes_act_on_a_remote_image_as_locally(s3_server, s3, tmp_path):
    """A remote image takes edge writes, removals and DELETE in memory: the
    answers after each match a directory database given the same writes."""
    import random
    db = tolvane.DB(str(tmp_path))
    for n in range(120):
        run(db, op(n))
    db.execute("COMPACT")
    db.close()
    publish(s3, str(tmp_path), "imgs", "writes")
    local = tolvane.DB(str(tmp_path))
    local.execute("SET WAL_SYNC = os")
    remote = open_remote(s3_server, "s3://imgs/writes")
    rng = random.Random(5)
    try:
        slugs = [slug for slug, _ in state(local, 120)["docs"]]
        for i in range(40):
            a, b = rng.choice(slugs), rng.choice(slugs)
            r = rng.random()
            counts = []
            for d in (local, remote):
                if r < 0.3:
                    d.link(a, b, "rel")
                elif r < 0.5:
                    d.link_meta(a, b, "rel", '{"w": %d}' % i)
                elif r < 0.65:
                    d.unlink(a, b, "rel")
                elif r < 0.8:
                    d.remove(a)
                elif r < 0.9:
                    counts.append(d.execute("DELETE ($1)-[:rel]->($2)", [a, b]))
                else:
                    counts.append(d.execute("DELETE FROM t WHERE a = $1", [i % 6]))
            assert counts[:1] == counts[1:], (i, r)
            assert state(remote, 120) == state(local, 120), (i, r)
    finally:
        local.close()
        remote.close()
