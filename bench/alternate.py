"""Before/after figures of any benchmark in this folder, by alternating runs.

Runs one benchmark script ROUNDS times with each of two builds of the module
(given as PYTHONPATH folders; "" means the installed module), alternating
A, B, A, B, ... so that a change of load falls on both, then prints every
line of its output with each number replaced by the median of that number
over the runs of each build, A's median, then B's in brackets. Lines whose
shape (the text around the numbers) differs between runs are printed as
they came from the first run of A.

Run by hand:
  python bench/alternate.py --a /path/to/before --b "" [--rounds 5] \
      -- bench/select.py 100000
"""
import os
import sys

# bench/select.py shadows the standard module `select`, which subprocess
# needs: drop the script's own directory from the search path.
if sys.path and os.path.abspath(sys.path[0]) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import argparse  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402

# A number not glued to a name ("sqlite3"), with or without thousands commas.
NUMBER = re.compile(r"(?<![A-Za-z_])-?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?(?:[eE][-+]?\d+)?")


def run(script_args, pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    else:
        env.pop("PYTHONPATH", None)
    done = subprocess.run([sys.executable, *script_args], env=env, capture_output=True,
                          text=True, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"{' '.join(script_args)} failed with PYTHONPATH={pythonpath!r}")
    return done.stdout.splitlines()


def shape(line):
    """The text around the numbers, spaces folded (columns shift with widths)
    and marks such as write_costs.py's "!" after a growth left out (they
    follow the numbers, which differ from run to run)."""
    return re.sub(r"\s+", " ", NUMBER.sub("#", line.replace("!", "")))


def medians(runs, index, shape_of_line):
    """The median of each number on line `index` over the runs whose line has
    the same shape, or None when a run's line differs."""
    columns = []
    for lines in runs:
        if index >= len(lines) or shape(lines[index]) != shape_of_line:
            return None
        columns.append([float(x.replace(",", "")) for x in NUMBER.findall(lines[index])])
    return [statistics.median(c) for c in zip(*columns)]


def number_text(x):
    if x == int(x) and abs(x) < 1e15:
        return str(int(x))
    return f"{x:.4g}" if abs(x) < 1e-3 or abs(x) >= 1e6 else f"{x:.4f}".rstrip("0").rstrip(".")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--a", required=True, help="PYTHONPATH of the first build ('' = installed)")
    ap.add_argument("--b", required=True, help="PYTHONPATH of the second build ('' = installed)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("script", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    script = [s for s in args.script if s != "--"]
    if not script:
        raise SystemExit("name a benchmark script after --")
    runs_a, runs_b = [], []
    for r in range(args.rounds):
        runs_a.append(run(script, args.a))
        runs_b.append(run(script, args.b))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)
    print(f"medians of {args.rounds} alternating runs: A={args.a or 'installed'} "
          f"[B={args.b or 'installed'}]")
    for i, line in enumerate(runs_a[0]):
        line_shape = shape(line)
        ma = medians(runs_a, i, line_shape)
        mb = medians(runs_b, i, line_shape)
        if not ma or mb is None:
            print(line)
            continue
        parts = NUMBER.sub("#", line.replace("!", "")).split("#")
        out = parts[0]
        for k, rest in enumerate(parts[1:]):
            out += f"{number_text(ma[k])} [{number_text(mb[k])}]" + rest
        print(out)


if __name__ == "__main__":
    main()
