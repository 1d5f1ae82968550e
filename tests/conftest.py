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
