"""LIKE and ILIKE through DB.query against a reference built on Python's re:
'%' is any run of characters, every other character ('_' included) stands for
itself, the pattern is trimmed of white space and need not cover the whole
text."""
import json
import random
import re

import pytest

import tolvane


def reference(text, pattern, fold):
    if fold:
        text, pattern = text.lower(), pattern.lower()
    pieces = pattern.strip().split("%")
    return re.search(".*".join(re.escape(p) for p in pieces), text, re.S) is not None


@pytest.fixture(scope="module")
def corpus():
    rng = random.Random(613)
    # Few letters, so that pieces overlap themselves and each other.
    texts = ["".join(rng.choice("aabAB_% ") for _ in range(rng.randrange(0, 20)))
             for _ in range(150)]
    texts += ["", " ", "%", "_", "ab" * 8, "a" * 15 + "b", "aab" * 5]
    d = tolvane.DB()
    for i, t in enumerate(texts):
        d.put("t/k%d" % i, json.dumps({"_collection": "t", "body": t}))
    yield d, texts
    d.close()


@pytest.mark.parametrize("op", ["LIKE", "ILIKE"])
def test_random_patterns_match_the_reference(corpus, op):
    db, texts = corpus
    rng = random.Random(1306 if op == "LIKE" else 1307)
    patterns = ["".join(rng.choice("abAB_% ") for _ in range(rng.randrange(0, 8)))
                for _ in range(250)]
    patterns += ["%", "", " % ", "_", "a_b", "%%a%%", "aab%aab", "abab%b", "a" * 16, " ab "]
    for p in patterns:
        got = sorted(h.slug for h in db.query("SELECT _key FROM t WHERE body %s $1" % op, [p]))
        want = sorted("t/k%d" % i for i, t in enumerate(texts) if reference(t, p, op == "ILIKE"))
        assert got == want, (op, p)
