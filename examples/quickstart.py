"""A short tour of tolvane: an in-memory database with documents and edges."""
import json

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

# Removing a node removes its edges too.
db.remove("machines/engine")
print("after removing the engine -> nodes:", db.node_count(), "| edges:", db.edge_count())

db.close()
print("closed:", repr(db))
