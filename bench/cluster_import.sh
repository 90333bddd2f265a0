#!/usr/bin/env bash
# Cluster import: `--cluster import` of IMPORT_BENCH_KEYS keys (default
# 1,000,000) from a stand-alone source into a 3-master cluster, each node and
# the source a vorn-devserver process of its own, in keys per second against
# the source's own MIGRATE rate in the same run.
# - With --cluster-pipeline 100 import sends MIGRATE ... KEYS batches of 100
#   keys, one per master at a time; its baseline is the same batches sent to
#   the source over one raw connection, fully pipelined. The keys spread over
#   every slot, so every master gets batches.
# - Without it import sends one MIGRATE per key and waits for it; its
#   baselines are those single-key MIGRATEs pipelined (`--pipe`) and one
#   round trip at a time (vorn-cli -r). IMPORT_BENCH_SINGLE=0 skips this part.
set -euo pipefail
dir=${VORN_BIN_DIR:-build-bench}
PYTHONPATH="$(dirname "$0")" exec /usr/bin/python3 - "$dir" "${IMPORT_BENCH_KEYS:-1000000}" \
    "${IMPORT_BENCH_SINGLE:-1}" <<'PY'
import os, subprocess, sys, time

from raw_conn import Conn, encode
from slot_tags import crc16

bindir, nkeys, single = sys.argv[1], int(sys.argv[2]), sys.argv[3] != "0"
ENV = {k: v for k, v in os.environ.items() if k not in ("TERM", "VORNCLI_CLUSTER_YES")}
ENV.update(HOME="/nonexistent", TERM="dumb")


def cli(*args, input=b"", stdout=subprocess.PIPE):
    r = subprocess.run([f"{bindir}/vorn-cli", *map(str, args)], input=input, stdout=stdout,
                       stderr=subprocess.PIPE, env=ENV, timeout=7200)
    if r.returncode != 0:
        raise RuntimeError(f"vorn-cli {args[:3]} failed: {r.stderr[-500:]!r}")
    return r.stdout


def start_node(*extra):
    p = subprocess.Popen([f"{bindir}/vorn-devserver", "--port", "0", "--enable-test-hooks",
                          *extra], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    return p, int(p.stdout.readline().split()[1].split(b"=")[1])


KEYS = [b"bench:%d" % i for i in range(nkeys)]
SETS = [encode(b"SET", k, b"value-of-" + k) for k in KEYS]

procs = []
try:
    nodes = [start_node("--cluster-enabled", "yes") for _ in range(3)]
    src_proc, src = start_node()
    procs = [p for p, _ in nodes] + [src_proc]
    masters = [port for _, port in nodes]
    cli("--cluster", "create", *[f"127.0.0.1:{p}" for p in masters], "--cluster-yes")
    bounds = [round(16384 / 3 * i) for i in range(4)]
    owner = {}
    for k in KEYS:
        slot = crc16(k) & 16383
        owner[k] = masters[next(m for m in range(3) if slot < bounds[m + 1])]

    def fill():
        c = Conn(src)
        assert not c.pipeline(SETS)
        c.close()

    def flush_all():
        for p in masters + [src]:
            c = Conn(p)
            c.cmd("FLUSHALL")
            c.close()

    def moved():
        total = 0
        for p in masters:
            c = Conn(p)
            total += c.cmd("DBSIZE")
            c.close()
        return total

    def import_(*extra):
        fill()
        t0 = time.perf_counter()
        cli("--cluster", "import", f"127.0.0.1:{masters[0]}", "--cluster-from",
            f"127.0.0.1:{src}", *extra, stdout=subprocess.DEVNULL)
        took = time.perf_counter() - t0
        assert moved() == nkeys
        flush_all()
        return took

    print(f"keys: {nkeys}, 3 masters and the source each a process of its own")

    # Baseline: MIGRATE ... KEYS of 100 keys of one master, pipelined.
    fill()
    per = {p: [k for k in KEYS if owner[k] == p] for p in masters}
    reqs = [encode(b"MIGRATE", b"127.0.0.1", p, b"", b"0", b"60000", b"KEYS", *ks[i:i + 100])
            for p, ks in per.items() for i in range(0, len(ks), 100)]
    c = Conn(src, timeout=600)
    t0 = time.perf_counter()
    assert not c.pipeline(reqs, chunk=50)
    base_batches = time.perf_counter() - t0
    c.close()
    assert moved() == nkeys
    flush_all()
    took = import_("--cluster-pipeline", 100)
    print(f"MIGRATE KEYS, 100 each, pipelined     {nkeys / base_batches:10.0f} keys/s "
          f"({base_batches:.2f} s)")
    print(f"import --cluster-pipeline 100         {nkeys / took:10.0f} keys/s ({took:.2f} s)   "
          f"ratio {base_batches / took:.2f}x", flush=True)

    if single:
        # Baseline: one MIGRATE per key, pipelined.
        fill()
        data = b"".join(encode(b"MIGRATE", b"127.0.0.1", owner[k], k, b"0", b"60000")
                        for k in KEYS)
        t0 = time.perf_counter()
        cli("-p", src, "--pipe", input=data)
        base = time.perf_counter() - t0
        assert moved() == nkeys
        flush_all()
        # Baseline: MIGRATE one round trip at a time through the same library
        # (one key copied over and over, -r repeats the command).
        c = Conn(src)
        c.cmd("SET", KEYS[0], b"value-of-" + KEYS[0])
        c.close()
        t0 = time.perf_counter()
        cli("-p", src, "-r", nkeys, "MIGRATE", "127.0.0.1", owner[KEYS[0]], KEYS[0], 0, 60000,
            "COPY", "REPLACE", stdout=subprocess.DEVNULL)
        serial = time.perf_counter() - t0
        flush_all()
        took = import_()
        print(f"MIGRATE per key, pipelined            {nkeys / base:10.0f} keys/s ({base:.2f} s)")
        print(f"MIGRATE per key, one at a time (-r)   {nkeys / serial:10.0f} keys/s "
              f"({serial:.2f} s)")
        print(f"import, one key per MIGRATE           {nkeys / took:10.0f} keys/s ({took:.2f} s)   "
              f"ratio {base / took:.2f}x of pipelined, {serial / took:.2f}x of one at a time")
finally:
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait(timeout=30)
PY
