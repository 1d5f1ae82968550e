"""The in-memory database from Python: nodes, reserved members, edges, counts,
closed-database rules and argument errors."""
import json
import pathlib
import time

import pytest
import tolvane


@pytest.fixture
def db():
    d = tolvane.DB()
    yield d
    d.close()


def stored(db, slug):
    text = db.get(slug)
    assert text is not None
    return json.loads(text)


def test_module_classes():
    assert [n for n in ("DB", "Hit", "EdgeHit") if hasattr(tolvane, n)] == ["DB", "Hit", "EdgeHit"]
    assert issubclass(tolvane.StorageError, Exception)
    with pytest.raises(TypeError):
        tolvane.Hit()
    with pytest.raises(TypeError):
        tolvane.EdgeHit()
    assert tolvane.DB.__doc__.startswith("An embedded graph + document database.")
    assert tolvane.Hit.__doc__.startswith("A single result row from a query.")
    assert tolvane.EdgeHit.__doc__.startswith(
        "A resolved edge from a graph query or edge inspection call.")
    assert "Flush WAL snapshot and truncate the log." in tolvane.DB.compact.__doc__


def test_put_get_contains_remove_counts(db):
    assert (db.node_count(), db.edge_count()) == (0, 0)
    assert db.get("users/ada") is None
    assert db.contains("users/ada") is False
    db.put("users/ada", '{"_collection":"users","name":"Ada"}')
    db.put(key="users/bob", json='{"_collection":"users","name":"Bob"}')
    assert db.contains("users/ada") is True
    assert stored(db, "users/ada")["name"] == "Ada"
    assert db.node_count() == 2
    db.put("users/ada", '{"_collection":"users","name":"Ada L."}')
    assert db.node_count() == 2
    assert stored(db, "users/ada")["name"] == "Ada L."
    assert db.remove("users/ada") is None
    assert db.contains("users/ada") is False
    assert db.get("users/ada") is None
    db.remove("never/there")
    assert db.node_count() == 1


def test_reserved_members_are_spliced_into_the_text(db):
    before = int(time.time() * 1000)
    db.put("users/u7", '{"a":1}')
    after = int(time.time() * 1000)
    text = db.get("users/u7")
    assert text.startswith('{"a":1,"_updated_unix":')
    doc = json.loads(text)
    assert before <= doc["_updated_unix"] <= after
    assert doc["_created_unix"] == doc["_updated_unix"]
    assert text.endswith(',"_id":"users/u7","_key":"u7"}')
    assert list(doc) == ["a", "_updated_unix", "_created_unix", "_id", "_key"]

    # Caller's text is kept byte for byte, white space included.
    db.put("x", ' {  "b" :\t[1, 2] } ')
    assert db.get("x").startswith(' {  "b" :\t[1, 2] ,"_updated_unix":')
    assert stored(db, "x")["_key"] == "x"
    db.put("a/b/c", "{}")
    assert stored(db, "a/b/c")["_key"] == "b/c"


@pytest.mark.parametrize("text,check", [
    # A nested _key stays; a top-level _key is added.
    ('{"ref":{"_key":"x"}}',
     lambda d, t: d["ref"] == {"_key": "x"} and d["_key"] == "k"),
    # Text inside a string value is never touched.
    ('{"s":"\\"_id\\": 1","t":"\\"_updated_unix\\":0"}',
     lambda d, t: d["s"] == '"_id": 1' and d["t"] == '"_updated_unix":0' and d["_id"] == "c/k"),
    # White space before the colon: replaced, not duplicated.
    ('{"_updated_unix" : 5}',
     lambda d, t: t.count("_updated_unix") == 1 and d["_updated_unix"] > 5),
    # The caller's own reserved members stay, whatever their type.
    ('{"_id":7,"_key":null,"_created_unix":"then"}',
     lambda d, t: d["_id"] == 7 and d["_key"] is None and d["_created_unix"] == "then"),
])
def test_splice_edits_top_level_members_only(db, text, check):
    db.put("c/k", text)
    stored_text = db.get("c/k")
    assert check(json.loads(stored_text), stored_text), stored_text


def test_reput_keeps_created_time(db):
    db.put("c/a", '{"v":1}')
    first = stored(db, "c/a")
    time.sleep(0.003)
    db.put("c/a", '{"v":2}')
    second = stored(db, "c/a")
    assert second["_created_unix"] == first["_created_unix"]
    assert second["_updated_unix"] > first["_updated_unix"]


@pytest.mark.parametrize("bad", ["[1,2]", '"text"', "3", "null", "true"])
def test_non_object_payload_is_refused_with_its_text(db, bad):
    db.put("c/a", '{"keep":1}')
    before = db.get("c/a")
    with pytest.raises(IOError) as e:
        db.put("c/a", bad)
    assert e.value.args == ("payload must be a JSON object",)
    assert str(e.value) == "payload must be a JSON object"
    assert db.get("c/a") == before
    assert db.node_count() == 1


def test_malformed_json_raises_ioerror_with_the_parser_text(db):
    with pytest.raises(IOError) as e:
        db.put("c/a", '{"a":')
    assert len(e.value.args) == 1
    assert "at line 1 column" in e.value.args[0]
    with pytest.raises(IOError):
        db.link_meta("a", "b", "t", "{oops")
    assert db.node_count() == 0 and db.edge_count() == 0


