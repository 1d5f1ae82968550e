"""ARCHITECTURE.md names files, functions and layers of this tree: every name
it gives must still exist, and its layers must follow the build's order, so
that a rename or a move that forgets the map fails here."""
import pathlib
import re

import pytest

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


# ---- resolving the code names of the map to their definitions

CODE_NAME = re.compile(r"[A-Za-z_]\w*(::[A-Za-z_]\w*)*(\(\))?")


def is_path(span):
    return (re.fullmatch(r"[\w./<>*-]+", span) and not span.startswith("<")
            and (span.endswith("/") or span.rsplit(".", 1)[-1] in CODE))


def units(text):
    """The paragraphs, list items and table rows of the map: the span in which
    a name's file is given."""
    out, cur = [], []
    for line in text.splitlines():
        if not line.strip() or re.match(r"\s*(- |\d+\. |\|)", line) or line.startswith("#"):
            if cur:
                out.append("\n".join(cur))
            cur = []
        if line.strip():
            cur.append(line)
    if cur:
        out.append("\n".join(cur))
    return out


_TEXTS = {}


def code_text(path):
    """A file's text, C++ comments blanked so that a name in a comment is no
    definition."""
    if path not in _TEXTS:
        t = path.read_text()
        if path.suffix in (".h", ".cc"):
            t = re.sub(r"/\*.*?\*/", " ", t, flags=re.S)
            t = re.sub(r"//[^\n]*", " ", t)
        _TEXTS[path] = t
    return _TEXTS[path]


