"""What a directory database does with files and processes it did not expect:
a forked child, a log it cannot recognise, a damaged log, special files in
place of its own, bad paths. Nothing of what was acknowledged is lost, and
nothing hangs."""
import json
import os
import stat
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import tolvane

FOREIGN = "database was opened by another process"


def run_script(source, *args, timeout=60):
    """Runs a small Python program in a fresh interpreter; a hang fails the
    test instead of blocking it."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source), *map(str, args)],
        capture_output=True, text=True, timeout=timeout)


def files_of(path):
    """Every file of the directory with its bytes."""
    return {p.name: p.read_bytes() for p in sorted(path.iterdir()) if p.is_file()}


def frames_of(data, start=8):
    """(offset, end) of each frame of a log, from `start`."""
    out = []
    pos = start
    while pos + 8 <= len(data):
        (length,) = struct.unpack_from("<I", data, pos + 4)
        out.append((pos, pos + 8 + length))
        pos += 8 + length
    return out


def frame(payload):
    head = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(head + payload)) + head + payload


def text_field(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


# ---------------------------------------------------------------- forked children

FORK_SCRIPT = """
    import os, sys, tolvane
    path, mode = sys.argv[1], sys.argv[2]
    db = tolvane.DB(path)
    db.put("before/1", "{}")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)  # until the parent has written after the fork
        wrong = []
        if mode == "calls":
            calls = {
                "put": lambda: db.put("child/1", "{}"),
                "get": lambda: db.get("before/1"),
                "contains": lambda: db.contains("before/1"),
                "remove": lambda: db.remove("before/1"),
                "link": lambda: db.link("a", "b", "t"),
                "link_meta": lambda: db.link_meta("a", "b", "t", "{}"),
                "unlink": lambda: db.unlink("a", "b", "t"),
                "node_count": lambda: db.node_count(),
                "edge_count": lambda: db.edge_count(),
                "query": lambda: db.query("SELECT * FROM c"),
            }
            for name, call in calls.items():
                try:
                    call()
                except OSError as e:
                    if str(e) != %r:
                        wrong.append("%%s raised %%r" %% (name, str(e)))
                else:
                    wrong.append(name + " did not raise")
        print("\\n".join(wrong), flush=True)
        # A normal exit: the interpreter's shutdown drops `db` in this process.
        sys.exit(3 if wrong else 0)
    os.close(r)
    for i in range(20):
        db.put("after/%%d" %% i, '{"i": %%d}' %% i)
    os.write(w, b"x")
    _, status = os.waitpid(pid, 0)
    print("child exit", os.waitstatus_to_exitcode(status), flush=True)
    db.put("last/1", "{}")
    db.link("after/1", "after/2", "next")
    db.close()
""" % FOREIGN


@pytest.mark.parametrize("mode", ["idle", "calls"])
def test_forked_child_leaves_the_parents_files_alone(tmp_path, mode):
    out = run_script(FORK_SCRIPT, tmp_path, mode)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith("child exit 0"), out.stdout
    with tolvane.DB(str(tmp_path)) as db:
        expected = {"before/1", "last/1"} | {"after/%d" % i for i in range(20)}
        assert db.node_count() == len(expected)
        assert all(db.contains(s) for s in expected)
        assert not db.contains("child/1")
        assert db.edge_count() == 1


LOCKED = "database is locked by another process"

# The parent closes and opens its database again while a child forked during
# the database's life is still alive; the child, meanwhile, cannot take the
# lock the parent holds (it keeps no reference to the lock, and released none).
REOPEN_WITH_CHILD_SCRIPT = """
    import json, os, sys, tolvane
    path = sys.argv[1]
    db = tolvane.DB(path)
    db.put("before/1", "{}")
    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(to_child_w)
        os.close(to_parent_r)
        try:
            tolvane.DB(path).close()
            seen = "opened"
        except OSError as e:
            seen = str(e)
        os.write(to_parent_w, seen.encode() + b"\\n")
        os.read(to_child_r, 1)  # alive until the parent is done
        os._exit(0)
    os.close(to_child_r)
    os.close(to_parent_w)
    child_saw = os.fdopen(to_parent_r).readline().strip()
    report = {"child_saw": child_saw}
    try:
        tolvane.DB(path)
        report["second_open"] = "opened"
    except OSError as e:
        report["second_open"] = str(e)
    db.close()
    try:
        with tolvane.DB(path) as again:
            again.put("after/1", "{}")
            report["reopened"] = sorted(r.slug for r in again.query("SELECT * FROM ALL"))
    except OSError as e:
        report["reopened"] = str(e)
    os.write(to_child_w, b"x")
    _, status = os.waitpid(pid, 0)
    report["child_exit"] = os.waitstatus_to_exitcode(status)
    print(json.dumps(report))