def test_link_unlink_link_meta_and_edge_count(db):
    db.put("p/1", '{"_collection":"p"}')
    db.link("p/1", "p/2", "knows")
    db.link("p/1", "p/2", "knows")          # a second, identical edge
    db.link("p/1", "nobody/here", "likes")  # the target need not exist
    assert db.edge_count() == 3
    db.unlink("p/1", "p/2", "knows")        # removes both
    assert db.edge_count() == 1
    db.unlink("p/1", "p/2", "knows")
    assert db.edge_count() == 1
    for meta in ('{"since":2019,"close":true,"note":"met at work"}', '{"w":1}', "{}",
                 '"plain"', "[1,2]", "null"):
        db.link_meta("p/1", "p/3", "rel", meta)
    assert db.edge_count() == 7
    db.link_meta(**{"from": "p/3", "to": "p/1", "edge_type": "rel", "meta_json": "{}"})
    assert db.edge_count() == 8
    db.remove("p/1")                        # its edges go with it
    assert db.edge_count() == 0


def test_remove_takes_edges_in_both_directions(db):
    for s in ("a", "b", "c"):
        db.put(s, "{}")
    db.link("a", "b", "t")
    db.link("b", "c", "t")
    db.link("c", "b", "t")
    db.link("b", "b", "loop")
    db.remove("b")
    assert db.edge_count() == 0
    db.link("a", "c", "t")
    assert db.edge_count() == 1


def test_db_repr_and_closed_rules():
    db = tolvane.DB()
    assert repr(db) == "DB(open)"
    db.put("a", "{}")
    assert db.close() is None
    assert repr(db) == "DB(closed)"
    for call in (lambda: db.get("a"), lambda: db.put("a", "{}"), lambda: db.contains("a"),
                 lambda: db.node_count(), lambda: db.edge_count(),
                 lambda: db.link_meta("a", "b", "t", "{}")):
        with pytest.raises(IOError) as e:
            call()
        assert e.value.args == ("DB is closed",)
    assert db.link("a", "b", "t") is None
    assert db.unlink("a", "b", "t") is None
    assert db.remove("a") is None
    assert db.close() is None
    assert db.__exit__(None, None, None) is False
    # Argument conversion comes first, also on a closed database.
    with pytest.raises(TypeError, match=r"^argument 'key': "):
        db.get(5)
    with pytest.raises(TypeError, match=r"^argument 'to': "):
        db.link("a", None, "t")


def test_with_block_closes_and_propagates():
    with tolvane.DB() as db:
        assert repr(db) == "DB(open)"
        db.put("a", "{}")
    assert repr(db) == "DB(closed)"
    with pytest.raises(ValueError):
        with tolvane.DB(None) as db2:
            raise ValueError("boom")
    assert repr(db2) == "DB(closed)"


def test_constructor_arguments():
    assert repr(tolvane.DB(None)) == "DB(open)"
    assert repr(tolvane.DB(path=None)) == "DB(open)"
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        tolvane.DB(pathlib.Path("/tmp/x"))
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        tolvane.DB(3)


@pytest.mark.parametrize("method,args,bad", [
    ("put", (5, "{}"), "key"),
    ("put", ("k", {"a": 1}), "json"),
    ("put", ("k", b"{}"), "json"),
    ("get", (None,), "key"),
    ("contains", (1.5,), "key"),
    ("remove", (["k"],), "key"),
    ("link", (1, "b", "t"), "from"),
    ("link", ("a", "b", 3), "edge_type"),
    ("unlink", ("a", 2, "t"), "to"),
    ("link_meta", ("a", "b", "t", {"w": 1}), "meta_json"),
])
def test_badly_typed_arguments_name_the_argument(db, method, args, bad):
    with pytest.raises(TypeError) as e:
        getattr(db, method)(*args)
    msg = str(e.value)
    assert msg.startswith(f"argument '{bad}': "), msg


def test_type_error_reason_names_the_type(db):
    with pytest.raises(TypeError) as e:
        db.get(5)
    assert str(e.value) == "argument 'key': 'int' object cannot be converted to 'str'"


def test_unicode_slugs_and_payloads(db):
    db.put("u/é", '{"name":"Zoë 😀"}')
    assert stored(db, "u/é")["name"] == "Zoë 😀"
    assert stored(db, "u/é")["_key"] == "é"


def test_many_reputs_into_one_collection(db):
    # Re-putting moves a node to the end of its collection without scanning the
    # member list; 100,000 re-puts finish quickly (no timing asserted).
    for i in range(1000):
        db.put(f"c/{i}", '{"_collection":"c","g":1}')
    for _ in range(100):
        for i in range(1000):
            db.put(f"c/{i}", '{"_collection":"c","g":1}')
    assert db.node_count() == 1000


def test_overlong_names_are_refused_before_anything_is_stored():
    db = tolvane.DB()
    long_name = "c" * 65536
    with pytest.raises(IOError, match="65535"):
        db.put("x/1", '{"_collection": "%s"}' % long_name)
    assert not db.contains("x/1")
    db.put("a/1", "{}")
    db.put("a/2", "{}")
    with pytest.raises(IOError, match="65535"):
        db.link("a/1", "a/2", "t" * 65536)
    assert db.edge_count() == 0
    db.put("x/2", '{"_collection": "%s"}' % ("c" * 65535))
    assert db.contains("x/2")
