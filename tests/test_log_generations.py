"""Which "wal.log" an open replays over the compacted image beside it.

A log the image already folded (a "wal.log" copied before a COMPACT and put
back after it) is never replayed again: no edge is doubled, and the log is
started afresh. A log of another image or database is refused with an error
naming both generations, and nothing changes. Every log that this version
or an older one writes still opens: a compaction's, one the open creates
when "wal.log" is missing (stamped with the image's generation), one an
older version's open created (word 1, as the log of a database never
compacted still carries) and a headerless one. A COMPACT,
SET WAL_FORMAT or automatic compaction while "wal.log" is missing starts a
new log, and every later write survives the reopen."""
import json
import os
import struct

import pytest

import tolvane
from test_directory_safety import files_of, frame, text_field

SNAPSHOT_HEADER = 16


def header_word(path):
    """The word after a log's magic (its generation)."""
    return struct.unpack_from("<I", path.read_bytes(), 4)[0]


def image_log_record(path):
    """What the committed snapshot records of the log it folded."""
    body = json.loads((path / "snapshot.json").read_bytes()[SNAPSHOT_HEADER:])
    return body["checks"]["log"]


def write(db, n):
    """Documents, edges with metadata and a table row: writes whose replay
    over an image that already holds them would show (edges double)."""
    db.put("d/%d" % n, json.dumps({"_collection": "d", "n": n}))
    db.link_meta("d/%d" % n, "d/0", "rel", json.dumps({"n": n}))
    db.link("d/0", "d/%d" % n, "back")
    db.execute("INSERT INTO t (_key, a) VALUES ($1, $2)", ["k%d" % n, n])


def state(db):
    docs = {}
    for coll in ("d", "t"):
        for h in db.query("SELECT * FROM %s" % coll):
            d = json.loads(h.payload)
            d.pop("_created_unix", None)
            d.pop("_updated_unix", None)
            docs[h.slug] = d
    edges = sorted(h.payload for h in db.query(
        "SELECT a._key, r.n, b._key FROM MATCH (a:d)-[r:rel]->(b:d)"))
    return docs, edges, db.node_count(), db.edge_count()


def filled(path, first, last):
    """A database at `path` holding writes first..last-1 (a table and d/0
    made first when the directory is new)."""
    with tolvane.DB(str(path)) as db:
        if first == 0:
            db.execute("CREATE TABLE t (a INTEGER)")
            db.put("d/0", '{"_collection": "d", "n": 0}')
            first = 1
        for n in range(first, last):
            write(db, n)


def put_frame(slug, doc):
    return frame(b"\x00" + text_field(slug) + text_field(json.dumps(doc)))


def link_frame(a, b, edge_type):
    return frame(b"\x02" + text_field(a) + text_field(b) + text_field(edge_type))


@pytest.mark.parametrize("padding", [0, 4096], ids=["exact", "reserved-zeros"])
def test_folded_log_put_back_is_never_replayed(tmp_path, capfd, padding):
    filled(tmp_path, 0, 12)
    # A file-by-file backup of the log, taken before the COMPACT that folds it.
    backup = (tmp_path / "wal.log").read_bytes()
    with tolvane.DB(str(tmp_path)) as db:
        db.compact()
        expected = state(db)
    generation = image_log_record(tmp_path)["generation"]
    (tmp_path / "wal.log").write_bytes(backup + b"\0" * padding)
    capfd.readouterr()
    with tolvane.DB(str(tmp_path)) as db:
        assert state(db) == expected
        err = capfd.readouterr().err
        write(db, 40)
        expected = state(db)
    assert "`%s`" % (tmp_path / "wal.log") in err and "not replayed" in err, err
    # Started afresh: the image's generation, the later writes after it.
    assert header_word(tmp_path / "wal.log") == generation
    with tolvane.DB(str(tmp_path)) as db:
        assert state(db) == expected
    assert capfd.readouterr().err == ""


def test_folded_log_followed_by_other_entries_is_refused(tmp_path):
    filled(tmp_path, 0, 6)
    folded = (tmp_path / "wal.log").read_bytes()
    with tolvane.DB(str(tmp_path)) as db:
        db.compact()
    record = image_log_record(tmp_path)
    # No writer appends to a log its compaction folded: the image holds
    # the first part, and what follows cannot be placed.
    message = refused(tmp_path, folded + put_frame("d/99", {"_collection": "d", "n": 99}))
    assert "begins with the %d bytes of the log its image folded" % record["folded_size"] \
        in message, message
    assert "generation %d" % record["generation"] in message, message
    assert message.endswith("nothing was changed"), message


