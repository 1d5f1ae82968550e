"""A short tour of tolvane: documents, edges and SQL, in memory and on disk."""
import json
import tempfile

import tolvane

db = tolvane.DB()  # in memory; nothing touches the disk

# Documents live under slugs ("collection/key"); `_collection` files them.
db.put("people/ada", '{"_collection": "people", "name": "Ada", "born": 1815}')
db.put("people/charles", '{"_collection": "people", "name": "Charles", "born": 1791}')
db.put("machines/engine", '{"_collection": "machines", "name": "Analytical Engine"}')

# The stored text is yours, with reserved members added by the database.
ada = json.loads(db.get("people/ada"))
print("ada:", ada["name"], "| _id:", ada["_id"], "| _key:", ada["_key"],
      "| _created_unix:", ada["_created_unix"])

# Typed, directed edges; link_meta keeps numbers and booleans in typed
# attribute columns and everything else in a JSON bag.
db.link("people/ada", "people/charles", "knows")
db.link("people/charles", "machines/engine", "designed")
db.link_meta("people/ada", "machines/engine", "wrote_about",
             '{"year": 1843, "notes": "Note G"}')

print("contains people/ada:", db.contains("people/ada"))
print("nodes:", db.node_count(), "| edges:", db.edge_count())

# SQL over the documents; values from outside go in through $n parameters.
for hit in db.query("SELECT name, born FROM people WHERE born > $1 ORDER BY born", [1700]):
    print("query:", hit.slug, hit.payload)
print("aggregate:", db.query("SELECT COUNT(*) AS n, MIN(born) AS first FROM people")[0].payload)

# Write and schema statements go through execute, which returns a count;
# between BEGIN and COMMIT they wait, and COMMIT runs them in order.
print("create table:", db.execute("CREATE TABLE people (name TEXT, born INTEGER)"))
db.execute("BEGIN")
db.execute("ALTER TABLE people ADD COLUMN city TEXT")
db.execute("ALTER TABLE people RENAME COLUMN born TO year_of_birth")
print("commit, rows rewritten:", db.execute("COMMIT"))

# Rows and edges through SQL; a table made by CREATE TABLE checks the column
# types and gives a row without `_key` a random UUID key.
print("inserted:", db.execute(
    "INSERT INTO people (name, year_of_birth) VALUES ($1, $2), ($3, $4)",
    ["Grace", 1906, "Alan", 1912]))
print("updated:", db.execute("UPDATE people SET city = $1 WHERE year_of_birth > 1900", ["London"]))
print("edge:", db.execute("INSERT ('people/ada')-[:knows {since: 1833}]->('people/charles')"))
try:
    db.execute("INSERT INTO people (name) VALUES (42)")
except OSError as e:
    print("refused:", e)
print("deleted:", db.execute("DELETE FROM people WHERE year_of_birth > 1900"))

# Removing a node removes its edges too.
db.remove("machines/engine")
print("after removing the engine -> nodes:", db.node_count(), "| edges:", db.edge_count())

db.close()
print("closed:", repr(db))

# A directory database logs every write before applying it; reopening replays it.
path = tempfile.mkdtemp(prefix="tolvane-demo-")
with tolvane.DB(path) as disk:
    disk.put("notes/1", '{"_collection": "notes", "text": "kept across opens"}')
with tolvane.DB(path) as disk:
    print("reopened:", json.loads(disk.get("notes/1"))["text"])
