"""Directories an older version left at each point where it could be killed
during a compaction, written here file by file as that version's protocol
leaves them. That version wrote every new file as "<name>.tmp", then
"snapshot.json.tmp", then the new log "wal.log.tmp" (its header word 1);
committed by renaming "snapshot.json.tmp" over "snapshot.json"; and
installed the temporaries in order (payload file, vector files, the nine
topology files, "gin.bin", "search.bin"), "wal.log.tmp" last. Its image
(tests/data/image_v3) records nothing of the log it folded.

Before the commit the old image stands and its log is replayed once. After
the commit and before "wal.log.tmp" is installed, the directory cannot be
told from an older image beside a stray "wal.log.tmp": the open is refused
with nothing changed, and the message says how to go on; doing what it
says opens the new image with nothing applied twice. After the install the
new image stands."""
import os
import shutil

import pytest

import tolvane
from image_fixture import answers, fill

STORED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "image_v3")
# The image's files in that version's install order, "wal.log" last.
INSTALL_ORDER = ["payloads.bin", "vectors_emb.bin", "nodes.bin", "adj_fwd.bin", "adj_rev.bin",
                 "idx.bin", "slugs.bin", "dict.bin", "spatial.bin", "edgemeta.bin",
                 "collections.bin", "gin.bin", "search.bin"]


def read_dir(path):
    return {n: open(os.path.join(path, n), "rb").read() for n in sorted(os.listdir(path))}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """The files before the compaction (the fixture's writes in a log, never
    compacted: an older version's log, word 1), the files it wrote, and
    what the database answers."""
    old = tmp_path_factory.mktemp("old")
    with tolvane.DB(str(old)) as db:
        fill(db)
        want = answers(db)
    before = read_dir(str(old))  # "db.lock" among them, as that version left it
    assert before["wal.log"][:8] == b"TVWB\x01\x00\x00\x00"
    new = read_dir(STORED)
    assert new["wal.log"] == b"TVWB\x01\x00\x00\x00"  # the new log that version started
    return before, new, want


def write_dir(path, files):
    os.makedirs(path)
    for name, data in files.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


def before_commit(sources, written, snapshot_temp, wal_temp):
    """The old files with the first `written` new files beside them as
    temporaries, then "snapshot.json.tmp" and "wal.log.tmp"."""
    old, new, _ = sources
    files = dict(old)
    for name in INSTALL_ORDER[:written]:
        files[name + ".tmp"] = new[name]
    if snapshot_temp:
        files["snapshot.json.tmp"] = new["snapshot.json"]
    if wal_temp:
        files["wal.log.tmp"] = new["wal.log"]
    return files


def after_commit(sources, installed):
    """The new snapshot, the first `installed` files in place, the rest
    still temporaries beside the old files; the folded log in place."""
    old, new, _ = sources
    files = dict(old)
    files["edge_meta.bin"] = new["edge_meta.bin"]  # the store both images share
    files["snapshot.json"] = new["snapshot.json"]
    for i, name in enumerate(INSTALL_ORDER):
        if i < installed:
            files[name] = new[name]
        else:
            files[name + ".tmp"] = new[name]
    files["wal.log.tmp"] = new["wal.log"]
    return files


def finish_by_hand(path):
    """What the refusal says to do: each "<name>.tmp" over "<name>",
    "wal.log.tmp" over "wal.log" last."""
    for name in sorted(os.listdir(path)):
        if name.endswith(".tmp") and name != "wal.log.tmp":
            os.replace(os.path.join(path, name), os.path.join(path, name[:-4]))
    os.replace(os.path.join(path, "wal.log.tmp"), os.path.join(path, "wal.log"))


BEFORE_COMMIT = [(written, False, False) for written in (0, 1, 5, len(INSTALL_ORDER))] + [
    (len(INSTALL_ORDER), True, False), (len(INSTALL_ORDER), True, True)]


@pytest.mark.parametrize("written, snapshot_temp, wal_temp", BEFORE_COMMIT)
def test_killed_before_the_commit_replays_the_old_log_once(tmp_path, capfd, sources, written,
                                                          snapshot_temp, wal_temp):
    path = str(tmp_path / "db")
    write_dir(path, before_commit(sources, written, snapshot_temp, wal_temp))
    capfd.readouterr()
    for _ in range(2):
        with tolvane.DB(path) as db:
            assert answers(db) == sources[2]
    err = capfd.readouterr().err
    temps = sorted(n for n in os.listdir(path) if n.endswith(".tmp"))
    if snapshot_temp:
        # Rolled back, as that version did.
        assert temps == []
    else:
        # Not that version's to install: left, and said.
        assert temps == sorted(n + ".tmp" for n in INSTALL_ORDER[:written])
        for name in temps:
            assert "`%s`" % name in err, err


@pytest.mark.parametrize("installed", range(len(INSTALL_ORDER) + 1))
def test_killed_during_the_install_is_refused_and_says_how_to_finish(tmp_path, sources, installed):
    path = str(tmp_path / "db")
    write_dir(path, after_commit(sources, installed))
    before = read_dir(path)
    with pytest.raises(OSError) as e:
        tolvane.DB(path)
    message = str(e.value)
    assert "nothing was changed" in message, message
    assert "rename each <name>.tmp over <name> and wal.log.tmp over wal.log last" in message
    assert "otherwise remove %s" % os.path.join(path, "wal.log.tmp") in message, message
    assert read_dir(path) == before
    # Done as it says, the new image stands and the folded log is gone.
    finish_by_hand(path)
    for _ in range(2):
        with tolvane.DB(path) as db:
            assert answers(db) == sources[2]


def test_killed_after_the_install_opens_the_new_image(tmp_path, sources):
    path = str(tmp_path / "db")
    files = after_commit(sources, len(INSTALL_ORDER))
    files["wal.log"] = files.pop("wal.log.tmp")
    files["wal.old"] = b"an older log that version removed last"
    write_dir(path, files)
    with tolvane.DB(path) as db:
        assert answers(db) == sources[2]
        db.compact()
    assert "wal.old" not in os.listdir(path)
    with tolvane.DB(path) as db:
        assert answers(db) == sources[2]


def test_stray_log_beside_an_older_image_is_removed_as_told(tmp_path, sources):
    path = str(tmp_path / "db")
    shutil.copytree(STORED, path)
    with open(os.path.join(path, "wal.log.tmp"), "wb") as f:
        f.write(b"TVWB\x01\x00\x00\x00")
    with pytest.raises(OSError) as e:
        tolvane.DB(path)
    assert "otherwise remove %s" % os.path.join(path, "wal.log.tmp") in str(e.value)
    os.remove(os.path.join(path, "wal.log.tmp"))
    with tolvane.DB(path) as db:
        assert answers(db) == sources[2]
