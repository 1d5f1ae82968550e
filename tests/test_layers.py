"""The build keeps the layers of src/ pointing down: configuring a tree in
which a lower folder includes a header of a higher one fails, naming the
file."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def configure(tree):
    return subprocess.run(
        ["cmake", "-S", str(tree), "-B", str(tree / "build"),
         "-DTOLVANE_BUILD_PYTHON=OFF", "-DTOLVANE_BUILD_TESTS=OFF"],
        capture_output=True, text=True, timeout=300)


@pytest.fixture
def tree(tmp_path):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    shutil.copy(ROOT / "CMakeLists.txt", tmp_path / "CMakeLists.txt")
    shutil.copytree(ROOT / "src", tmp_path / "src")
    return tmp_path


@pytest.mark.parametrize("lower, upper", [
    ("util/json.h", "core/core_db.h"),
    ("core/core_db.h", "query/interpreter.h"),
    ("core/core_db.h", "files/database_files.h"),
    ("files/database_files.h", "exec/open_database.h"),
    ("storage/payload.h", "engine/snapshot_header.h"),
    ("sql/parser.h", "exec/dispatch.h"),
])
def test_upward_include_fails_the_configure(tree, lower, upper):
    path = tree / "src" / lower
    path.write_text(path.read_text() + f'\n#include "{upper}"\n')
    r = configure(tree)
    assert r.returncode != 0
    assert "layering:" in r.stderr and lower in r.stderr


def test_the_tree_as_it_is_configures(tree):
    r = configure(tree)
    assert r.returncode == 0, r.stderr
