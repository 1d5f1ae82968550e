"""A directory database: what was acknowledged survives close, reopen and a
damaged log tail; the directory is locked while open; files stay flat."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tolvane


def doc(i, **extra):
    d = {"_collection": "items", "n": i, "text": "item %d" % i}
    d.update(extra)
    return json.dumps(d)


def reopen(path):
    return tolvane.DB(str(path))


def test_new_directory_gets_lock_and_binary_log(tmp_path):
    path = tmp_path / "a" / "b"
    db = tolvane.DB(str(path))
    assert db.node_count() == 0
    db.close()
    assert (path / "db.lock").exists()
    assert (path / "wal.log").read_bytes() == b"TVWB\x01\x00\x00\x00"


def test_write_close_reopen_read_back(tmp_path):
    with tolvane.DB(str(tmp_path)) as db:
        for i in range(50):
            db.put("items/%d" % i, doc(i))
        db.put("items/7", doc(7, changed=True))
        db.remove("items/3")
        db.remove("items/never")
        db.link("items/1", "items/2", "next")
        db.link("items/2", "items/3", "next")
        db.link("items/1", "items/2", "next")
        db.unlink("items/2", "items/3", "next")
        db.link_meta("items/4", "items/5", "rel", '{"w": 2.5, "ok": true, "note": "x"}')
        before = {("items/%d" % i): db.get("items/%d" % i) for i in range(50)}
        edges = db.edge_count()
    db = reopen(tmp_path)
    try:
        assert db.node_count() == 49
        assert not db.contains("items/3")
        assert db.get("items/3") is None
        for slug, text in before.items():
            assert db.get(slug) == text  # same stored text, timestamps included
        assert json.loads(db.get("items/7"))["changed"] is True
        assert db.edge_count() == edges == 3
    finally:
        db.close()


def test_timestamps_survive_replay(tmp_path):
    with tolvane.DB(str(tmp_path)) as db:
        db.put("t/1", '{"a": 1}')
        first = json.loads(db.get("t/1"))
        db.put("t/1", '{"a": 2}')
        second = json.loads(db.get("t/1"))
    assert second["_created_unix"] == first["_created_unix"]
    with reopen(tmp_path) as db:
        again = json.loads(db.get("t/1"))
    assert again == second


def test_refused_writes_are_not_logged(tmp_path):
    with tolvane.DB(str(tmp_path)) as db:
        with pytest.raises(IOError, match="payload must be a JSON object"):
            db.put("x/1", "[1, 2]")
        with pytest.raises(IOError):
            db.put("x/2", "{not json")
    assert os.path.getsize(tmp_path / "wal.log") == 8  # the header alone
    with reopen(tmp_path) as db:
        assert db.node_count() == 0
        db.put("x/3", "{}")
    with reopen(tmp_path) as db:
        assert db.node_count() == 1


def test_lock_between_two_objects(tmp_path):
    db = tolvane.DB(str(tmp_path))
    with pytest.raises(IOError, match="^database is locked by another process$"):
        tolvane.DB(str(tmp_path))
    db.put("k/1", "{}")
    db.close()
    db2 = tolvane.DB(str(tmp_path))
    assert db2.contains("k/1")
    db2.close()


def test_lock_between_two_processes(tmp_path):
    child = textwrap.dedent(
        """
        import sys, tolvane
        try:
            tolvane.DB(sys.argv[1])
        except IOError as e:
            print("refused:", e)
        else:
            print("opened")
        """
    )
    run = lambda: subprocess.run(
        [sys.executable, "-c", child, str(tmp_path)], capture_output=True, text=True, check=True
    ).stdout.strip()
    db = tolvane.DB(str(tmp_path))
    assert run() == "refused: database is locked by another process"
    db.close()
    assert run() == "opened"


def test_deleted_lock_file_lets_no_second_writer_in(tmp_path):
    # A second process that finds "db.lock" gone makes a new one; the lock on
    # the directory still refuses it, before it can compact or write.
    child = textwrap.dedent(
        """
        import sys, tolvane
        try:
            db = tolvane.DB(sys.argv[1])
        except IOError as e:
            print("refused:", e)
        else:
            db.put("intruder/1", "{}")
            db.compact()
            db.close()
            print("opened")
        """
    )
    run = lambda: subprocess.run(
        [sys.executable, "-c", child, str(tmp_path)], capture_output=True, text=True, check=True
    ).stdout.strip()
    db = tolvane.DB(str(tmp_path))
    db.put("k/0", "{}")
    os.remove(tmp_path / "db.lock")
    assert run() == "refused: database is locked by another process"
    for i in range(1, 101):
        db.put("k/%d" % i, "{}")
    db.close()
    with reopen(tmp_path) as db:
        assert db.node_count() == 101
        assert not db.contains("intruder/1")
    # Once closed, the directory opens again (the lock file made anew).
    assert run() == "opened"
    assert (tmp_path / "db.lock").exists()


def test_closed_db_refuses_reads(tmp_path):
    db = tolvane.DB(str(tmp_path))
    db.close()
    assert repr(db) == "DB(closed)"
    with pytest.raises(IOError, match="DB is closed"):
        db.get("a")
    assert db.remove("a") is None


def write_three(path):
    with tolvane.DB(str(path)) as db:
        for i in range(3):
            db.put("w/%d" % i, doc(i))


def damage_cut(data):
    return data[:-5]


def damage_flip(data):
    b = bytearray(data)
    b[-3] ^= 0x40
    return bytes(b)


def damage_garbage_head(data):
    return data + b"\x01\x02\x03"  # a frame head cut short


@pytest.mark.parametrize(
    "damage,message",
    [(damage_cut, True), (damage_flip, True), (damage_garbage_head, False)],
    ids=["cut", "bitflip", "torn-head"],
)
def test_damaged_log_tail(tmp_path, capfd, damage, message):
    write_three(tmp_path)
    wal = tmp_path / "wal.log"
    wal.write_bytes(damage(wal.read_bytes()))
    capfd.readouterr()
    with reopen(tmp_path) as db:
        err = capfd.readouterr().err
        expected = "tolvane: WAL at `%s` had a corrupted frame" % os.path.join(str(tmp_path), "wal.log")
        assert (expected in err) == message, err
        n = db.node_count()
        assert n == (2 if message else 3)
        assert db.get("w/0") is not None
        db.put("after/1", doc(100))
        db.link("w/0", "after/1", "e")
    capfd.readouterr()
    with reopen(tmp_path) as db:
        assert capfd.readouterr().err == ""
        assert db.get("after/1") is not None
        assert db.node_count() == n + 1
        assert db.edge_count() == 1


def test_files_stay_flat_across_reopens(tmp_path):
    with tolvane.DB(str(tmp_path)) as db:
        for i in range(20):
            db.put("f/%d" % i, doc(i))
        for i in range(10):
            db.link_meta("f/%d" % i, "f/%d" % (i + 1), "r", '{"note": "n%d", "w": %d}' % (i, i))
    names = ["wal.log", "payloads.bin", "edge_meta.bin"]
    sizes = None
    for _ in range(10):
        with reopen(tmp_path) as db:
            assert db.node_count() == 20
            assert db.edge_count() == 10
        now = {n: os.path.getsize(tmp_path / n) for n in names}
        if sizes is not None:
            assert now == sizes
        sizes = now


def test_headerless_snapshot_opens_and_an_unreadable_one_is_refused(tmp_path):
    body = '{"version":3,"nodes":[{"slug":"a","payload":{"x":1}}],"edges":[]}'
    (tmp_path / "snapshot.json").write_text(body)
    with tolvane.DB(str(tmp_path)) as db:
        assert db.node_count() == 1
    (tmp_path / "snapshot.json").write_text(body[:-5])
    with pytest.raises(IOError, match="^parsing snapshot: "):
        tolvane.DB(str(tmp_path))
    # The refusal released the lock and touched nothing.
    assert (tmp_path / "snapshot.json").read_text() == body[:-5]
