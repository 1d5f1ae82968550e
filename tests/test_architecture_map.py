"""ARCHITECTURE.md names files, functions and layers of this tree: every name
it gives must still exist, and its layers must follow the build's order, so
that a rename or a move that forgets the map fails here."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAP = (ROOT / "ARCHITECTURE.md").read_text()
CODE = ("h", "cc", "py", "pyi", "txt", "md", "sh", "toml")
SPANS = re.findall(r"`([^`]+)`", MAP)


def resolve(name):
    """Files of the tree that a path of the map names (relative to the top
    or to src/; `<x>` and `*` match any run of characters)."""
    pattern = re.sub(r"<[^>]*>", "*", name)
    found = []
    for base in (ROOT, ROOT / "src"):
        if "*" in pattern:
            found += [p for p in base.glob(pattern) if p.is_file()]
        elif (base / pattern).exists():
            found.append(base / pattern)
    return found


def test_every_path_named_exists():
    paths = [s for s in SPANS
             if re.fullmatch(r"[\w./<>*-]+", s) and not s.startswith("<")
             and (s.endswith("/") or s.rsplit(".", 1)[-1] in CODE)]
    assert len(paths) > 100, "the map should name the files it talks about"
    missing = [p for p in paths if not resolve(p)]
    assert missing == []


def sources():
    files = list((ROOT / "src").rglob("*.h")) + list((ROOT / "src").rglob("*.cc"))
    files += list((ROOT / "python").glob("*.cc")) + list((ROOT / "python").glob("*.h"))
    files.append(ROOT / "CMakeLists.txt")  # the layer targets, tolvane_<folder>
    return [f.read_text() for f in files]


def test_every_code_name_exists():
    # `CoreDB::put`, `wal_replay_grouped`, `check()`: every part of a
    # qualified name must occur as a word of one and the same source file.
    names = {s.removesuffix("()") for s in SPANS
             if re.fullmatch(r"[A-Za-z_]\w*(::[A-Za-z_]\w*)*(\(\))?", s)}
    assert len(names) > 80
    texts = sources()
    missing = []
    for name in sorted(names):
        parts = name.split("::")
        words = [re.compile(r"\b" + re.escape(p) + r"\b") for p in parts]
        if not any(all(w.search(t) for w in words) for t in texts):
            missing.append(name)
    assert missing == []


def test_layers_in_build_order():
    built = re.findall(r"^tolvane_layer\((\w+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert set(built) == {d.name for d in (ROOT / "src").iterdir() if d.is_dir()}
    headed = re.findall(r"^\*\*([^*]+)\*\*:", MAP.split("## Layers", 1)[1].split("\n## ", 1)[0], re.M)
    assert headed == built + ["python/"]


def test_readme_links_the_map():
    assert "(ARCHITECTURE.md)" in (ROOT / "README.md").read_text()
