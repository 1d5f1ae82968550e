"""The build keeps the layers of src/ pointing down: configuring a tree in
which a lower folder includes a header of a higher one fails, naming the
file; and no layer's library needs a function that only a layer above it
defines (a call declared low and defined high links, but points up)."""
import pathlib
import re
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


def layer_deps():
    """Each layer of CMakeLists.txt with the layers it links (LAYERS)."""
    deps = {}
    text = (ROOT / "CMakeLists.txt").read_text()
    for m in re.finditer(r"^tolvane_layer\((\w+)([^)]*)\)", text, re.M):
        args = m.group(2).split()
        linked = args[args.index("LAYERS") + 1:] if "LAYERS" in args else []
        deps[m.group(1)] = linked[:linked.index("LIBS")] if "LIBS" in linked else linked
    return deps


def below(deps, name):
    seen, todo = set(), list(deps[name])
    while todo:
        d = todo.pop()
        if d not in seen:
            seen.add(d)
            todo += deps[d]
    return seen


def symbols(lib):
    """(undefined, defined, strongly defined) symbols of a static library."""
    def nm(flag):
        out = subprocess.run(["nm", flag, str(lib)], capture_output=True, text=True,
                             check=True).stdout
        return [f.split() for f in out.splitlines() if f and not f.endswith(":")]
    undefined = {f[1] for f in nm("--undefined-only") if len(f) == 2}
    defined = [f for f in nm("--defined-only") if len(f) == 3]
    return (undefined, {f[2] for f in defined},
            {f[2] for f in defined if f[1] in "TDBR"})


def test_no_layer_library_calls_up():
    deps = layer_deps()
    builds = sorted((p.parent for p in ROOT.glob("build/*/libtolvane_core.a")),
                    key=lambda p: p.stat().st_mtime, reverse=True)
    if shutil.which("nm") is None or not builds:
        pytest.skip("no built layer libraries under build/ (or no nm)")
    libs = {name: builds[0] / f"libtolvane_{name}.a" for name in deps}
    assert all(lib.is_file() for lib in libs.values()), libs
    syms = {name: symbols(lib) for name, lib in libs.items()}
    upward = {}
    for name, (undefined, defined, _) in syms.items():
        needed = undefined - defined
        for other in set(deps) - below(deps, name) - {name}:
            hits = needed & syms[other][2]
            if hits:
                upward[f"{name} -> {other}"] = sorted(hits)
    assert upward == {}
