"""Damaged images never answer wrongly. A compacted image holding every kind
of file (tests/image_fixture.py) is damaged one file at a time: one bit
flipped at its start, middle and end, the file cut to half, the file
deleted. Each case must end in one of three ways: the open is refused, or
every probe (each document by key, the counts, a fixed set of queries over
every index kind) answers as the undamaged image does, or a probe that
reads damaged payload bytes raises StorageError naming the file and the
offset (the others still answering right). The same table runs through
open_s3 against moto, with the object damaged in the bucket after its
manifest was published, and published damaged (a manifest that agrees with
the damaged bytes); and a block planted in the cache directory is never
served. An image written before images carried checksums
(tests/data/image_v3) still opens and answers."""
import os
import shutil

import pytest

import tolvane
from image_fixture import answers, fill, probes, slugs_of, strip_stamps
from s3_server import REGION, object_key, publish

STORED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "image_v3")

# Every file of a compacted, closed image ("db.lock" aside).
IMAGE_FILES = ["adj_fwd.bin", "adj_rev.bin", "collections.bin", "dict.bin", "edge_meta.bin",
               "edgemeta.bin", "gin.bin", "idx.bin", "nodes.bin", "payloads.bin", "search.bin",
               "slugs.bin", "snapshot.json", "spatial.bin", "vectors_emb.bin", "wal.log"]
# The sections of the edges, which a local open leaves until they are first used.
EDGE_FILES = ["adj_fwd.bin", "adj_rev.bin", "edgemeta.bin", "idx.bin"]
# What open_s3 reads of them: the published image (the log is not published).
REMOTE_FILES = [n for n in IMAGE_FILES if n != "wal.log"]


