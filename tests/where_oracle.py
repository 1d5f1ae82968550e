"""A brute-force reading of WHERE for the differential trials: random
condition trees over documents whose members mix every kind, written as SQL
text and judged in Python by the dialect's rules.

- A missing member and null are alike: a comparison with one is false and
  its negation true; `= NULL` is IS NULL and `!= NULL` IS NOT NULL; a NULL
  listed in IN matches them.
- Values compare only within their kind: numbers by value (1 equals 1.0),
  strings bytewise, booleans with = and != only; the range tests and
  BETWEEN hold for numbers only.
- LIKE and ILIKE test containment: `%` is any run, `_` itself, the pattern
  trimmed of white space; ILIKE lower-cases both sides.
- `f @> [v, ...]` holds for an array holding an element equal to each listed
  value under the equality of =.

A condition is a tuple: ("and" | "or", [conds]), ("not", cond),
("cmp", field, op, value), ("between", field, lo, hi), ("in" | "notin",
field, [values]), ("isnull", field, negated), ("like", field, pattern, fold),
("contains", field, [values])."""
import json
import re

from match_oracle import literal_sql as literal

MISSING = object()


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def same(a, b):
    """The equality of =, IN and @> between two present values."""
    if is_number(a) and is_number(b):
        return a == b
    if isinstance(a, (list, dict)) or isinstance(b, (list, dict)):
        text = lambda v: json.dumps(v, separators=(",", ":"), sort_keys=True)  # noqa: E731
        return type(a) is type(b) and text(a) == text(b)
    return type(a) is type(b) and a == b


def like(text, pattern, fold):
    """A LIKE (or, with fold, ILIKE) match as documented: a non-text never
    matches."""
    if not isinstance(text, str):
        return False
    if fold:
        text, pattern = text.lower(), pattern.lower()
    pieces = pattern.strip().split("%")
    return re.search(".*".join(re.escape(p) for p in pieces), text, re.S) is not None


def holds(c, doc):
    kind = c[0]
    if kind == "and":
        return all(holds(x, doc) for x in c[1])
    if kind == "or":
        return any(holds(x, doc) for x in c[1])
    if kind == "not":
        return not holds(c[1], doc)
    f = doc.get(c[1], MISSING)
    if kind == "isnull":
        return (f is MISSING or f is None) != c[2]
    if f is MISSING or f is None:
        if kind == "cmp" and c[2] == "=":
            return c[3] is None
        if kind == "cmp" and c[2] == "!=":
            return c[3] is not None
        if kind == "in":
            return None in c[2]
        if kind == "notin":
            return None not in c[2]
        return False
    if kind == "cmp":
        op, v = c[2], c[3]
        if v is None:
            return op == "!="
        if op == "=":
            return same(f, v)
        if op == "!=":
            return not same(f, v)
        if not is_number(f):
            return False
        return {"<": f < v, "<=": f <= v, ">": f > v, ">=": f >= v}[op]
    if kind == "between":
        return is_number(f) and c[2] <= f <= c[3]
    if kind == "in":
        return any(v is not None and same(f, v) for v in c[2])
    if kind == "notin":
        return not any(v is not None and same(f, v) for v in c[2])
    if kind == "like":
        return isinstance(f, str) and like(f, c[2], c[3])
    if kind == "contains":
        return isinstance(f, list) and all(any(same(e, v) for e in f) for v in c[2])
    raise ValueError(kind)


def sql(c):
    kind = c[0]
    if kind in ("and", "or"):
        return "(" + f" {kind.upper()} ".join(sql(x) for x in c[1]) + ")"
    if kind == "not":
        return "NOT (" + sql(c[1]) + ")"
    if kind == "isnull":
        return f"{c[1]} IS {'NOT ' if c[2] else ''}NULL"
    if kind == "cmp":
        return f"{c[1]} {c[2]} {literal(c[3])}"
    if kind == "between":
        return f"{c[1]} BETWEEN {literal(c[2])} AND {literal(c[3])}"
    if kind in ("in", "notin"):
        return f"{c[1]} {'NOT IN' if kind == 'notin' else 'IN'} ({', '.join(map(literal, c[2]))})"
    if kind == "like":
        return f"{c[1]} {'ILIKE' if c[3] else 'LIKE'} {literal(c[2])}"
    if kind == "contains":
        return f"{c[1]} @> [{', '.join(map(literal, c[2]))}]"
    raise ValueError(kind)


WORDS = ["ab", "abc", "Abc", "bca", "x", "", "a b", "zz", "10", "1"]
FIELDS = ["a", "b", "c"]


def value(rng):
    """A member value of any kind, or MISSING."""
    r = rng.random()
    if r < 0.35:
        return rng.randrange(-3, 8)
    if r < 0.5:
        return rng.randrange(-3, 8) + rng.choice([0.0, 0.5])
    if r < 0.7:
        return rng.choice(WORDS)
    if r < 0.75:
        return rng.choice([True, False])
    if r < 0.8:
        return None
    if r < 0.88:
        return [rng.choice([1, 2, 1.0, 2.5, "x", True]) for _ in range(rng.randrange(0, 3))]
    return MISSING


def document(rng):
    doc = {}
    for f in FIELDS:
        v = value(rng)
        if v is not MISSING:
            doc[f] = v
    return doc


def number(rng):
    return rng.choice([rng.randrange(-3, 8), rng.randrange(-3, 8) + 0.5, float(rng.randrange(-3, 8))])


def condition(rng, depth=0):
    r = rng.random()
    if depth < 3 and r < 0.25:
        return (rng.choice(["and", "or"]), [condition(rng, depth + 1) for _ in range(rng.randrange(2, 4))])
    if depth < 3 and r < 0.32:
        return ("not", condition(rng, depth + 1))
    f = rng.choice(FIELDS)
    r = rng.random()
    if r < 0.32:
        op = rng.choice(["=", "!=", "<", "<=", ">", ">="])
        if op in ("=", "!=") and rng.random() < 0.4:
            return ("cmp", f, op, rng.choice(WORDS + [True, False, None]))
        return ("cmp", f, op, number(rng))
    if r < 0.42:
        lo = number(rng)
        return ("between", f, lo, lo + rng.choice([0, 1, 2.5, -1]))
    if r < 0.56:
        listed = [rng.choice([number(rng), rng.choice(WORDS), True, None]) for _ in range(rng.randrange(1, 4))]
        return (rng.choice(["in", "notin"]), f, listed)
    if r < 0.65:
        return ("isnull", f, rng.random() < 0.5)
    if r < 0.8:
        listed = [rng.choice([1, 2, 2.5, "x", True]) for _ in range(rng.randrange(0, 3))]
        return ("contains", f, listed)
    pattern = rng.choice(["a", "b%c", "A", "%", "bc", "1", "a b", " ab ", "c%", "%x"])
    return ("like", f, pattern, rng.random() < 0.5)