"""


def test_parent_reopens_while_a_forked_child_lives(tmp_path):
    out = run_script(REOPEN_WITH_CHILD_SCRIPT, tmp_path)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report == {"child_saw": LOCKED, "second_open": LOCKED,
                      "reopened": ["after/1", "before/1"], "child_exit": 0}


# A pool of worker processes forked while the database is open: the workers
# may not use it, and the parent's close releases the lock while they live.
POOL_SCRIPT = """
    import json, multiprocessing, sys, tolvane
    path = sys.argv[1]
    db = tolvane.DB(path)
    for i in range(5):
        db.put("n/%d" % i, '{"i": %d}' % i)

    def use(key):
        try:
            return db.get(key)
        except OSError as e:
            return str(e)

    report = {}
    with multiprocessing.get_context("fork").Pool(3) as pool:
        report["workers"] = sorted(set(pool.map(use, ["n/%d" % i for i in range(5)])))
        db.close()
        rounds = []
        for r in range(3):
            try:
                with tolvane.DB(path) as again:
                    again.put("round/%d" % r, "{}")
                    rounds.append(again.node_count())
            except OSError as e:
                rounds.append(str(e))
        report["rounds"] = rounds
    with tolvane.DB(path) as last:
        report["last"] = last.node_count()
    print(json.dumps(report))
