"""Every example a user reads runs: the Python code blocks of README.md and
docs/sql.md, and the examples of the module's docstrings (the text `help`
shows). A statement whose line ends in a comment that is a Python literal
(`db.node_count()  # 2`) or is followed by a line holding only such a
comment must give that value (a comment `Hit(...)` or `[Hit(...)]` is
compared with the value's repr); one whose comment is `# OSError: 'text'`
must raise OSError with that text in its message.

A Markdown block preceded by `<!-- not run: why -->` is not run; docstring
examples that are not run are listed in DOCSTRINGS_NOT_RUN with the reason.
README.md's blocks and docstring examples each run in a fresh namespace
holding a small sample database `db`; docs/sql.md's blocks run in order in
one namespace, each building on the ones before."""
import ast
import io
import json
import os
import pathlib
import re
import subprocess
import sys
import tokenize

import pytest

import tolvane

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Docstring examples that cannot run here, with the reason.
DOCSTRINGS_NOT_RUN = {
    "DB.open_s3": "needs a published image and credentials for a real bucket",
}

NOT_RUN = re.compile(r"<!--\s*not run:[^>]*-->\s*$")
FENCE = re.compile(r"^```(\w*)\s*$")


def markdown_blocks(path):
    """(line number, language, code, runs) of each fenced block."""
    lines = path.read_text().splitlines()
    blocks, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, lang = i, m.group(1)
        j = i + 1
        while not lines[j].startswith("```"):
            j += 1
        prev = next((lines[k] for k in range(start - 1, -1, -1) if lines[k].strip()), "")
        blocks.append((start + 1, lang, "\n".join(lines[start + 1:j]) + "\n",
                       not NOT_RUN.search(prev)))
        i = j + 1
    return blocks


def literal_blocks(doc):
    """The indented blocks that follow a paragraph ending in '::'."""
    lines = doc.splitlines()
    blocks = []
    for i, line in enumerate(lines):
        if not line.rstrip().endswith("::"):
            continue
        body, j = [], i + 1
        while j < len(lines) and (not lines[j].strip() or lines[j].startswith("    ")):
            body.append(lines[j][4:])
            j += 1
        text = "\n".join(body).strip("\n")
        if text:
            blocks.append(text + "\n")
    return blocks


def documented_members():
    """(name, docstring) of the module, its classes and their members."""
    out = [("tolvane", tolvane.__doc__)]
    for cls_name in ("DB", "Hit", "EdgeHit", "StorageError"):
        cls = getattr(tolvane, cls_name)
        out.append((cls_name, cls.__doc__))
        for name, member in vars(cls).items():
            doc = getattr(member, "__doc__", None)
            if doc and not name.startswith("__") or name == "__init__":
                out.append((f"{cls_name}.{name}", doc or ""))
    return out


def line_comments(code):
    """Line number -> (comment text, whether the comment is alone on its line)."""
    out = {}
    lines = code.splitlines()
    for tok in tokenize.generate_tokens(io.StringIO(code).readline):
        if tok.type == tokenize.COMMENT:
            alone = not lines[tok.start[0] - 1][:tok.start[1]].strip()
            out[tok.start[0]] = (tok.string[1:].strip(), alone)
    return out


def expectation(comments, stmt):
    """What the comment ending the statement's last line, or else one alone
    on the next line, says the statement gives: ('value', v), ('repr', text),
    ('raises', text) or None."""
    comment = comments.get(stmt.end_lineno)
    if comment is None or comment[1]:
        comment = comments.get(stmt.end_lineno + 1)
        if comment is None or not comment[1]:
            return None
    text = comment[0]
    if text.startswith("OSError:"):
        return ("raises", ast.literal_eval(text[len("OSError:"):].strip()))
    if text.startswith(("Hit(", "[Hit(")):
        return ("repr", text)
    try:
        return ("value", ast.literal_eval(text))
    except (ValueError, SyntaxError):
        return None


def run_python(code, ns, where, first_line=1):
    """Runs the code statement by statement, checking each expectation;
    first_line is the code's first line in the file named by where. Returns
    the number of statements checked."""
    return run_statements(ast.parse(code).body, code, line_comments(code), ns, where,
                          first_line)


