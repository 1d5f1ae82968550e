"""Fixtures shared by the statement tests."""
import os

import pytest

import tolvane


@pytest.fixture(params=["memory", "directory"])
def make_db(request, tmp_path):
    """Opens the database; in a directory, calling it again closes the old
    object and reopens the directory. make.logged_bytes() closes the
    database and returns the size of its log, which the open log's
    preallocation hides (call make() again to go on)."""
    opened = []

    def make():
        if opened:
            opened[-1].close()
        db = tolvane.DB() if request.param == "memory" else tolvane.DB(str(tmp_path))
        opened.append(db)
        return db

    def logged_bytes():
        opened[-1].close()
        return os.path.getsize(tmp_path / "wal.log")

    make.logged_bytes = logged_bytes
    make.directory = request.param == "directory"
    make.wal = tmp_path / "wal.log"
    make.dir = tmp_path
    yield make
    for db in opened:
        db.close()


@pytest.fixture(scope="session")
def s3_server():
    """moto's S3 server in a subprocess, signature checking on (see
    tests/s3_server.py); one per test session."""
    from s3_server import MotoServer
    server = MotoServer()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def s3(s3_server):
    """A boto3 S3 client of the session's server, signed with its key."""
    return s3_server.client()


@pytest.fixture
def s3_bucket(s3):
    """A new, empty bucket on the session's server: (boto3 client, name)."""
    import uuid
    name = "tv-" + uuid.uuid4().hex[:20]
    s3.create_bucket(Bucket=name)
    return s3, name
