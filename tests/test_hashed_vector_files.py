"""Vector fields whose names are too long for a file name live in hashed
files: no two such fields share a file, even fields built to collide under
the 64-bit hash older builds named these files by, and a directory an older
build left (its files named by that hash) still opens with every vector."""
import hashlib
import json
import os
import random
import string

import pytest

import tolvane
from image_fixture import with_body
from s3_server import REGION, publish

# ---------------------------------------------------------------- SeaHash

MASK = (1 << 64) - 1
PRIME = 0x6EED0E9DA4D94A4F
PRIME_INVERSE = pow(PRIME, -1, 1 << 64)
LANES = (0x16F11FE89B0D677C, 0xB480A793D8E6C86C, 0x6FE2E5AAF078EBC9, 0x14F994A4C5259381)


def diffuse(x):
    x = x * PRIME & MASK
    x ^= (x >> 32) >> (x >> 60)
    return x * PRIME & MASK


def undiffuse(y):
    """The inverse of diffuse: the xor-shift leaves the top 32 bits (and so
    its own shift amounts) as they were, and the multiplier is odd."""
    x = y * PRIME_INVERSE & MASK
    x ^= (x >> 32) >> (x >> 60)
    return x * PRIME_INVERSE & MASK


def word(data, at):
    return int.from_bytes(data[at:at + 8], "little")


def seahash(data):
    lanes = list(LANES)
    full = len(data) & ~31
    for i in range(0, full, 32):
        for k in range(4):
            lanes[k] = diffuse(lanes[k] ^ word(data, i + 8 * k))
    rest, k = data[full:], 0
    while rest:
        lanes[k] = diffuse(lanes[k] ^ word(rest, 0))
        rest, k = rest[8:], k + 1
    return diffuse(lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ len(data))


ALNUM = (string.ascii_letters + string.digits).encode()


def colliding_names(length=300, seed=52):
    """Two different names of `length` letters and digits with one SeaHash.
    The second differs from the first in the first word of each of the
    first two 32-byte blocks (both feed lane 0): the first word is drawn at
    random, the second is what undoes it, lane 0 after the second block
    inverted back through diffuse; drawn again until it is letters and
    digits too."""
    rng = random.Random(seed)
    first = bytes(rng.choice(ALNUM) for _ in range(length))
    lane0 = diffuse(diffuse(LANES[0] ^ word(first, 0)) ^ word(first, 32))
    while True:
        head = bytes(rng.choice(ALNUM) for _ in range(8))
        if head == first[:8]:
            continue
        fix = (undiffuse(lane0) ^ diffuse(LANES[0] ^ word(head, 0))).to_bytes(8, "little")
        if all(c in ALNUM for c in fix):
            second = head + first[8:32] + fix + first[40:]
            break
    assert first != second and seahash(first) == seahash(second)
    return first.decode(), second.decode()


A, B = colliding_names()


def older_hashed_name(field):
    return "vectors_%%H%016X.bin" % seahash(field.encode())


def hashed_name(field):
    return "vectors_%S" + hashlib.sha256(field.encode()).hexdigest().upper() + ".bin"


# ---------------------------------------------------------------- helpers


def quoted(name):
    return '"%s"' % name.replace('"', '""')


A_, B_ = quoted(A), quoted(B)


def create(db):
    db.execute("CREATE TABLE t (n INTEGER, %s VECTOR, %s VECTOR)" % (A_, B_))


def vectors(db):
    """key -> {field: vector} of the two vector columns."""
    out = {}
    for h in db.query("SELECT * FROM t"):
        doc = json.loads(h.payload)
        out[doc["_key"]] = {f: doc[f] for f in (A, B) if f in doc}
    return out


def check_through_reopen_and_compact(path, db, expected):
    """The vectors live, after a reopen, after COMPACT, and after a reopen
    of the compacted image; returns the database, open."""
    assert vectors(db) == expected
    db.close()
    db = tolvane.DB(path)
    assert vectors(db) == expected
    db.execute("COMPACT")
    assert vectors(db) == expected
    db.close()
    db = tolvane.DB(path)
    assert vectors(db) == expected
    return db


VA, VB, VC, VD = [1.5, -2.0, 0.25], [-7.0, 3.5, 9.0], [0.5, 0.5, -0.5], [4.0, -4.0, 2.0]

# (statements: text, parameters, rows written; the vectors they leave)
WRITES = {
    "one insert": ([("INSERT INTO t (_key, %s, %s) VALUES ('k', $1, $2)" % (A_, B_), [VA, VB], 1)],
                   {"k": {A: VA, B: VB}}),
    "one multi-row insert": (
        [("INSERT INTO t (_key, %s, %s) VALUES ('k', $1, $2), ('m', $3, $4)" % (A_, B_),
          [VA, VB, VC, VD], 2)],
        {"k": {A: VA, B: VB}, "m": {A: VC, B: VD}}),
    "one update": ([("INSERT INTO t (_key, n) VALUES ('k', 1)", None, 1),
                    ("UPDATE t SET %s = $1, %s = $2 WHERE _key = 'k'" % (A_, B_), [VA, VB], 1)],
                   {"k": {A: VA, B: VB}}),
    "two statements": ([("INSERT INTO t (_key, %s) VALUES ('k', $1)" % A_, [VA], 1),
                        ("INSERT INTO t (_key, %s) VALUES ('m', $1)" % B_, [VD], 1),
                        ("UPDATE t SET %s = $1 WHERE _key = 'k'" % B_, [VB], 1)],
                       {"k": {A: VA, B: VB}, "m": {B: VD}}),
}


