"""What other Python threads do while a remote database waits on the network:
they run. The store here is a small HTTP server on a thread of the test
process itself, serving a published image from a directory (it reads no
signature) and, where a test asks, holding an answer back: it dribbles a few
bytes a second and then waits until another thread of the test has run.
Were the interpreter lock held during the request, neither the server nor
that thread could run, and the request would fail once it stalled."""
import http.server
import json
import threading
import time

import pytest

import tolvane
from s3_server import REGION, image_files, make_manifest

BUCKET = "waits"
PREFIX = "img"
SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYWAITSKEY1"
# How long a held answer waits for the other thread before giving up (the
# test then fails: the other thread never ran).
GIVE_UP = 60


class HeldAnswer:
    """The next request for `name` is answered in part, a few bytes a
    second, then held until `release` is set."""

    DRIBBLE = 12  # bytes sent, 4 at a time, before the answer is held

    def __init__(self, name):
        self.name = name
        self.held = threading.Event()     # the answer has begun and waits
        self.release = threading.Event()  # the rest of the answer may go


class ImageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, directory):
        super().__init__(("127.0.0.1", 0), ImageHandler)
        self.files = {name: (directory / name).read_bytes() for name in image_files(directory)}
        manifest = make_manifest(directory, sorted(self.files), generation=7)
        self.files["manifest.json"] = json.dumps(manifest).encode()
        self.requests = []
        self.hold = None
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def stop(self):
        if self.hold:
            self.hold.release.set()
        self.shutdown()
        self.server_close()


class ImageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        head = "/%s/%s/" % (BUCKET, PREFIX)
        name = self.path[len(head):] if self.path.startswith(head) else None
        server.requests.append(name)
        if name not in server.files:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = server.files[name]
        ranged = self.headers.get("Range")
        if ranged:
            first, last = (int(x) for x in ranged.split("=", 1)[1].split("-"))
            body = data[first:last + 1]
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        else:
            body = data
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        hold = server.hold
        if hold and hold.name == name and not hold.held.is_set():
            # A few bytes a second, then wait for the other thread.
            for i in range(0, hold.DRIBBLE, 4):
                self.wfile.write(body[i:i + 4])
                self.wfile.flush()
                time.sleep(0.25)
            hold.held.set()
            hold.release.wait(GIVE_UP)
            body = body[hold.DRIBBLE:]
        self.wfile.write(body)
        self.wfile.flush()


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    """A compacted, closed directory of 200 documents over several blocks."""
    path = tmp_path_factory.mktemp("image")
    with tolvane.DB(str(path)) as db:
        for i in range(200):
            db.put("docs/d%d" % i, json.dumps({"_collection": "docs", "n": i, "text": "x" * 900}))
        db.compact()
    return path


@pytest.fixture
def server(image):
    s = ImageServer(image)
    yield s
    s.stop()


def open_remote(server):
    return tolvane.DB.open_s3("s3://%s/%s" % (BUCKET, PREFIX), "AKIDWAITS", SECRET, REGION, 0,
                              endpoint=server.endpoint, allow_http=True)


def run_beside(hold):
    """A thread that waits for the held request, runs, and lets it go on.
    Returns the thread and the list it records what it saw into."""
    seen = []

    def other():
        if hold.held.wait(GIVE_UP):
            seen.append("ran while held")
        hold.release.set()

    t = threading.Thread(target=other)
    t.start()
    return t, seen


def expected_rows(ns):
    return [{"n": n} for n in ns]


@pytest.mark.parametrize("held", ["manifest.json", "snapshot.json"])
def test_other_threads_run_while_open_s3_waits(server, held):
    server.hold = HeldAnswer(held)
    t, seen = run_beside(server.hold)
    db = open_remote(server)
    t.join()
    assert seen == ["ran while held"]
    assert db.node_count() == 200
    assert json.loads(db.get("docs/d5"))["n"] == 5
    db.close()


@pytest.mark.parametrize("call, want", [
    (lambda db: [json.loads(h.payload) for h in db.query("SELECT n FROM docs WHERE n >= 190 ORDER BY n")],
     expected_rows(range(190, 200))),
    (lambda db: json.loads(db.get("docs/d150"))["n"], 150),
    (lambda db: db.execute("UPDATE docs SET n = 1 WHERE n = -1"), 0),
    (lambda db: json.loads(db.explain("SELECT n FROM docs WHERE n = 3", analyze=True)[-1].payload)["rows"], 1),
])
def test_other_threads_run_while_a_remote_read_waits(server, call, want):
    db = open_remote(server)
    before = list(server.requests)
    server.hold = HeldAnswer("payloads.bin")
    t, seen = run_beside(server.hold)
    got = call(db)
    t.join()
    assert seen == ["ran while held"]
    assert got == want
    assert "payloads.bin" in server.requests[len(before):]
    db.close()


def test_a_call_waits_for_another_threads_remote_read(server):
    """While one thread's query waits on the network, another thread's calls
    on the same database wait for it: close() does not pull the database
    away under the query, and a second query answers after it."""
    db = open_remote(server)
    server.hold = HeldAnswer("payloads.bin")
    results = {}

    def query():
        results["rows"] = [json.loads(h.payload) for h in db.query("SELECT n FROM docs ORDER BY n")]

    def second_then_close():
        server.hold.held.wait(GIVE_UP)
        calling.set()
        try:
            results["second"] = [json.loads(h.payload) for h in db.query(
                "SELECT n FROM docs WHERE n < 3 ORDER BY n")]
            db.close()
            results["closed"] = True
        except BaseException as e:  # reported through `results`
            results["error"] = repr(e)

    calling = threading.Event()
    first = threading.Thread(target=query)
    other = threading.Thread(target=second_then_close)
    first.start()
    other.start()
    assert calling.wait(GIVE_UP)
    # The other thread now waits for the query (or is about to).
    server.hold.release.set()
    first.join()
    other.join()
    assert results == {"rows": expected_rows(range(200)), "second": expected_rows(range(3)),
                       "closed": True}
    with pytest.raises(OSError, match="DB is closed"):
        db.query("SELECT n FROM docs")
