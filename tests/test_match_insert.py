"""MATCH ... INSERT through DB.execute: it links exactly the nodes that its
label, source map and conditions select to one target, with or without edge
metadata, and returns their number; a statement that fails links nothing,
in memory and in a directory database (checked again after a reopen)."""
import json

import pytest

import tolvane

PEOPLE = {
    # key: (age, city)
    "ann": (34, "Oslo"),
    "bob": (17, "Oslo"),
    "cyd": (45, "Bergen"),
    "dan": (30, "Oslo"),
    "eve": (52, "Oslo"),
}


def populate(db):
    for key, (age, city) in PEOPLE.items():
        db.put("people/" + key,
               json.dumps({"_collection": "people", "age": age, "city": city, "name": key}))
    # Same fields in another collection: the label must keep them out.
    db.put("robots/r1", json.dumps({"_collection": "robots", "age": 99, "city": "Oslo"}))
    for key in ("adults", "oslo"):
        db.put("groups/" + key, json.dumps({"_collection": "groups", "name": key}))


def people(pred):
    return sorted("people/" + k for k, (age, city) in PEOPLE.items() if pred(age, city))


def show_edges(db, sql):
    return [json.loads(h.payload) for h in db.show(sql)]


def assert_links_exactly(db, sources, target, edge_type):
    """The edge store holds exactly one edge of edge_type from each source to
    target and nothing else: unlinking each removes one edge, leaving none."""
    assert db.edge_count() == len(sources)
    for s in sources:
        before = db.edge_count()
        db.unlink(s, target, edge_type)
        assert db.edge_count() == before - 1, s
    assert db.edge_count() == 0


# (statement, parameters, selected sources, target, edge type)
LINKS = [
    ("MATCH (p:people) WHERE p.age > 30 INSERT (p)-[:member]->(groups/adults)", None,
     people(lambda a, c: a > 30), "groups/adults", "member"),
    # A source map selects like equality conditions, ANDed with WHERE.
    ("MATCH (p:people {city: 'Oslo'}) WHERE p.age >= 18 AND p.age != 52 "
     "INSERT (p)-[:lives {since: 2020, role: 'resident'}]->(g:groups {_key: 'oslo'})", None,
     people(lambda a, c: c == "Oslo" and 18 <= a != 52), "groups/oslo", "lives"),
    ("MATCH (p:people) WHERE p.city = $2 AND p.age < $3 INSERT (p)-[member {w: $3}]($1)",
     ["groups/adults", "Oslo", 33], people(lambda a, c: c == "Oslo" and a < 33),
     "groups/adults", "member"),
    ("MATCH (p:people) INSERT (p)-[:knows]->(groups/adults)", None,
     people(lambda a, c: True), "groups/adults", "knows"),
    ("MATCH (p:people) WHERE p.age <= 10 INSERT (p)-[:member]->(groups/adults)", None,
     [], "groups/adults", "member"),
]


@pytest.mark.parametrize("sql,params,sources,target,edge_type", LINKS)
def test_links_exactly_the_selected_nodes(make_db, sql, params, sources, target, edge_type):
    db = make_db()
    populate(db)
    assert db.execute(sql, params) == len(sources)
    if make_db.directory:
        db = make_db()  # the edges (and their metadata) come back from the log
    assert db.edge_count() == len(sources)
    want = [{"count": len(sources), "from": "people", "to": "groups", "type": edge_type}]
    assert show_edges(db, "SHOW EDGES FROM people TO groups") == (want if sources else [])
    assert show_edges(db, "SHOW EDGES FROM robots") == []
    assert_links_exactly(db, sources, target, edge_type)


WHERE_OSLO = "MATCH (p:people) WHERE p.city = 'Oslo' "

# (statement, parameters, exact error text)
ERRORS = [
    ("MATCH (:people) INSERT (p)-[:member]->(groups/adults)", None,
     'expected named node like (p:people) in MATCH source, got `Some("people")`'),
    (WHERE_OSLO + "INSERT (p)[:member]->(groups/adults)", None, "expected -, got `LBracket`"),
    (WHERE_OSLO + "INSERT (p)-[:member]->(g)", None,
     "expected named target like (classroom/C) or (:label {_key: val}), "
     "got `variable 'g' without label or slug`"),
    (WHERE_OSLO + "INSERT (p)-[:member]->()", None,
     "expected named target like (classroom/C), got `unnamed node`"),
    (WHERE_OSLO + "AND p.x = 1 OR p.x = 2 INSERT (p)-[:member]->(groups/adults)", None,
     "expected INSERT, got `Kw(Or)`"),
    (WHERE_OSLO + "AND p.age INSERT (p)-[:member]->(groups/adults)", None,
     "expected comparison operator, got `Kw(Insert)`"),
    # A labelled target needs a string _key, never "label/".
    (WHERE_OSLO + "INSERT (p)-[:member]->(g:groups)", None,
     "expected named target like (classroom/C) or (:label {_key: val}), "
     "got `label 'groups' without a string _key`"),
    (WHERE_OSLO + "INSERT (p)-[:member]->(g:groups {_key: $1})", [7],
     "expected named target like (classroom/C) or (:label {_key: val}), "
     "got `label 'groups' without a string _key`"),
    # An order comparison with a value that is no number is refused, not dropped.
    (WHERE_OSLO + "AND p.age > '30' INSERT (p)-[:member]->(groups/adults)", None,
     'invalid value: field "age": comparison > needs a number, got "30"'),
    # The edge source and every condition are the MATCH variable.
    (WHERE_OSLO + "INSERT (q)-[:member]->(groups/adults)", None,
     "expected (p) after INSERT, the MATCH variable, got `(q)`"),
    ("MATCH (p:people) WHERE q.city = 'Oslo' INSERT (p)-[:member]->(groups/adults)", None,
     "expected condition on the MATCH variable 'p', got `q.city`"),
    (WHERE_OSLO + "INSERT (p)-[:member]->(groups/adults) LIMIT 1", None,
     "expected end of statement, got `Kw(Limit)`"),
    (WHERE_OSLO + "AND p.age > $2 INSERT (p)-[:member]->($1)", ["groups/adults"],
     "parameter $2 out of range (only 1 parameter(s) provided)"),
]


@pytest.mark.parametrize("sql,params,message", ERRORS)
def test_refusals_link_nothing(make_db, sql, params, message):
    db = make_db()
    populate(db)
    with pytest.raises(IOError) as e:
        db.execute(sql, params)
    assert str(e.value) == message
    if make_db.directory:
        db = make_db()
    assert db.edge_count() == 0
    assert show_edges(db, "SHOW EDGES") == []


def test_inside_a_transaction_the_edges_appear_at_commit():
    with tolvane.DB() as db:
        populate(db)
        db.execute("BEGIN")
        assert db.execute(
            "MATCH (p:people) WHERE p.age > 40 INSERT (p)-[:member]->(groups/adults)") == 0
        db.execute("COMMIT")
        assert_links_exactly(db, people(lambda a, c: a > 40), "groups/adults", "member")
