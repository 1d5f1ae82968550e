"""What a put costs on average and at worst while an in-memory database
grows: N small documents (default 1,000,000) put one by one into a fresh
tolvane.DB, run by hand, never in CI.

Prints, with the load average:
- CPU microseconds per put over the whole run (time.process_time);
- minor page faults per put (getrusage): memory taken from the kernel a
  small page at a time shows here;
- MiB of the process's memory on huge pages at the end (AnonHugePages of
  /proc/self/smaps_rollup, when the kernel tells): tables read at random
  that stay on small pages miss the TLB at nearly every read;
- the slowest single puts by the thread's CPU time (and wall time), with
  the number of documents held when they ran, so that a put that waits for
  a growth (of the node map, a member list, a payload chunk) or for the
  kernel shows beside the place it happened.

  python bench/put_growth.py [N]
Compare builds with bench/alternate.py (the slowest puts vary from run to
run; the first three lines are the steadier figures).
"""
import os
import resource
import sys
import time

import tolvane

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
SLOWEST = 6


def huge_page_mib():
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("AnonHugePages:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return None


def main():
    docs = [(f"items/{i}", '{"_collection":"items","n":%d,"name":"item %d"}' % (i, i))
            for i in range(N)]
    db = tolvane.DB()
    put, cpu, wall = db.put, time.thread_time_ns, time.perf_counter_ns
    costs = []
    faults0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t0 = time.process_time()
    for i, (slug, text) in enumerate(docs):
        c0, w0 = cpu(), wall()
        put(slug, text)
        costs.append((cpu() - c0, wall() - w0, i))
    total = time.process_time() - t0
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults0
    huge = huge_page_mib()
    assert db.node_count() == N
    costs.sort(reverse=True)
    print(f"{N:,} puts in memory; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"cpu per put      {total / N * 1e6:8.3f} us (timers included)")
    print(f"faults per put   {faults / N:8.4f}")
    print(f"on huge pages    {huge if huge is not None else 'unknown'} MiB")
    print("slowest puts (cpu us, wall us, documents held):")
    for c, w, i in costs[:SLOWEST]:
        print(f"  {c / 1000:10.1f} {w / 1000:10.1f} {i:>12,}")
    db.close()


if __name__ == "__main__":
    main()
