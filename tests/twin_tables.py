"""Two in-memory databases holding the same rows of table t, one with
b-tree indexes on the given members and one without, for tests that compare
an indexed route with the scan."""
import tolvane


def indexed_and_plain(texts, indexed_members, rewrite_every, rewrite):
    """Puts texts[i] under t/r{i} in both databases, then rewrites every
    rewrite_every-th row with rewrite(i) (a row filed under other keys keeps
    its place in the table). Returns (indexed, plain)."""
    indexed, plain = tolvane.DB(), tolvane.DB()
    for m in indexed_members:
        indexed.execute(f"CREATE INDEX ON t USING btree ({m})")
    for db in (indexed, plain):
        for i, text in enumerate(texts):
            db.put(f"t/r{i}", text)
        for i in range(0, len(texts), rewrite_every):
            db.put(f"t/r{i}", rewrite(i))
    return indexed, plain