"""


def test_a_fork_pool_does_not_keep_the_database_locked(tmp_path):
    out = run_script(POOL_SCRIPT, tmp_path)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report == {"workers": [FOREIGN], "rounds": [6, 7, 8], "last": 8}


# ---------------------------------------------------------------- unrecognised logs

def make_database(path):
    with tolvane.DB(str(path)) as db:
        for i in range(5):
            db.put("d/%d" % i, '{"_collection": "d", "i": %d}' % i)
        db.link_meta("d/0", "d/1", "rel", '{"note": "kept", "w": 2}')


def flip(byte, bit):
    def damage(data):
        b = bytearray(data)
        b[byte] ^= 1 << bit
        return bytes(b)
    return damage


UNRECOGNISED = [(flip(byte, bit), "magic byte %d bit %d" % (byte, bit))
                for byte in range(4) for bit in range(8)]
UNRECOGNISED.append((lambda data: b"# notes of another program\nnot a log at all\n", "foreign text"))


@pytest.mark.parametrize("damage", [d for d, _ in UNRECOGNISED], ids=[n for _, n in UNRECOGNISED])
def test_unrecognised_log_is_refused_and_nothing_changes(tmp_path, damage):
    make_database(tmp_path)
    wal = tmp_path / "wal.log"
    wal.write_bytes(damage(wal.read_bytes()))
    before = files_of(tmp_path)
    with pytest.raises(OSError) as e:
        tolvane.DB(str(tmp_path))
    assert str(e.value).startswith(str(wal) + ": not a write-ahead log of this system"), e.value
    assert files_of(tmp_path) == before


def test_foreign_log_in_a_new_directory_creates_nothing(tmp_path):
    (tmp_path / "wal.log").write_text("key=value\n")
    with pytest.raises(OSError, match="not a write-ahead log"):
        tolvane.DB(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["wal.log"]


def test_headerless_json_log_still_opens(tmp_path):
    # The log form without a header: JSON entries from the first byte.
    log = (frame(b'{"op":"put","slug":"h/1","payload":"{\\"a\\":1}"}')
           + frame(b'{"op":"put","slug":"h/2","payload":"{\\"a\\":2}"}')
           + frame(b'{"op":"link","from":"h/1","to":"h/2","edge_type":"e"}'))
    (tmp_path / "wal.log").write_bytes(log)
    with tolvane.DB(str(tmp_path)) as db:
        assert db.node_count() == 2 and db.edge_count() == 1
        db.put("h/3", "{}")
    with tolvane.DB(str(tmp_path)) as db:
        assert db.node_count() == 3
    # Appended to in its own form, after the frames it had.
    assert (tmp_path / "wal.log").read_bytes().startswith(log)


# ---------------------------------------------------------------- what a cut-back removes

def damage_middle(data):
    f = frames_of(data)
    b = bytearray(data)
    b[f[2][0] + 12] ^= 0x20  # a payload byte of the third frame
    return bytes(b), f[2][0]


def unterminated_transaction(data):
    tail = frame(b"\x0b") + frame(b"\x00" + text_field("t/1") + text_field("{}"))
    return data + tail, len(data)


@pytest.mark.parametrize("damage, line", [
    (damage_middle, "had a corrupted frame"),
    (unterminated_transaction, "had an incomplete transaction"),
], ids=["damaged-middle", "unterminated-transaction"])
def test_cut_back_keeps_the_removed_bytes(tmp_path, capfd, damage, line):
    make_database(tmp_path)
    wal = tmp_path / "wal.log"
    data, cut_at = damage(wal.read_bytes())
    wal.write_bytes(data)
    (tmp_path / "wal.log.cut").write_bytes(b"an older cut, replaced")
    capfd.readouterr()
    with tolvane.DB(str(tmp_path)) as db:
        err = capfd.readouterr().err
        assert db.node_count() == (2 if damage is damage_middle else 5)
    lines = [l for l in err.splitlines() if line in l]
    assert len(lines) == 1, err
    assert "`%s.cut`" % wal in lines[0]
    assert (tmp_path / "wal.log.cut").read_bytes() == data[cut_at:]
    assert wal.read_bytes() == data[:cut_at]


def test_clean_end_saves_nothing(tmp_path, capfd):
    make_database(tmp_path)
    wal = tmp_path / "wal.log"
    wal.write_bytes(wal.read_bytes() + b"\x00" * 4096)  # reserved space of a killed writer
    capfd.readouterr()
    with tolvane.DB(str(tmp_path)) as db:
        assert db.node_count() == 5
    assert capfd.readouterr().err == ""
    assert not (tmp_path / "wal.log.cut").exists()


# ---------------------------------------------------------------- special files and paths

OPEN_SCRIPT = """
    import sys, tolvane
    try:
        tolvane.DB(sys.argv[1])
    except OSError as e:
        print("refused:", e)
    else:
        print("opened")
