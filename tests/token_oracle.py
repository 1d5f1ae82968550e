"""Python's side of the text indexes' tokenizer, for tests that check BM25
and search answers against an oracle."""
import unicodedata


def is_token_char(c):
    return c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No")


def tokenize(text):
    """Full lower-casing of the whole text (final sigma included), then the
    maximal runs of token characters whose UTF-8 form has 3 bytes or more."""
    out, run = [], []
    for c in text.lower() + " ":
        if is_token_char(c):
            run.append(c)
            continue
        if run:
            tok = "".join(run)
            if len(tok.encode("utf-8")) >= 3:
                out.append(tok)
            run = []
    return out
