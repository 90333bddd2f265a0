#!/usr/bin/env bash
# --all-nodes: vorn-cli --scan, --bigkeys and --keystats over 3 masters (one
# vorn-devserver process each, 1,000,000 keys in all), against the slowest
# master's own walk measured in the same run (the same mode pointed at that
# master alone). Goal: the whole cluster in at most 1.3x that time. Best of
# three runs each.
#
#   ALLNODES_BENCH_KEYS  keys in all (default 1000000)
set -euo pipefail
dir=${VORN_BIN_DIR:-build-bench}
PYTHONPATH="$(dirname "$0")" exec /usr/bin/python3 - "$dir" "${ALLNODES_BENCH_KEYS:-1000000}" <<'PY'
import os, subprocess, sys, time

from proc_cpu import children_cpu, cpu_of
from raw_conn import Conn, encode
from slot_tags import slot_tags

bindir, nkeys = sys.argv[1], int(sys.argv[2])
ENV = {"HOME": "/nonexistent", "TERM": "dumb"}
cores = os.cpu_count() or 1
RANGES = [(0, 5460), (5461, 10922), (10923, 16383)]


def start():
    procs, ports = [], []
    for _ in RANGES:
        p = subprocess.Popen([f"{bindir}/vorn-devserver", "--port", "0", "--cluster-nodes", "1"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        ready = dict(f.split("=", 1) for f in p.stdout.readline().decode().split()[1:])
        procs.append(p)
        ports.append(int(ready["cluster-ports"].split(",")[0]))
    conns = [Conn(p) for p in ports]
    for i, (c, (lo, hi)) in enumerate(zip(conns, RANGES)):
        c.cmd("CLUSTER", "ADDSLOTSRANGE", lo, hi)
        c.cmd("CLUSTER", "SET-CONFIG-EPOCH", i + 1)
    for c in conns[1:]:
        c.cmd("CLUSTER", "MEET", "127.0.0.1", ports[0])
    for _ in range(400):
        if all(c.cmd("CLUSTER", "INFO").count("cluster_known_nodes:3") for c in conns):
            break
        time.sleep(0.05)
    else:
        raise RuntimeError("the nodes did not meet")
    return procs, ports, conns


def fill(conns):
    tags = slot_tags(16384)
    batches = [[] for _ in conns]
    for i in range(nkeys):
        slot = i % 16384
        owner = 0 if slot <= RANGES[0][1] else 1 if slot <= RANGES[1][1] else 2
        key = b"{%s}:%d" % (tags[slot], i)
        # Mostly strings, some lists and hashes, as in keyspace_bench.
        if i % 100 == 0:
            batches[owner].append(encode(b"RPUSH", key, b"a", b"bb", b"ccc"))
        elif i % 100 == 1:
            batches[owner].append(encode(b"HSET", key, b"f", b"v"))
        else:
            batches[owner].append(encode(b"SET", key, b"v" * (i % 32)))
    for c, reqs in zip(conns, batches):
        c.pipeline(reqs, chunk=5000, ok=("OK", 1, 3))


def timed(args, servers=()):
    """Best wall time of three runs, and the CPU seconds that run took in
    the client and in the given server processes."""
    best = None
    for _ in range(3):
        server0 = sum(cpu_of(p.pid) for p in servers)
        client0 = children_cpu()
        t = time.perf_counter()
        r = subprocess.run([f"{bindir}/vorn-cli", *args], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
        elapsed = time.perf_counter() - t
        assert r.returncode == 0, r.stderr
        cpu = (children_cpu() - client0,
               sum(cpu_of(p.pid) for p in servers) - server0)
        if best is None or elapsed < best[0]:
            best = (elapsed, cpu)
    return best


procs, ports, conns = start()
try:
    fill(conns)
    sizes = [c.cmd("DBSIZE") for c in conns]
    print(f"{nkeys} keys on 3 masters ({', '.join(map(str, sizes))}), one process each")
    for mode in ("--scan", "--bigkeys", "--keystats"):
        own = [timed(["-p", str(p), mode])[0] for p in ports]
        whole, (client_cpu, server_cpu) = timed(["-p", str(ports[0]), mode, "--all-nodes"], procs)
        # The CPU of the whole walk spread over every core is the least time
        # it can take on this machine.
        floor = (client_cpu + server_cpu) / cores
        print(f"vorn-cli {mode:<10} --all-nodes {whole:6.2f} s; each master alone "
              f"{', '.join(f'{t:.2f}' for t in own)} s; ratio {whole / max(own):.2f}x the "
              f"slowest master's own walk (goal <= 1.3x)\n"
              f"    CPU of the --all-nodes walk: client {client_cpu:.2f} s, servers "
              f"{server_cpu:.2f} s; on {cores} cores at least {floor:.2f} s, "
              f"{floor / max(own):.2f}x the slowest own walk", flush=True)
finally:
    for c in conns:
        c.close()
    for p in procs:
        p.terminate()
        p.wait(timeout=30)
PY
