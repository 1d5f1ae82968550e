"""Images on disk: an image written before images carried checksums
(tests/data/image_v3, made by tests/image_fixture.py) still opens and answers
as the same data built afresh."""
import os
import shutil

import pytest

import tolvane
from image_fixture import answers, fill

STORED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "image_v3")


@pytest.fixture(scope="module")
def expected():
    db = tolvane.DB()
    fill(db)
    want = answers(db)
    db.close()
    return want


def test_stored_image_without_checksums_opens_and_answers(tmp_path, expected):
    path = str(tmp_path / "db")
    shutil.copytree(STORED, path)
    with tolvane.DB(path) as db:
        assert answers(db) == expected
        db.put("posts/new", '{"_collection": "posts", "n": 1000}')
    # Replayed over the old image, then compacted into a new one.
    with tolvane.DB(path) as db:
        assert db.get("posts/new") is not None
        db.remove("posts/new")
        assert answers(db) == expected
        db.compact()
    with tolvane.DB(path) as db:
        assert answers(db) == expected