def refused(path, log):
    """Opens `path` with `log` in place of its own: the refusal's text, with
    every file as it was."""
    target = path / "wal.log"
    own = target.read_bytes()
    target.write_bytes(log)
    before = files_of(path)
    with pytest.raises(OSError) as e:
        tolvane.DB(str(path))
    assert files_of(path) == before
    target.write_bytes(own)
    return str(e.value)


def test_logs_of_other_images_are_refused_naming_both_generations(tmp_path):
    mine, other = tmp_path / "mine", tmp_path / "other"
    filled(mine, 0, 3)
    with tolvane.DB(str(mine)) as db:
        db.compact()
        write(db, 3)
        write(db, 4)
    # A backup of the log while it was written: a prefix of the log that the
    # next compaction folds.
    prefix = (mine / "wal.log").read_bytes()
    with tolvane.DB(str(mine)) as db:
        write(db, 5)
        db.compact()
        write(db, 7)
    # The log that image started, as a backup holds it before a later
    # compaction folds it with more.
    started_earlier = (mine / "wal.log").read_bytes()
    with tolvane.DB(str(mine)) as db:
        write(db, 8)
        expected = state(db)
        db.compact()
    filled(other, 0, 4)
    with tolvane.DB(str(other)) as db:
        db.compact()
        write(db, 5)
    generation = image_log_record(mine)["generation"]
    for name, log in [("prefix of a folded log", prefix),
                      ("log an older image started", started_earlier),
                      ("another database", (other / "wal.log").read_bytes())]:
        message = refused(mine, log)
        assert ("generation %d" % struct.unpack_from("<I", log, 4)[0]) in message, (name, message)
        assert ("generation %d" % generation) in message, (name, message)
        assert message.endswith("nothing was changed"), message
    with tolvane.DB(str(mine)) as db:
        assert state(db) == expected


def test_every_log_this_and_older_versions_write_still_opens(tmp_path, capfd):
    filled(tmp_path, 0, 5)
    with tolvane.DB(str(tmp_path)) as db:
        db.compact()
        expected = state(db)
    generation = image_log_record(tmp_path)["generation"]
    wal = tmp_path / "wal.log"
    assert header_word(wal) == generation

    # Missing: the open creates it, stamped with the image's generation.
    wal.unlink()
    with tolvane.DB(str(tmp_path)) as db:
        assert state(db) == expected
        write(db, 10)
        expected = state(db)
    assert header_word(wal) == generation
    with tolvane.DB(str(tmp_path)) as db:
        assert state(db) == expected

    # An older version's open created the log with word 1 when "wal.log"
    # was missing, and wrote to it; and the oldest form has no header.
    put = {"_collection": "d", "n": 50}
    for name, log in [
            ("word 1", b"TVWB\x01\x00\x00\x00" + put_frame("d/50", put)
             + link_frame("d/50", "d/0", "back")),
            ("no header", frame(json.dumps({"op": "put", "slug": "d/50",
                                            "payload": json.dumps(put)}).encode())
             + frame(b'{"op":"link","from":"d/50","to":"d/0","edge_type":"back"}'))]:
        with tolvane.DB(str(tmp_path)) as db:
            db.compact()
            base = state(db)
        wal.write_bytes(log)
        capfd.readouterr()
        with tolvane.DB(str(tmp_path)) as db:
            docs, edges, nodes, links = state(db)
            assert docs["d/50"]["n"] == 50, name
            assert (nodes, links) == (base[2] + 1, base[3] + 1), name
            db.remove("d/50")
            assert state(db) == base, name
        assert capfd.readouterr().err == "", name
        with tolvane.DB(str(tmp_path)) as db:
            assert state(db) == base, name


@pytest.mark.parametrize("how", ["COMPACT", "SET WAL_FORMAT = json", "compact()"])
def test_compaction_with_the_log_deleted_starts_a_new_log(tmp_path, how):
    filled(tmp_path, 0, 4)
    with tolvane.DB(str(tmp_path)) as db:
        write(db, 5)
        os.remove(tmp_path / "wal.log")
        # Acknowledged while the log is gone: kept by the image.
        write(db, 6)
        if how == "compact()":
            db.compact()
        else:
            assert db.execute(how) == 0
        assert (tmp_path / "wal.log").exists()
        assert not (tmp_path / "wal.old").exists()
        write(db, 7)
        expected = state(db)
    assert header_word(tmp_path / "wal.log") == image_log_record(tmp_path)["generation"]
    with tolvane.DB(str(tmp_path)) as db:
        assert state(db) == expected
        assert db.get("d/6") is not None and db.get("d/7") is not None