def closing_paren(t, i):
    depth = 0
    for j in range(i, len(t)):
        if t[j] == "(":
            depth += 1
        elif t[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return -1


def defines_function(t, qual, name):
    """Whether t holds the body of function `name` (`qual::name(...) ... {`
    when qualified), as opposed to a call or a declaration."""
    head = (re.escape(qual) + r"\s*::\s*" if qual else r"(?<![\w.>:])") + re.escape(name) + r"\s*\("
    for m in re.finditer(head, t):
        if re.search(r"(return|=|\.|->|,|\()\s*$", t[max(0, m.start() - 30):m.start()]):
            continue
        j = closing_paren(t, m.end() - 1)
        if j >= 0 and re.match(r"\s*(const\b\s*)?(noexcept\b\s*)?(override\b\s*)?(->\s*[^{;]+?)?"
                               r"(:\s*[^;]*?)?\{", t[j + 1:j + 400], re.S):
            return True
    return False


def class_body(t, cls):
    m = re.search(r"\b(class|struct)\s+" + re.escape(cls) + r"\b[^;{]*\{", t)
    if not m:
        return None
    depth = 0
    for j in range(m.end() - 1, len(t)):
        if t[j] == "{":
            depth += 1
        elif t[j] == "}":
            depth -= 1
            if depth == 0:
                return t[m.end() - 1:j]
    return None


def type_pattern(name):
    return re.compile(r"\b(class|struct|enum class|enum|union)\s+" + re.escape(name)
                      + r"\b[^;]*?[{:]|\busing\s+" + re.escape(name) + r"\s*=")


def defines(t, name, namespaces):
    """Whether the text defines `name`: a type, a function with its body, a
    member function (out of line, or with its body or declaration in the
    class), or a constant, variable or enumerator."""
    *quals, last = name.split("::")
    if type_pattern(last).search(t):
        return True
    if quals:
        q = quals[-1]
        if q in namespaces:
            return defines_function(t, None, last) or bool(
                re.search(r"\b(class|struct)\s+" + re.escape(last) + r"\b", t))
        if defines_function(t, q, last):
            return True
        body = class_body(t, q)
        return body is not None and (
            defines_function(body, None, last)
            or re.search(r"\b" + re.escape(last) + r"\s*(\(|=|;|\{|\[|,)", body) is not None)
    return (defines_function(t, None, last)
            or re.search(r"[\w>&*\]]\s+" + re.escape(last) + r"\s*(=|;|\{|\[|\()", t) is not None
            or re.search(r"(\{|,)\s*" + re.escape(last) + r"\s*(,|=|\})", t) is not None)


def tree_files():
    files = [p for d in ("src", "tests/cpp") for p in (ROOT / d).rglob("*") if p.suffix in (".h", ".cc")]
    return files + list((ROOT / "python").glob("*.h")) + list((ROOT / "python").glob("*.cc"))


def namespaces(files):
    return {m for p in files for m in re.findall(
        r"\bnamespace\s+(?:tolvane::inline\s+|tolvane::)?(\w+)", code_text(p))}


def unit_files(unit):
    """The files a unit of the map names (a header with its source, a folder
    with the files in it)."""
    out = set()
    for span in re.findall(r"`([^`]+)`", unit):
        if not is_path(span):
            continue
        for p in resolve(span):
            if p.is_dir():
                out |= {q for q in p.iterdir() if q.suffix in (".h", ".cc", ".py")}
                continue
            out.add(p)
            if p.suffix in (".h", ".cc"):
                out |= {q for q in (p.with_suffix(".h"), p.with_suffix(".cc")) if q.exists()}
    return out


_TREE = {}


def tree():
    """The tree's source files, namespaces and defined type names, read once."""
    if not _TREE:
        files = tree_files()
        _TREE["spaces"] = namespaces(files)
        _TREE["types"] = {m[1] for p in files for m in re.findall(
            r"\b(class|struct|enum class|enum|union)\s+(\w+)\b[^;]*?[{:]", code_text(p))}
        _TREE["types"] |= {m for p in files for m in re.findall(r"\busing\s+(\w+)\s*=", code_text(p))}
    return _TREE


def unresolved(text):
    """(name, unit) of every `Class::method` and `function` of the map that is
    not defined in a file its paragraph names. A type may be named anywhere:
    it is found in the whole tree; `tolvane_<layer>` names a layer target."""
    spaces, types = tree()["spaces"], tree()["types"]
    cmake = (ROOT / "CMakeLists.txt").read_text()

    def is_type(name):
        if name.startswith("tolvane"):
            return name == "tolvane" or re.search(
                r"\btolvane_layer\(" + re.escape(name.removeprefix("tolvane_")) + r"\b", cmake) is not None
        return name in types

    missing = []
    for unit in units(text):
        named = unit_files(unit)
        for span in re.findall(r"`([^`]+)`", unit):
            if is_path(span) or not CODE_NAME.fullmatch(span):
                continue
            name = span.removesuffix("()")
            if is_type(name):
                continue
            if not any(defines(code_text(p), name, spaces) for p in named):
                missing.append((name, unit.splitlines()[0][:60]))
    return missing


def test_every_code_name_is_defined_where_the_map_says():
    # `CoreDB::put` (`core/core_db_upsert.cc`): each function the map names
    # has its definition in a file named by the same paragraph, list item or
    # table row; a class, struct or enum is found wherever it is.
    names = {s for s in SPANS if CODE_NAME.fullmatch(s) and not is_path(s)}
    assert len(names) > 80
    assert unresolved(MAP) == []


@pytest.mark.parametrize("text, name", [
    # a method that does not exist, beside the file of its class
    ("| lock | `core/core_db.h` (`CoreDB::open`) |", "CoreDB::open"),
    # a function that exists, but not in the file named for it
    ("1. `CoreDB::put` (`core/core_db_wal.cc`) parses the text.", "CoreDB::put"),
    # a free function named beside the file that only calls it
    ("2. `files/compaction.cc` calls `wal_replay_grouped`.", "wal_replay_grouped"),
    # a name with no file at all
    ("3. The rows go to `query::Set::collect`.", "query::Set::collect"),
])
def test_a_name_not_defined_where_the_map_says_is_found(text, name):
    assert [n for n, _ in unresolved(text)] == [name]


def test_layers_in_build_order():
    built = re.findall(r"^tolvane_layer\((\w+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert set(built) == {d.name for d in (ROOT / "src").iterdir() if d.is_dir()}
    headed = re.findall(r"^\*\*([^*]+)\*\*:", MAP.split("## Layers", 1)[1].split("\n## ", 1)[0], re.M)
    assert headed == built + ["python/"]


def test_readme_links_the_map():
    assert "(ARCHITECTURE.md)" in (ROOT / "README.md").read_text()
