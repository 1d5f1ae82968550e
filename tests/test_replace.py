"""REPLACE against Python's str.replace on texts and patterns that repeat
themselves (leftmost, non-overlapping occurrences)."""
import json
import random

import tolvane


def test_replace_agrees_with_python():
    rnd = random.Random(11)
    db = tolvane.DB()
    texts = ["", "a", "aaaa", "abababa", "aabaabaab"] + [
        "".join(rnd.choice("ab") for _ in range(rnd.randrange(0, 30))) for _ in range(60)]
    for i, t in enumerate(texts):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "s": t, "i": i}))
    for pat in ["a", "aa", "ab", "aba", "abab", "aab", "b", "baab", "aaaa"]:
        for rep in ["", "x", "ab"]:
            rows = db.query(f"SELECT REPLACE(s, '{pat}', '{rep}') AS r, i FROM t")
            got = {json.loads(h.payload)["i"]: json.loads(h.payload)["r"] for h in rows}
            want = {i: t.replace(pat, rep) for i, t in enumerate(texts)}
            assert got == want, (pat, rep)