"""


def mkfifo(path):
    os.mkfifo(path)
    return "a FIFO"


def mkdev(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")
    return "a character device"


@pytest.mark.parametrize("name", ["wal.log", "db.lock", "payloads.bin", "edge_meta.bin"])
@pytest.mark.parametrize("make", [mkfifo, mkdev], ids=["fifo", "device"])
def test_special_file_in_place_of_a_database_file_is_refused(tmp_path, name, make):
    make_database(tmp_path)
    target = tmp_path / name
    target.unlink()
    kind = make(str(target))
    # In a child process, so that an open that blocks fails the test instead of hanging it.
    out = run_script(OPEN_SCRIPT, tmp_path)
    assert out.stdout.strip() == "refused: opening %s: not a regular file (%s)" % (target, kind), \
        out.stdout + out.stderr


def test_path_with_nul_is_refused_like_open(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        open(str(tmp_path / "d") + "\0tail")
    with pytest.raises(ValueError, match="embedded null byte"):
        tolvane.DB(str(tmp_path / "d") + "\0tail")
    assert not (tmp_path / "d").exists()


@pytest.mark.parametrize("name, make, reason", [
    ("wal.log", lambda p: os.symlink("elsewhere", p), "Too many levels of symbolic links"),
    ("db.lock", lambda p: os.symlink("elsewhere", p), "Too many levels of symbolic links"),
    ("payloads.bin", os.mkdir, "not a regular file (a directory)"),
])
def test_open_errors_name_the_file_and_the_operation(tmp_path, name, make, reason):
    make(str(tmp_path / name))
    with pytest.raises(OSError) as e:
        tolvane.DB(str(tmp_path))
    assert str(e.value) == "opening %s: %s" % (tmp_path / name, reason)


# ---------------------------------------------------------------- stray temporaries

STRAY_LOGS = {"text": b"notes of another program\n", "header only": b"TVWB\x01\x00\x00\x00",
              "empty": b"", "fifo": None}


def acknowledged(db):
    """Every document and edge the database answers with."""
    docs = {}
    for coll in db.collection_names():
        for h in db.query("SELECT _id FROM %s" % coll):
            docs[h.slug] = db.get(h.slug)
    edges = sorted(h.payload for h in db.query(
        "SELECT a._key, e.note, b._key FROM MATCH (a:d)-[e:rel]->(b:d)"))
    return docs, edges


@pytest.mark.parametrize("log", sorted(STRAY_LOGS))
@pytest.mark.parametrize("payloads", [False, True], ids=["alone", "with-payloads"])
@pytest.mark.parametrize("history", ["writes since", "compacted twice"])
def test_stray_temporaries_never_replace_live_files(tmp_path, capfd, log, payloads, history):
    # A compacted directory; then writes since the compaction, or a second
    # compaction of a log without frames (its new log and the folded one are
    # both bare headers).
    with tolvane.DB(str(tmp_path)) as db:
        for i in range(20):
            db.put("d/%d" % i, '{"_collection": "d", "i": %d, "pad": "%s"}' % (i, "p" * 200))
        db.link_meta("d/0", "d/1", "rel", '{"note": "kept"}')
        db.compact()
        if history == "writes since":
            db.put("d/20", '{"_collection": "d", "i": 20}')
            db.remove("d/3")
            db.link_meta("d/4", "d/5", "rel", '{"note": "later"}')
        else:
            db.compact()
        expected = acknowledged(db)
    live = files_of(tmp_path)
    if STRAY_LOGS[log] is None:
        os.mkfifo(tmp_path / "wal.log.tmp")
    else:
        (tmp_path / "wal.log.tmp").write_bytes(STRAY_LOGS[log])
    if payloads:
        (tmp_path / "payloads.bin.tmp").write_bytes(b"whatever was here")
    capfd.readouterr()
    for _ in range(2):
        with tolvane.DB(str(tmp_path)) as db:
            assert acknowledged(db) == expected
        err = capfd.readouterr().err
        assert "`wal.log.tmp`" in err and ("`payloads.bin.tmp`" in err) == payloads, err
        now = files_of(tmp_path)
        for name, data in live.items():
            assert now[name] == data, name
    assert stat.S_ISFIFO(os.lstat(tmp_path / "wal.log.tmp").st_mode) == (STRAY_LOGS[log] is None)
    # A compaction clears the names it writes, whatever lies there.
    with tolvane.DB(str(tmp_path)) as db:
        db.compact()
        assert acknowledged(db) == expected
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
    with tolvane.DB(str(tmp_path)) as db:
        assert acknowledged(db) == expected
