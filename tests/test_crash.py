"""A writer killed with SIGKILL at random moments loses nothing it acknowledged."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import tolvane

WRITER = textwrap.dedent(
    """
    import json, sys, tolvane
    path, round_no = sys.argv[1], int(sys.argv[2])
    db = tolvane.DB(path)
    i = 0
    while True:
        slug = "r%d/%d" % (round_no, i)
        db.put(slug, json.dumps({"_collection": "crash", "round": round_no, "i": i,
                                 "pad": "x" * (i % 300)}))
        if i % 5 == 4:
            db.link(slug, "r%d/%d" % (round_no, i - 1), "prev")
        print(slug, flush=True)
        i += 1
    """
)


def test_killed_writer_keeps_every_acknowledged_write(tmp_path):
    rng = random.Random(1234)
    acked = []
    links = 0
    for round_no in range(6):
        proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(tmp_path), str(round_no)],
            stdout=subprocess.PIPE, text=True,
        )
        # Let it get going (a few acknowledgements), then kill it at a random moment.
        first = proc.stdout.readline()
        assert first, "writer did not start"
        time.sleep(rng.uniform(0.02, 0.4))
        proc.send_signal(signal.SIGKILL)
        out, _ = proc.communicate()
        round_acked = [first.strip()] + [s for s in out.split("\n") if s]
        # The last line may have been cut by the kill: keep only whole slugs.
        round_acked = [s for s in round_acked if s.startswith("r%d/" % round_no)]
        if round_acked and not out.endswith("\n"):
            round_acked.pop()
        acked += round_acked
        links += sum(1 for s in round_acked if int(s.split("/")[1]) % 5 == 4)

        with tolvane.DB(str(tmp_path)) as db:
            for slug in acked:
                text = db.get(slug)
                assert text is not None, slug
                d = json.loads(text)
                r, i = slug[1:].split("/")
                assert d["round"] == int(r) and d["i"] == int(i)
                assert d["pad"] == "x" * (int(i) % 300)
            # Beyond what was acknowledged, at most the one write in flight at
            # each kill may have reached the log.
            rounds = round_no + 1
            assert len(acked) <= db.node_count() <= len(acked) + rounds
            assert links <= db.edge_count() <= links + rounds
