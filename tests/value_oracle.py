"""Python's side of the value order, for tests that check query answers
against an oracle: absent < null < bool < number < string < array < object;
numbers by exact value (Python compares int and float exactly), strings
bytewise, arrays and objects by their compact JSON text."""
import json
import math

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


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def group_key(v):
    """Values equal in the value order give one key (missing is null)."""
    if v is MISSING or v is None:
        return ("null",)
    if isinstance(v, bool):
        return ("bool", v)
    if is_number(v):
        return ("num", v)  # Python compares int and float exactly: 1 == 1.0
    if isinstance(v, str):
        return ("str", v)
    return ("json", compact(v))


def group_value(v):
    """The form a group value shows: an integral double in the 64-bit range
    as an integer (-0.0 as 0)."""
    if v is MISSING:
        return None
    if isinstance(v, float) and v.is_integer() and -2 ** 63 <= v < 2 ** 64:
        return int(v)
    return v


def aggregate(kind, values):
    """What an aggregate gives over the values its rows hold (MISSING where a
    row lacks the member), the same in SELECT and MATCH: "count" the values
    present and not null, whatever their kind; "distinct" the distinct ones
    in the value order (1 and 1.0 are one value); "sum", "avg", "min" and
    "max" read numbers only. SUM of integers is an integer when it fits in
    64 bits (0 over no number), else a float summed in row order; AVG a
    float (None over none); MIN and MAX the number as stored, an integer
    over an equal float (None over none). A result that is not finite is
    None."""
    present = [v for v in values if v is not MISSING and v is not None]
    if kind == "count":
        return len(present)
    if kind == "distinct":
        return len({order_key(v) for v in present})
    nums = [v for v in present if is_number(v)]
    finite = lambda x: x if math.isfinite(x) else None  # noqa: E731
    if kind == "sum":
        if all(isinstance(v, int) for v in nums):
            s = sum(nums)
            return s if -2**63 <= s < 2**64 else float(s)
        return finite(sum(nums, 0.0))
    if not nums:
        return None
    if kind == "avg":
        if all(isinstance(v, int) for v in nums):
            return finite(float(sum(nums)) / len(nums))
        return finite(sum(nums, 0.0) / len(nums))
    pick = min if kind == "min" else max
    # between equal values the integer wins
    best = pick(nums, key=lambda v: (v, isinstance(v, int) == (kind == "max")))
    return None if isinstance(best, float) and not math.isfinite(best) else best
