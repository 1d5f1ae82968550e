"""The text `put` stores: the caller's bytes with the reserved members the
document lacks added before its closing brace, whatever escapes, repeated
keys, white space or nested values the text holds; the document joins the
collection its last `_collection` member names."""
import json

import pytest
import tolvane

CASES = [
    # (text, the collection it joins)
    ('{}', None),
    (' {\n "n" : 1 } \n', None),
    ('{"_collection":"items","n":1,"o":{"x":{"y":[1,2]}},"t":["a"]}', "items"),
    ('{"_collection":"a","_collection":7}', None),
    ('{"_collection":7,"_collection":"b"}', "b"),
    ('{"\\u005fcollection":"esc","n":1}', "esc"),
    ('{"_collection":"it\\u0065ms2"}', "items2"),
    ('{"_collection":"p","loc":{"type":"Point","coordinates":[10.5,59.9]}}', "p"),
]
RESERVED = ("_updated_unix", "_created_unix", "_id", "_key")


@pytest.mark.parametrize("text,collection", CASES)
def test_stored_text_is_the_callers_with_the_members_added(text, collection):
    db = tolvane.DB()
    db.put("c/k1", text)
    got = db.get("c/k1")
    value = json.loads(got)
    close = text.rstrip().rfind("}")
    added = ",".join('"%s":%s' % (name, json.dumps(value[name], separators=(",", ":")))
                     for name in RESERVED)
    sep = "" if json.loads(text) == {} else ","
    assert got == text[:close] + sep + added + text[close:]
    assert value["_id"] == "c/k1" and value["_key"] == "k1"
    assert value["_created_unix"] == value["_updated_unix"]
    if collection is not None:
        assert [h.slug for h in db.query("SELECT _key FROM %s" % collection)] == ["c/k1"]
    db.close()


@pytest.mark.parametrize("text", [
    '{"\\u005fkey":"own","n":1}',
    '{"_i\\u0064":"x/y","_key":"kk","_created_unix":5}',
    '{"_updated_unix":1,"n":[{"_key":"nested"}]}',
])
def test_members_the_document_holds_are_kept(text):
    db = tolvane.DB()
    db.put("c/k1", text)
    value = json.loads(db.get("c/k1"))
    want = json.loads(text)
    assert value["_updated_unix"] > 10**12
    want["_updated_unix"] = value["_updated_unix"]
    want.setdefault("_created_unix", value["_updated_unix"])
    want.setdefault("_id", "c/k1")
    want.setdefault("_key", "k1")
    assert value == want
    db.close()


@pytest.mark.parametrize("bad,message", [
    ('{"a":}', "expected value at line 1 column 6"),
    ('{"a":1,}', "trailing comma at line 1 column 8"),
    ('{"a":"\\x"}', "invalid escape at line 1 column 8"),
    ('{"a":1} x', "trailing characters at line 1 column 9"),
    ('{"a":1e999}', "number out of range at line 1 column 6"),
    ('{"a":[1,{"b":tru}]}', "expected ident at line 1 column 17"),
    ('[{"_collection":"x"}]', "payload must be a JSON object"),
])
def test_refused_texts_keep_their_messages(bad, message):
    db = tolvane.DB()
    db.put("c/k1", '{"keep":1}')
    before = db.get("c/k1")
    with pytest.raises(IOError) as e:
        db.put("c/k1", bad)
    assert e.value.args == (message,)
    assert db.get("c/k1") == before and db.node_count() == 1
    db.close()
