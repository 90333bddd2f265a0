#!/usr/bin/env bash
# Slot moves side by side: `--cluster rebalance --cluster-use-empty-masters`
# from three masters holding the keys to six, each node a vorn-devserver
# process of its own, one move at a time against --cluster-parallel 3 in the
# same run; then the same with every MIGRATE held 1 ms by the sources (nodes
# far apart). Last, --cluster-max-rate 20000 on a reshard: the rate measured
# against the rate asked for.
# REBALANCE_BENCH_KEYS sets the number of keys (default 1,000,000).
set -euo pipefail
dir=${VORN_BIN_DIR:-build-bench}
PYTHONPATH="$(dirname "$0")" exec /usr/bin/python3 - "$dir" "${REBALANCE_BENCH_KEYS:-1000000}" <<'PY'
import os, subprocess, sys, threading, time

from proc_cpu import children_cpu, cpu_of
from raw_conn import Conn, encode
from slot_tags import slot_tags

bindir, nkeys = sys.argv[1], int(sys.argv[2])
ENV = {k: v for k, v in os.environ.items() if k not in ("TERM", "VORNCLI_CLUSTER_YES")}
ENV.update(HOME="/nonexistent", TERM="dumb")
TAGS = slot_tags(16384)
cores = os.cpu_count() or 1


def start_node():
    p = subprocess.Popen([f"{bindir}/vorn-devserver", "--port", "0", "--cluster-enabled", "yes",
                          "--enable-test-hooks"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p, int(p.stdout.readline().split()[1].split(b"=")[1])


def wait_agreed(ports):
    for _ in range(400):
        views = set()
        for p in ports:
            c = Conn(p)
            views.add(tuple(sorted(l.split(" ")[0] + " " + " ".join(l.split(" ")[8:])
                                   for l in c.cmd("CLUSTER", "NODES").splitlines())))
            c.close()
        if len(views) == 1 and len(next(iter(views))) == len(ports):
            return
        time.sleep(0.05)
    raise RuntimeError("views did not agree")


class Cluster:
    """Six masters in six processes; the first three own the slots evenly
    and hold nkeys keys spread over every slot."""

    def __init__(self, masters=3, nodes=6, keys=nkeys, delay_ms=0):
        self.procs, self.ports = zip(*[start_node() for _ in range(nodes)])
        conns = [Conn(p) for p in self.ports]
        self.ids = [c.cmd("CLUSTER", "MYID") for c in conns]
        bounds = [round(16384 / masters * i) for i in range(masters + 1)]
        for i in range(masters):
            conns[i].cmd("CLUSTER", "ADDSLOTSRANGE", bounds[i], bounds[i + 1] - 1)
        for i, c in enumerate(conns):
            c.cmd("CLUSTER", "SET-CONFIG-EPOCH", i + 1)
        for c in conns[1:]:
            c.cmd("CLUSTER", "MEET", "127.0.0.1", self.ports[0])
        wait_agreed(self.ports)
        per = [[] for _ in range(masters)]
        for i in range(keys):
            slot = i % 16384
            owner = next(m for m in range(masters) if slot < bounds[m + 1])
            per[owner].append(encode(b"SET", b"{%s}:%d" % (TAGS[slot], i // 16384), b"v%d" % i))
        for c, reqs in zip(conns, per):
            assert not c.pipeline(reqs)
            if delay_ms:
                c.cmd("DEVHOOK", "DELAY", "MIGRATE", 0, delay_ms)
        for c in conns:
            c.close()

    def dbsizes(self):
        sizes = []
        for p in self.ports:
            c = Conn(p)
            sizes.append(c.cmd("DBSIZE"))
            c.close()
        return sizes

    def close(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(timeout=30)


def cli(*args):
    t = time.perf_counter()
    r = subprocess.run([f"{bindir}/vorn-cli", "--cluster", *map(str, args)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=ENV, timeout=7200)
    elapsed = time.perf_counter() - t
    assert r.returncode == 0, r.stderr
    return elapsed


def rebalance(parallel, delay_ms=0):
    """Wall time of the rebalance, and the CPU seconds the nodes and the
    client spent on it."""
    cl = Cluster(delay_ms=delay_ms)
    try:
        nodes0 = sum(cpu_of(p.pid) for p in cl.procs)
        client0 = children_cpu()
        t = cli("rebalance", f"127.0.0.1:{cl.ports[0]}", "--cluster-use-empty-masters",
                "--cluster-parallel", parallel)
        cpu = (sum(cpu_of(p.pid) for p in cl.procs) - nodes0, children_cpu() - client0)
        sizes = cl.dbsizes()
        assert sum(sizes) == nkeys and min(sizes) > 0, sizes
        return t, cpu
    finally:
        cl.close()


print(f"rebalance 3 -> 6 masters, {nkeys} keys, each node a process of its own")
for delay in (0, 1) if nkeys else ():
    one, cpu1 = rebalance(1, delay)
    three, cpu3 = rebalance(3, delay)
    what = "every MIGRATE held 1 ms" if delay else "no added delay"
    print(f"  {what:<24} one move at a time {one:7.2f} s   --cluster-parallel 3 {three:7.2f} s"
          f"   speed-up {one / three:.2f}x", flush=True)
    # The CPU the parallel run needs, spread over every core, is the least
    # time it can take here: what bounds the speed-up on this machine.
    floor = sum(cpu3) / cores
    print(f"    CPU (nodes + client): one at a time {cpu1[0]:.1f} + {cpu1[1]:.1f} s, parallel "
          f"{cpu3[0]:.1f} + {cpu3[1]:.1f} s; on {cores} cores the parallel run takes at least "
          f"{floor:.2f} s, a speed-up of at most {one / floor:.2f}x", flush=True)

rate = 20000
cl = Cluster(masters=2, nodes=2, keys=0)
try:
    c = Conn(cl.ports[0])
    n = rate * 5  # five seconds at the rate, in the first 64 slots of the first master
    assert not c.pipeline([encode(b"SET", b"{%s}:%d" % (TAGS[i % 64], i), b"x")
                           for i in range(n)])
    c.close()
    # The target's key count, sampled every 50 ms while the keys move.
    samples, done = [], threading.Event()

    def sample():
        t = Conn(cl.ports[1])
        while not done.is_set():
            samples.append((time.perf_counter(), t.cmd("DBSIZE")))
            time.sleep(0.05)
        t.close()

    th = threading.Thread(target=sample)
    th.start()
    t = cli("reshard", f"127.0.0.1:{cl.ports[0]}", "--cluster-from", cl.ids[0], "--cluster-to",
            cl.ids[1], "--cluster-slots", 64, "--cluster-yes", "--cluster-pipeline", 100,
            "--cluster-max-rate", rate)
    done.set()
    th.join()
    # Keys per second over every 2-second window of the transfer.
    rates = []
    for i, (t0, k0) in enumerate(samples):
        for t1, k1 in samples[i:]:
            if t1 - t0 >= 2:
                if k1 < n:
                    rates.append((k1 - k0) / (t1 - t0))
                break
    print(f"--cluster-max-rate {rate}: {n} keys; over 2-second windows of the transfer "
          f"{min(rates):.0f} to {max(rates):.0f} keys/s ({(max(rates) - rate) / rate * 100:+.1f} "
          f"% at most); whole command {n / t:.0f} keys/s")
finally:
    cl.close()
PY