def flip_at(where):
    def damage(data):
        if not data:
            return None  # no byte to flip
        at = {"start": 0, "middle": len(data) // 2, "end": len(data) - 1}[where]
        b = bytearray(data)
        b[at] ^= 0x10
        return bytes(b)
    return damage


# name -> new bytes of the file from its bytes (None: the file is deleted)
DAMAGES = {
    "bit at start": flip_at("start"),
    "bit in middle": flip_at("middle"),
    "bit at end": flip_at("end"),
    "cut to half": lambda data: data[:len(data) // 2],
    "deleted": lambda data: None,
}

# (where, file, damage) -> how the case ended, for the summary printed at the end.
OUTCOMES = {}


def make_image(root, bm25=True):
    path = root / "db"
    db = tolvane.DB(str(path))
    fill(db, bm25)
    db.compact()
    db.close()
    os.remove(path / "db.lock")
    assert sorted(os.listdir(path)) == IMAGE_FILES
    return path


def undamaged_answers(image, root, bm25=True):
    copy = root / "db"
    shutil.copytree(image, copy)
    with tolvane.DB(str(copy)) as db:
        slugs = slugs_of(db)
        return slugs, answers(db, slugs, bm25)


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    return make_image(tmp_path_factory.mktemp("image"))


@pytest.fixture(scope="module")
def expected(image, tmp_path_factory):
    return undamaged_answers(image, tmp_path_factory.mktemp("undamaged"))


@pytest.fixture(scope="module")
def plain_image(tmp_path_factory):
    """Without BM25, whose rebuild at every open reads (and so checks)
    every document: payload damage then meets the reads that reach it."""
    return make_image(tmp_path_factory.mktemp("plain"), bm25=False)


@pytest.fixture(scope="module")
def plain_expected(plain_image, tmp_path_factory):
    return undamaged_answers(plain_image, tmp_path_factory.mktemp("plain_undamaged"), bm25=False)


def outcome(open_db, expected, case, refused_reads=None):
    """How one damaged image ends: "refused", "answers equal" or "reads of
    damaged payload refused"; fails the test on any wrong answer. The
    probes whose reads were refused go to `refused_reads`."""
    slugs, want = expected
    try:
        db = open_db()
    except (OSError, tolvane.StorageError):
        return "refused"
    if refused_reads is None:
        refused_reads = []
    try:
        # The image has a BM25 index when its undamaged answers read one.
        bm25 = any("BM25(" in name for name in want)
        for name, read in probes(db, slugs, bm25):
            try:
                got = read()
            except tolvane.StorageError as e:
                text = str(e)
                if case[0] in EDGE_FILES:
                    # The edges are read, and their files checked, when
                    # first used: damage refuses every read of them.
                    assert case[0] in text, (case, name, text)
                else:
                    assert "payloads.bin" in text and "offset" in text, (case, name, text)
                refused_reads.append(name)
                continue
            assert got == want[name], (case, name)
    finally:
        db.close()
    if refused_reads and case[0] in EDGE_FILES:
        return "reads of damaged edges refused"
    return "reads of damaged payload refused" if refused_reads else "answers equal"


def damaged_copy(image, root, name, damage):
    """A copy of the image with one file damaged; None when the damage does
    not apply (a flip in an empty file)."""
    data = (image / name).read_bytes()
    new = DAMAGES[damage](data)
    if new is None and damage != "deleted":
        return None
    copy = root / "db"
    if copy.exists():
        shutil.rmtree(copy)
    shutil.copytree(image, copy)
    if new is None:
        os.remove(copy / name)
    else:
        (copy / name).write_bytes(new)
    return copy


@pytest.mark.parametrize("name", IMAGE_FILES)
def test_damaged_file_refuses_or_answers_right(image, expected, tmp_path, name):
    for damage in DAMAGES:
        copy = damaged_copy(image, tmp_path, name, damage)
        if copy is None:
            continue
        OUTCOMES["local", name, damage] = outcome(lambda: tolvane.DB(str(copy)), expected,
                                                  (name, damage))


@pytest.mark.parametrize("name", EDGE_FILES)
def test_damaged_edge_file_opens_and_refuses_every_use_of_the_edges(image, expected, tmp_path,
                                                                    name):
    copy = damaged_copy(image, tmp_path, name, "bit in middle")
    slugs, want = expected
    with tolvane.DB(str(copy)) as db:
        assert db.get(slugs[0]) is not None
        uses = [lambda: db.query("SELECT b._key FROM MATCH (a:users)-[:knows]->(b)"),
                lambda: db.edge_count(),
                lambda: db.link("users/u1", "users/u2", "knows"),
                lambda: db.remove("users/u3"),
                lambda: db.compact()]
        for use in uses + uses:
            with pytest.raises(tolvane.StorageError) as e:
                use()
            text = str(e.value)
            assert str(copy / name) in text and "nothing was changed" in text, text
        # Nothing was changed: documents read as before.
        assert db.get("users/u3") is not None
    # The files are as they were: the damage refuses again, the rest reads.
    with tolvane.DB(str(copy)) as db:
        with pytest.raises(tolvane.StorageError):
            db.edge_count()
        assert strip_stamps(db.get(slugs[0])) == want["get " + slugs[0]]


def test_edges_without_recorded_checksums_are_checked_when_first_used(tmp_path):
    """An image that records no checksums: a damaged adjacency block is
    found by the load's own checks, at the first walk."""
    copy = tmp_path / "db"
    shutil.copytree(STORED, copy)
    data = bytearray((copy / "adj_fwd.bin").read_bytes())
    data[24:] = b"\xff" * (len(data) - 24)  # every block offset out of range
    (copy / "adj_fwd.bin").write_bytes(bytes(data))
    with tolvane.DB(str(copy)) as db:
        assert db.node_count() > 0
        with pytest.raises(tolvane.StorageError) as e:
            db.query("SELECT b._key FROM MATCH (a:users)-[:knows]->(b)")
        assert str(e.value).startswith("adj_fwd.bin: topology: "), str(e.value)


def test_remote_edges_without_recorded_checksums_are_checked_when_first_walked(s3_server, s3,
                                                                             tmp_path):
    """The same image published: open_s3 leaves the edges for their first
    use too, and every use of them refuses alike while documents read."""
    copy = tmp_path / "db"
    shutil.copytree(STORED, copy)
    data = bytearray((copy / "adj_fwd.bin").read_bytes())
    data[24:] = b"\xff" * (len(data) - 24)
    (copy / "adj_fwd.bin").write_bytes(bytes(data))
    publish(s3, str(copy), "damage", "unchecked/adj_fwd")
    db = open_remote(s3_server, "s3://damage/unchecked/adj_fwd")
    try:
        assert db.node_count() > 0
        for use in (lambda: db.query("SELECT b._key FROM MATCH (a:users)-[:knows]->(b)"),
                    db.edge_count) * 2:
            with pytest.raises(tolvane.StorageError) as e:
                use()
            assert str(e.value).startswith("adj_fwd.bin: topology: "), str(e.value)
    finally:
        db.close()


# The last 64 KiB block of the payload file holds only the large document.
def last_block_flipped(image, root):
    copy = root / "db"
    shutil.copytree(image, copy)
    data = bytearray((copy / "payloads.bin").read_bytes())
    assert len(data) > 65536
    data[-1] ^= 0x10
    (copy / "payloads.bin").write_bytes(bytes(data))
    return copy


def expect_only_big_document_refused(refused):
    assert "get posts/big" in refused
    # What does not read that document answers, and answers right.
    assert "get posts/p0" not in refused and "get users/u0" not in refused


def test_damaged_payload_block_fails_only_the_reads_that_reach_it(plain_image, plain_expected,
                                                                    tmp_path):
    copy = last_block_flipped(plain_image, tmp_path)
    refused = []
    got = outcome(lambda: tolvane.DB(str(copy)), plain_expected, "payload block", refused)
    assert got == "reads of damaged payload refused"
    expect_only_big_document_refused(refused)
    # The error names the file and the block's offset; a compaction, which
    # reads every record, is refused too and changes nothing.
    with tolvane.DB(str(copy)) as db:
        with pytest.raises(tolvane.StorageError) as e:
            db.get("posts/big")
        assert str(e.value) == ("tolvane: %s is damaged: the 64 KiB block at offset 65536 does "
                                "not match its checksum" % (copy / "payloads.bin"))
        before = {n: (copy / n).read_bytes() for n in os.listdir(copy) if n != "edge_meta.bin"}
        with pytest.raises(tolvane.StorageError):
            db.compact()
        assert {n: (copy / n).read_bytes() for n in before} == before
        assert sorted(os.listdir(copy)) == sorted(set(before) | {"edge_meta.bin"})


# ---------------------------------------------------------------- remote

def open_remote(s3_server, url, **kw):
    return tolvane.DB.open_s3(url, s3_server.access_key_id, s3_server.secret_access_key, REGION,
                              kw.pop("cache_budget_bytes", 1 << 24), endpoint=s3_server.endpoint,
                              allow_http=True, **kw)


@pytest.fixture(scope="module")
def remote_expected(s3_server, s3, image, expected):
    """The undamaged image answers remotely as it does locally."""
    publish(s3, str(image), "damage", "clean")
    db = open_remote(s3_server, "s3://damage/clean")
    try:
        assert answers(db, expected[0]) == expected[1]
    finally:
        db.close()
    return expected


@pytest.mark.parametrize("name", REMOTE_FILES)
def test_damaged_object_refuses_or_answers_right(s3_server, s3, image, remote_expected,
                                                 tmp_path, name):
    for damage in DAMAGES:
        copy = damaged_copy(image, tmp_path, name, damage)
        if copy is None:
            continue
        # Damaged in the bucket after the manifest was published ...
        prefix = "after/%s/%s" % (name, damage.replace(" ", "-"))
        publish(s3, str(image), "damage", prefix)
        key = object_key(prefix, name)
        if (copy / name).exists():
            s3.put_object(Bucket="damage", Key=key, Body=(copy / name).read_bytes())
        else:
            s3.delete_object(Bucket="damage", Key=key)
        OUTCOMES["remote, replaced", name, damage] = outcome(
            lambda: open_remote(s3_server, "s3://damage/" + prefix), remote_expected,
            (name, damage))
        # ... and published damaged, the manifest agreeing with its bytes.
        if (copy / name).exists():
            prefix = "published/%s/%s" % (name, damage.replace(" ", "-"))
            publish(s3, str(copy), "damage", prefix)
            OUTCOMES["remote, published", name, damage] = outcome(
                lambda: open_remote(s3_server, "s3://damage/" + prefix), remote_expected,
                (name, damage))


# Files an open can do without: derived from the documents, or not read.
OPTIONAL_FILES = ["collections.bin", "gin.bin", "search.bin", "spatial.bin"]


@pytest.mark.parametrize("name", OPTIONAL_FILES)
def test_missing_optional_file_opens_alike_locally_and_remotely(s3_server, s3, image,
                                                                  remote_expected, tmp_path, name):
    copy = damaged_copy(image, tmp_path, name, "deleted")
    assert outcome(lambda: tolvane.DB(str(copy)), remote_expected, name) == "answers equal"
    # Listed in the manifest, missing from the bucket.
    prefix = "missing/" + name
    publish(s3, str(image), "damage", prefix)
    s3.delete_object(Bucket="damage", Key=object_key(prefix, name))
    assert outcome(lambda: open_remote(s3_server, "s3://damage/" + prefix), remote_expected,
                   name) == "answers equal"


def test_replaced_payload_block_fails_only_the_reads_that_reach_it(s3_server, s3, plain_image,
                                                                     plain_expected, tmp_path):
    copy = last_block_flipped(plain_image, tmp_path)
    for how in ("replaced", "published"):
        publish(s3, str(plain_image if how == "replaced" else copy), "damage", "block-" + how)
        if how == "replaced":
            s3.put_object(Bucket="damage", Key="block-replaced/payloads.bin",
                          Body=(copy / "payloads.bin").read_bytes())
        refused = []
        got = outcome(lambda: open_remote(s3_server, "s3://damage/block-" + how), plain_expected,
                      how, refused)
        assert got == "reads of damaged payload refused", how
        expect_only_big_document_refused(refused)


def test_planted_cache_blocks_are_never_served(s3_server, s3, image, remote_expected, tmp_path):
    publish(s3, str(image), "damage", "planted")
    cache = tmp_path / "cache"
    url = "s3://damage/planted"
    db = open_remote(s3_server, url, cache_dir=str(cache))
    db.close()
    (image_dir,) = os.listdir(cache / "payloads")
    blocks = cache / "payloads" / image_dir
    size = os.path.getsize(image / "payloads.bin")
    for b in range(-(-size // 65536)):
        length = min(65536, size - b * 65536)
        (blocks / ("%d.blk" % b)).write_bytes(b"X" * length)
    db = open_remote(s3_server, url, cache_dir=str(cache))
    try:
        assert answers(db, remote_expected[0]) == remote_expected[1]
    finally:
        db.close()


@pytest.mark.parametrize("make_unsafe", ["mode 0777", "owner nobody"])
@pytest.mark.parametrize("which", ["root", "payloads", "image"])
def test_cache_directories_of_others_are_refused(s3_server, s3, image, tmp_path, make_unsafe, which):
    publish(s3, str(image), "damage", "dirs")
    cache = tmp_path / "cache"
    url = "s3://damage/dirs"
    open_remote(s3_server, url, cache_dir=str(cache)).close()
    (image_dir,) = os.listdir(cache / "payloads")
    target = {"root": cache, "payloads": cache / "payloads",
              "image": cache / "payloads" / image_dir}[which]
    if make_unsafe == "mode 0777":
        os.chmod(target, 0o777)
        reason = "writable by other users (mode 0777)"
    else:
        os.chown(target, 65534, -1)
        reason = "owned by user 65534, not by this process's user %d" % os.geteuid()
    with pytest.raises(OSError) as e:
        open_remote(s3_server, url, cache_dir=str(cache))
    assert str(e.value) == "creating cache dir: %s: %s" % (target, reason)
    # Made safe again, the cache is used.
    os.chmod(target, 0o700)
    os.chown(target, os.geteuid(), -1)
    open_remote(s3_server, url, cache_dir=str(cache)).close()


def test_summary_of_outcomes():
    """Prints how every case ended (run with -s to see it)."""
    if not OUTCOMES:
        pytest.skip("the damage tables did not run")
    for key in sorted(OUTCOMES):
        print("%-18s %-16s %-14s %s" % (key + (OUTCOMES[key],)))


# ---------------------------------------------------------------- older images

@pytest.fixture(scope="module")
def built_afresh():
    db = tolvane.DB()
    fill(db)
    want = answers(db)
    db.close()
    return want


def test_stored_image_without_checksums_opens_and_answers(tmp_path, built_afresh):
    path = str(tmp_path / "db")
    shutil.copytree(STORED, path)
    with tolvane.DB(path) as db:
        assert answers(db) == built_afresh
        db.put("posts/new", '{"_collection": "posts", "n": 1000}')
    # Replayed over the old image, then compacted into a new one.
    with tolvane.DB(path) as db:
        assert db.get("posts/new") is not None
        db.remove("posts/new")
        assert answers(db) == built_afresh
        db.compact()
    with tolvane.DB(path) as db:
        assert answers(db) == built_afresh
