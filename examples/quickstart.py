"""A short tour of tolvane: an in-memory database with documents and edges."""
import tolvane

print("tolvane imported:", tolvane.__doc__)
