"""Python's side of the value order, for tests that check query answers
against an oracle: absent < null < bool < number < string < array < object;
numbers by exact value (Python compares int and float exactly), strings
bytewise, arrays and objects by their compact JSON text."""
import json

MISSING = object()  # a member the document does not have


def compact(v):
    """The compact JSON text the database prints: sorted keys, UTF-8 kept."""
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def order_key(v):
    """A sort key of one value in the value order."""
    if v is MISSING:
        return (0,)
    if v is None:
        return (1,)
    if isinstance(v, bool):
        return (2, v)
    if isinstance(v, (int, float)):
        return (3, v)
    if isinstance(v, str):
        return (4, v.encode())
    return (5 if isinstance(v, list) else 6, compact(v).encode())
