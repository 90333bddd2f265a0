#!/usr/bin/env python3
"""A long random campaign of the cluster-manager fault harness
(tests/e2e/fault_harness.py): every run picks an operation and a fault at
random, injects the fault at a random point, heals, repairs and reads every
key back. It prints one line per run and, at the end, the totals the
cluster manager is held to: keys lost, stale values, runs that needed more
than one fix, silent failures (all should be 0), against the number of runs
and of faults that landed inside an operation.

    VORN_BIN_DIR=$PWD/build /usr/bin/python3 bench/cluster_faults.py --runs 200
"""
import argparse
import os
import random
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Failovers within a second of a fault: more of them land inside operations.
os.environ.setdefault("VORN_FAULT_NODE_TIMEOUT_MS", "500")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("VORN_BIN_DIR", os.path.join(ROOT, "build"))

from fault_harness import FAULTS, OPERATIONS, Run  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--keys", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--ops", default=",".join(OPERATIONS))
    ap.add_argument("--faults", default=",".join(FAULTS))
    ap.add_argument("--parallel", type=int, default=1,
                    help="slot moves at the same time (--cluster-parallel)")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    ops, faults = a.ops.split(","), a.faults.split(",")
    totals = dict(runs=0, injected=0, lost=0, stale=0, multi_fix=0, unrepaired=0, silent=0)
    print(f"seed {a.seed}, {a.runs} runs, {a.keys} keys, {a.parallel} move(s) at a time",
          flush=True)
    for i in range(a.runs):
        op, fault, seed = rng.choice(ops), rng.choice(faults), rng.randrange(1 << 30)
        t0 = time.time()
        try:
            r = Run(op, fault, seed, keys=a.keys, parallel=a.parallel).run()
        except Exception as e:  # noqa: BLE001 - a harness failure is reported, not fatal
            r = dict(op=op, fault=fault, seed=seed, lost=0, stale=0, fixes=None, silent=False,
                     injected=False, status=None, notes=[f"harness error: {e!r}"])
        totals["runs"] += 1
        totals["injected"] += bool(r["injected"])
        totals["lost"] += r["lost"]
        totals["stale"] += r["stale"]
        totals["multi_fix"] += r["fixes"] is not None and r["fixes"] > 1
        totals["unrepaired"] += r["fixes"] is None
        totals["silent"] += bool(r["silent"])
        bad = r["lost"] or r["stale"] or r["silent"] or r["fixes"] is None or r["fixes"] > 1
        print(f"{i + 1:4d} {op:10s} {fault:20s} seed={seed:<10d} status={r['status']} "
              f"fixes={r['fixes']} lost={r['lost']} stale={r['stale']} silent={r['silent']} "
              f"{time.time() - t0:5.1f}s" + (f"  {r['notes'][:3]}" if bad else ""), flush=True)
    print("runs: {runs}, faults injected: {injected}, keys lost: {lost}, stale values: {stale}, "
          "runs needing more than one fix: {multi_fix}, runs not repaired: {unrepaired}, "
          "silent failures: {silent}".format(**totals))
    return 0 if not (totals["lost"] or totals["stale"] or totals["multi_fix"] or
                     totals["unrepaired"] or totals["silent"]) else 1


if __name__ == "__main__":
    sys.exit(main())
