"""The first writes after opening a large compacted directory: does any
single write wait for more than its own work? Run by hand, never in CI.

Input: a compacted directory database (for example the one bench/reopen.py
--keep DIR builds: DIR/compacted, 10^6 documents in "users", "posts" and
"events" keyed k0..k999999, about 2·10^6 edges). It is never written: every
run copies it afresh (cp -r) into a scratch folder and a fresh process opens
the copy, sets WAL_SYNC (default os), answers one get by key, and then runs
--writes single writes, alternating by kind:
  put-new     db.put of a new key into an existing collection
  put-update  db.put of an existing key (a new body)
  insert      INSERT INTO <collection> (_key, n, name) VALUES (...), new key
  update      UPDATE <collection> SET n = ... WHERE _key = <existing key>
Each write is timed by the thread's CPU time and by the wall clock, and
its minor and major page faults counted (getrusage).

Printed, with the load average: the open and first get (wall, CPU); per run,
the slowest single writes (CPU us, wall us, their index after the open,
kind and page faults) and the median write; over all runs, the largest
single write per kind and how often the slowest write of a run was among
its first three. New keys are k<N>, k<N+1>, ... (--n: the documents held).

  python bench/first_writes.py DIR [--runs R] [--writes W] [--sync MODE] [--n N]
                                   [--kinds put-new,put-update,insert,update]
                                   [--scratch FOLDER]
"""
import os
import sys

# This folder holds a script named select.py, which shadows the standard
# module that subprocess imports: drop the script's own directory.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

COLLECTIONS = ["users", "posts", "events"]
SLOWEST = 5

# argv: directory, writes, sync mode, kinds (comma separated), documents held.
CHILD = r"""
import json, resource, sys, time
import tolvane
path, writes, sync, kinds, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split(","), int(sys.argv[5])
colls = ["users", "posts", "events"]
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t, c = time.perf_counter(), cpu()
db = tolvane.DB(path)
opened = (time.perf_counter() - t, cpu() - c)
assert db.get("users/k0") is not None
first_get = (time.perf_counter() - t, cpu() - c)
db.execute("SET WAL_SYNC = " + sync)
tcpu, wall = time.thread_time_ns, time.perf_counter_ns
def faults():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_minflt + 1000000 * r.ru_majflt
out = []
for i in range(writes):
    kind = kinds[i % len(kinds)]
    j = n + i                      # a new key
    k = (i * 7919) % n             # an existing key
    coll = colls[k % 3]
    if kind == "put-new":
        slug = "%s/k%d" % (colls[j % 3], j)
        text = '{"_collection":"%s","n":%d,"name":"new %d"}' % (colls[j % 3], j, j)
        f0, c0, w0 = faults(), tcpu(), wall()
        db.put(slug, text)
    elif kind == "put-update":
        slug = "%s/k%d" % (coll, k)
        text = '{"_collection":"%s","n":%d,"name":"updated %d"}' % (coll, k, k)
        f0, c0, w0 = faults(), tcpu(), wall()
        db.put(slug, text)
    elif kind == "insert":
        sql = "INSERT INTO %s (_key, n, name) VALUES ('k%d', %d, 'new %d')" % (colls[j % 3], j, j, j)
        f0, c0, w0 = faults(), tcpu(), wall()
        db.execute(sql)
    elif kind == "update":
        sql = "UPDATE %s SET n = %d WHERE _key = 'k%d'" % (coll, -k, k)
        f0, c0, w0 = faults(), tcpu(), wall()
        db.execute(sql)
    else:
        raise SystemExit("unknown kind " + kind)
    c1, w1 = tcpu(), wall()
    f = faults() - f0
    out.append((c1 - c0, w1 - w0, i, kind, f % 1000000, f // 1000000))
db.close()
print(json.dumps({"open": opened, "get": first_get, "writes": out}))
"""


def one_run(image, scratch, writes, sync, kinds, n):
    copy = os.path.join(scratch, "db")
    shutil.rmtree(copy, ignore_errors=True)
    subprocess.run(["cp", "-r", image, copy], check=True)
    done = subprocess.run([sys.executable, "-c", CHILD, copy, str(writes), sync, ",".join(kinds),
                           str(n)], check=True, capture_output=True, text=True)
    shutil.rmtree(copy, ignore_errors=True)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image", help="a compacted directory (copied, never written)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--writes", type=int, default=3000)
    ap.add_argument("--sync", default="os")
    ap.add_argument("--kinds", default="put-new,put-update,insert,update")
    ap.add_argument("--n", type=int, default=1_000_000, help="documents in the image")
    ap.add_argument("--scratch", default=None)
    args = ap.parse_args()
    kinds = args.kinds.split(",")
    scratch = args.scratch or tempfile.mkdtemp(prefix="first_writes_")
    os.makedirs(scratch, exist_ok=True)
    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    print(f"{args.runs} fresh processes, {args.writes} single writes each "
          f"({', '.join(kinds)}), WAL_SYNC = {args.sync}")
    worst = {k: (0, 0, 0) for k in kinds}
    early = 0
    for r in range(args.runs):
        res = one_run(args.image, scratch, args.writes, args.sync, kinds, args.n)
        ws = sorted(res["writes"], reverse=True)
        med = statistics.median(w[0] for w in ws)
        print(f"run {r}: open {res['open'][0] * 1e3:.0f} ms wall {res['open'][1] * 1e3:.0f} ms cpu;"
              f" + get {res['get'][0] * 1e3:.0f} ms wall {res['get'][1] * 1e3:.0f} ms cpu;"
              f" median write {med / 1000:.1f} us cpu")
        print("   slowest (cpu us, wall us, index after the open, kind, minor/major faults):")
        for c, w, i, kind, minf, majf in ws[:SLOWEST]:
            print(f"   {c / 1000:10.1f} {w / 1000:10.1f} {i:>6} {kind:<11} {minf}/{majf}")
        early += ws[0][2] < 3
        for c, w, i, kind, _, _ in ws:
            if c > worst[kind][0]:
                worst[kind] = (c, w, i)
    print("largest single write per kind over all runs (cpu us, wall us, index):")
    for kind, (c, w, i) in worst.items():
        print(f"   {kind:<11} {c / 1000:10.1f} {w / 1000:10.1f} {i:>6}")
    print(f"runs whose slowest write was among the first three: {early} of {args.runs}")
    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    if args.scratch is None:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
