"""Scaling of the paths hardened against hostile inputs, shown by how their
cost grows: run by hand, never in CI.

Each section prints its own figures:
  like   - LIKE time for text/pattern sizes doubling from 1 MB/100 KB
           (ratio per doubling near 2 for linear matching, 4 for quadratic)
  hub    - detaching each of 10^5 leaves from one hub against detaching
           10^5 edges of leaf nodes (ratio near 1 when detaching is O(1))
  memory - memory growth of 400,000 updates of one document in an
           in-memory database (near the document's size when the store
           reclaims replaced records)

Run: python bench/hardening.py [section ...]
"""
import sys

SECTIONS = {}


def main():
    names = sys.argv[1:] or list(SECTIONS)
    for name in names:
        print(f"== {name}")
        SECTIONS[name]()


if __name__ == "__main__":
    main()