def run_statements(stmts, code, comments, ns, where, first_line):
    checked = 0
    for stmt in stmts:
        at = f"{where}:{first_line + stmt.lineno - 1}"
        if isinstance(stmt, ast.With) and len(stmt.items) == 1:
            # The body's statements are checked one by one too.
            item = stmt.items[0]
            manager = eval(compile(ast.Expression(item.context_expr), at, "eval"), ns)
            entered = manager.__enter__()
            if item.optional_vars is not None:
                ns[item.optional_vars.id] = entered
            try:
                checked += run_statements(stmt.body, code, comments, ns, where, first_line)
            finally:
                manager.__exit__(None, None, None)
            continue
        expect = expectation(comments, stmt)
        if expect is None or not isinstance(stmt, ast.Expr):
            exec(compile(ast.Module([stmt], []), at, "exec"), ns)
            continue
        expr = compile(ast.Expression(stmt.value), at, "eval")
        source = ast.get_source_segment(code, stmt)
        if expect[0] == "raises":
            with pytest.raises(OSError) as err:
                eval(expr, ns)
            assert expect[1] in str(err.value), f"{at}: {source}"
        else:
            got = eval(expr, ns)
            if expect[0] == "repr":
                got = repr(got)
            assert got == expect[1], f"{at}: {source}"
        checked += 1
    return checked


def run_sql(code, ns):
    """A block of bare statements: each line is one, run on the sample db."""
    db = ns["db"]
    for line in code.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.upper().startswith(("SELECT", "SHOW")):
            runner = db.show if line.upper().startswith("SHOW") else db.query
            assert isinstance(runner(line), list), line
        else:
            db.execute(line)


def sample_db():
    """The data the README's and docstrings' examples name: users with
    names, ages, cities, a JSON member and a bio under a BM25 index, knows
    edges with a weight, and docs with 3-d vectors under an HNSW index."""
    db = tolvane.DB()
    db.execute("CREATE TABLE users (name TEXT, age INTEGER, city TEXT, bio TEXT, meta JSON)")
    for key, name, age, city, bio in [
        ("u1", "Ada", 36, "Oslo", "graph theory and engines"),
        ("u2", "Bob", 41, "Oslo", "graph databases"),
        ("u3", "Cy", 17, "Bergen", "boats"),
    ]:
        db.execute("INSERT INTO users (_key, name, age, city, bio, meta) "
                   "VALUES ($1, $2, $3, $4, $5, $6)",
                   [key, name, age, city, bio, json.dumps({"lang": "en"})])
    db.execute("CREATE INDEX ON users USING bm25 (bio)")
    db.execute("INSERT ('users/u1')-[:knows {weight: 0.5}]->('users/u2')")
    db.execute("INSERT ('users/u2')-[:knows {weight: 0.25}]->('users/u3')")
    db.execute("CREATE TABLE docs (body TEXT)")
    db.execute("INSERT INTO docs (_key, body, emb) VALUES ('d1', 'one', $1), ('d2', 'two', $2)",
               [[0.1, 0.2, 0.3], [0.3, 0.2, 0.1]])
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    return db


def run_fresh(code, where, monkeypatch, tmp_path, first_line=1):
    monkeypatch.chdir(tmp_path)
    db = sample_db()
    ns = {"db": db, "tolvane": tolvane, "json": json}
    try:
        if code.lstrip().upper().startswith(("SELECT", "SHOW")):
            run_sql(code, ns)
        else:
            run_python(code, ns, where, first_line)
    finally:
        for value in list(ns.values()):
            if isinstance(value, tolvane.DB):
                value.close()
        db.close()


README_BLOCKS = [b for b in markdown_blocks(ROOT / "README.md") if b[1] == "python"]


@pytest.mark.parametrize("line,lang,code,runs", README_BLOCKS,
                         ids=[f"README.md:{b[0]}" for b in README_BLOCKS])
def test_readme_examples_run(line, lang, code, runs, monkeypatch, tmp_path):
    if not runs:
        pytest.skip("marked not run")
    run_fresh(code, "README.md", monkeypatch, tmp_path, line + 1)


DOC_EXAMPLES = [(name, i, code) for name, doc in documented_members()
                for i, code in enumerate(literal_blocks(doc))]


@pytest.mark.parametrize("name,i,code", DOC_EXAMPLES,
                         ids=[f"{n}#{i}" for n, i, _ in DOC_EXAMPLES])
def test_docstring_examples_run(name, i, code, monkeypatch, tmp_path):
    if name in DOCSTRINGS_NOT_RUN:
        pytest.skip(DOCSTRINGS_NOT_RUN[name])
    run_fresh(code, f"{name} example {i}", monkeypatch, tmp_path)