@pytest.mark.parametrize("case", list(WRITES))
def test_fields_of_one_hash_keep_their_own_vectors(tmp_path, case):
    statements, expected = WRITES[case]
    path = str(tmp_path)
    db = tolvane.DB(path)
    create(db)
    for sql, params, rows in statements:
        assert db.execute(sql, params) == rows
    check_through_reopen_and_compact(path, db, expected).close()


def test_hashed_file_names_are_the_fields_sha256(tmp_path):
    # Lengths on both sides of the digest's padding edges (55 and 56 bytes
    # into a 64-byte block), the empty name, and a name hashed because its
    # escaped form is too long.
    fields = ["h" * n for n in (240, 247, 248, 255, 256, 311, 312, 320)] + ["", "\u00e9" * 100]
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        for i, f in enumerate(fields):
            db.execute("INSERT INTO c (_key, %s) VALUES ($1, [1.0, 2.0])" % quoted(f), ["k%d" % i])
        db.compact()
    want = {hashed_name(f): f for f in fields}
    assert {n for n in os.listdir(path) if n.startswith("vectors_")} == set(want)
    body = json.loads((tmp_path / "snapshot.json").read_bytes()[16:])
    assert body["vector_file_fields"] == want


def as_older_build_left_it(tmp_path, field):
    """Renames the one hashed vector file, the field's, to the name an older
    build gave it, and, when the image lists the file, the image's record
    of it (the snapshot's checksum restamped)."""
    (name,) = [n for n in os.listdir(tmp_path) if n.startswith("vectors_%")]
    os.rename(tmp_path / name, tmp_path / older_hashed_name(field))
    snap = tmp_path / "snapshot.json"
    if not snap.exists():
        return
    data = snap.read_bytes()
    body = data[16:].decode().replace(name, older_hashed_name(field)).encode()
    snap.write_bytes(with_body(data, body))


@pytest.mark.parametrize("older", ["A", "B"])
@pytest.mark.parametrize("image", ["file in the image", "file after the image", "no image"])
def test_an_older_builds_hashed_file_opens_beside_a_field_of_its_hash(tmp_path, older, image):
    old, new = (A, B) if older == "A" else (B, A)
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        create(db)
        if image == "file after the image":
            db.compact()
        db.execute("INSERT INTO t (_key, %s) VALUES ('k', $1)" % quoted(old), [VA])
        if image == "file in the image":
            db.compact()
    as_older_build_left_it(tmp_path, old)
    expected = {"k": {old: VA}}
    db = tolvane.DB(path)
    assert vectors(db) == expected
    # The other field of its hash, in its own statement and beside it in one.
    db.execute("UPDATE t SET %s = $1 WHERE _key = 'k'" % quoted(new), [VB])
    db.execute("INSERT INTO t (_key, %s, %s) VALUES ('m', $1, $2)" % (quoted(old), quoted(new)),
               [VC, VD])
    expected = {"k": {old: VA, new: VB}, "m": {old: VC, new: VD}}
    check_through_reopen_and_compact(path, db, expected).close()


@pytest.mark.parametrize("image", [True, False])
def test_a_file_an_older_build_shared_between_two_fields_is_rebuilt_from_the_log(tmp_path, image):
    # An older build wrote both fields of one hash, new in one statement,
    # into one file (its image could then never list them: the compaction
    # refused the name given twice). The log holds each field's vectors.
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        create(db)
        if image:
            db.compact()
        db.execute("INSERT INTO t (_key, %s, %s) VALUES ('k', $1, $2), ('m', $3, $4)" % (A_, B_),
                   [VA, VB, VC, VD])
    shared = b""
    for name in sorted(n for n in os.listdir(path) if n.startswith("vectors_%")):
        shared += (tmp_path / name).read_bytes()
        os.remove(tmp_path / name)
    (tmp_path / older_hashed_name(A)).write_bytes(shared)
    db = tolvane.DB(path)
    check_through_reopen_and_compact(path, db, {"k": {A: VA, B: VB}, "m": {A: VC, B: VD}}).close()


def test_a_remote_open_reads_an_image_holding_both_hashed_forms(s3_server, s3, tmp_path):
    # A field an older build hashed, then the other field of its hash in a
    # file named the new way, both in one image.
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        create(db)
        db.execute("INSERT INTO t (_key, %s) VALUES ('k', $1)" % A_, [VA])
        db.compact()
    as_older_build_left_it(tmp_path, A)
    with tolvane.DB(path) as db:
        db.execute("INSERT INTO t (_key, %s, %s) VALUES ('m', $1, $2)" % (A_, B_), [VC, VD])
        db.execute("UPDATE t SET %s = $1 WHERE _key = 'k'" % B_, [VB])
        db.compact()
    body = json.loads((tmp_path / "snapshot.json").read_bytes()[16:])
    assert body["vector_file_fields"] == {older_hashed_name(A): A, hashed_name(B): B}
    expected = {"k": {A: VA, B: VB}, "m": {A: VC, B: VD}}
    publish(s3, path, "imgs", "hashed-forms")
    remote = tolvane.DB.open_s3("s3://imgs/hashed-forms", s3_server.access_key_id,
                                s3_server.secret_access_key, REGION, 0,
                                endpoint=s3_server.endpoint, allow_http=True)
    try:
        assert vectors(remote) == expected
    finally:
        remote.close()