def test_every_documented_example_is_found():
    """The extraction sees the examples it is meant to: a docstring that
    shows `db.` code has a block, and each named skip still exists."""
    names = {name for name, _ in documented_members()}
    assert set(DOCSTRINGS_NOT_RUN) <= names
    with_blocks = {name for name, _, _ in DOC_EXAMPLES}
    for name, doc in documented_members():
        if "    db." in doc:
            assert name in with_blocks, name
    assert {"DB", "DB.execute", "DB.query", "DB.explain", "DB.show"} <= with_blocks


SQL_MD = ROOT / "docs" / "sql.md"


def test_sql_reference_runs(tmp_path, monkeypatch):
    """docs/sql.md in order, in one namespace. Every block that runs is
    Python, and most statements state their answer (the count keeps the
    extraction honest)."""
    monkeypatch.chdir(tmp_path)
    ns = {}
    checked = 0
    try:
        for line, lang, code, runs in markdown_blocks(SQL_MD):
            if not runs:
                continue
            assert lang == "python", f"docs/sql.md:{line} runs but is not python"
            checked += run_python(code, ns, "docs/sql.md", line + 1)
    finally:
        for value in list(ns.values()):
            if isinstance(value, tolvane.DB):
                value.close()
    assert checked >= 100


def test_quickstart_demo_runs(tmp_path):
    """examples/quickstart.py, the demo the install script ends with, runs
    to its end without an error: the refused INSERT is caught as it says,
    and the document written before the close is read after the reopen."""
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert lines[-1] == "reopened: kept across opens"
    assert any(line.startswith("refused: ") and "expected Text" in line for line in lines)
    assert "closed: DB(closed)" in lines


def test_readme_publish_recipe_gives_an_image_open_s3_reads(s3_server, s3_bucket, tmp_path,
                                                            monkeypatch):
    """The README's `publish` function, run as written against the test
    server (boto3.client handed the server's client), uploads an image
    that open_s3 accepts and answers from as the directory does; the
    directory still holds the files the recipe must leave out."""
    import boto3
    s3, bucket = s3_bucket
    block = next(code for _, lang, code, _ in README_BLOCKS if "def publish(" in code)
    directory = tmp_path / "image"
    db = tolvane.DB(str(directory))
    db.execute("CREATE TABLE users (name TEXT, age INTEGER, bio TEXT)")
    db.execute("CREATE INDEX ON users USING search (name, bio)")
    db.execute("INSERT INTO users (_key, name, age, bio, emb) VALUES "
               "('a', 'Ada', 36, 'engines and notes', $1), ('b', 'Bob', 41, 'boats', $2)",
               [[0.1, 0.9], [0.8, 0.2]])
    db.link_meta("users/a", "users/b", "knows", '{"since": 1840}')
    db.compact()
    db.execute("UPDATE users SET age = 37 WHERE _key = 'a'")   # in the log only: not published
    db.close()
    db = tolvane.DB(str(directory))
    db.compact()
    db.close()
    (directory / "leftover.tmp").write_bytes(b"not part of the image")
    assert {"db.lock", "wal.log"} <= set(os.listdir(directory))

    monkeypatch.setattr(boto3, "client", lambda *args, **kw: s3)
    ns = {}
    exec(compile(block, "README.md publish", "exec"), ns)
    ns["publish"](str(directory), bucket, "shop")
    listed = json.loads(s3.get_object(Bucket=bucket, Key="shop/manifest.json")["Body"].read())
    names = {seg["name"] for seg in listed["segments"]}
    assert not names & {"db.lock", "wal.log", "wal.old", "leftover.tmp"}

    queries = [("SELECT _key, name, age FROM users ORDER BY _key", None),
               ("SELECT _key FROM users WHERE SEARCH($1)", ["engnes"]),
               ("SELECT _key FROM users WHERE VECTOR_NEAR(emb, $1, 1)", [[1.0, 0.0]]),
               ("SELECT b._key, r.since FROM MATCH (a:users)-[r:knows]->(b:users)", None)]
    local = tolvane.DB(str(directory))
    try:
        want = [[(h.slug, h.payload) for h in local.query(q, p)] for q, p in queries]
    finally:
        local.close()
    assert want[0][0] == ("users/a", '{"_key":"a","age":37,"name":"Ada"}')
    remote = tolvane.DB.open_s3(f"s3://{bucket}/shop", s3_server.access_key_id,
                                s3_server.secret_access_key, "us-east-1", 0,
                                endpoint=s3_server.endpoint, allow_http=True)
    try:
        assert [[(h.slug, h.payload) for h in remote.query(q, p)] for q, p in queries] == want
    finally:
        remote.close()
