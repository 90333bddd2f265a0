"""--keystats, the walks' --json reports, Ctrl-C and --cursor, --count,
against vorn-devserver. Expected figures are worked out here from the
server's own answers, key by key."""
import json
import random
import re
import signal
import subprocess
import time
import uuid
from fractions import Fraction

import pytest

from conftest import SLOW, RawConn, bin_path, hook, history, run_cli

SIZE_CMD = {"string": "STRLEN", "list": "LLEN", "set": "SCARD", "hash": "HLEN",
            "zset": "ZCARD", "stream": "XLEN"}
UNIT = {"string": "bytes", "list": "items", "set": "members", "hash": "fields",
        "zset": "members", "stream": "entries"}


def cli(server, *args, **kw):
    return run_cli(["-p", str(server.port), *args], **kw)


def fill(server, *cmds):
    c = RawConn(port=server.port)
    for cmd in cmds:
        c.cmd(*cmd)
    c.close()


def is_variable(seg):
    if not seg:
        return False
    if seg.isdigit():
        return True
    hexdigits = set(b"0123456789abcdefABCDEF")
    if len(seg) >= 8 and all(c in hexdigits for c in seg):
        return True
    return bool(re.fullmatch(rb"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                             rb"[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", seg))


def pattern_of(key, delims=b":"):
    out, seg = b"", b""
    for b in key:
        if bytes([b]) in [bytes([d]) for d in delims]:
            out += (b"*" if is_variable(seg) else seg) + bytes([b])
            seg = b""
        else:
            seg += bytes([b])
    return out + (b"*" if is_variable(seg) else seg)


def text(b):
    """A key as the JSON report gives it back: bytes that are not UTF-8
    come as lone surrogates."""
    return b.decode("utf-8", "surrogateescape")


def scan_order(server):
    r = cli(server, "--scan")
    return [k for k in r.stdout.split(b"\n")[:-1]]


def key_facts(server):
    """(key, type, size, memory) for every key, in SCAN order."""
    c = RawConn(port=server.port)
    facts = []
    for k in scan_order(server):
        t = c.cmd("TYPE", k)
        t = t.decode() if isinstance(t, bytes) else str(t)
        size = c.cmd(SIZE_CMD[t], k) if t in SIZE_CMD else 0
        facts.append((k, t, size, c.cmd("MEMORY", "USAGE", k)))
    c.close()
    return facts


def nearest_rank(sorted_values, p):
    rank = max(1, -(-Fraction(p) * len(sorted_values) // 100))
    return sorted_values[int(rank) - 1]


def mixed_key_space(server):
    rng = random.Random(5)
    cmds = []
    for i in range(25):
        cmds.append(("SET", f"user:{i}:name", "x" * (i * 3 + 1)))
    for i in range(12):
        cmds.append(("HSET", f"user:{i}:profile",
                     *[x for f in range(i % 5 + 1) for x in (f"f{f}", "v" * f)]))
    for i in range(6):
        cmds.append(("RPUSH", f"queue:{rng.getrandbits(32):08x}", *["job"] * (i + 1)))
    for i in range(4):
        cmds.append(("SADD", f"tag:{uuid.UUID(int=rng.getrandbits(128))}", *[f"m{j}" for j in range(i + 2)]))
    cmds.append(("ZADD", "board:7", "1", "a", "2", "bb"))
    cmds.append(("SET", b"bin:\xff:1", "v"))
    cmds.append(("SET", "plain", "hello"))
    fill(server, *cmds)


def test_keystats_json_matches_the_key_space(server):
    mixed_key_space(server)
    facts = key_facts(server)
    r = cli(server, "--keystats", "--json", "--top", "5")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)

    assert doc["keys_sampled"] == len(facts)
    assert doc["total_key_length"] == sum(len(k) for k, *_ in facts)
    assert doc["total_memory"] == sum(m for *_, m in facts)
    assert (doc["cursor"], doc["complete"]) == (0, True)

    for t in {t for _, t, _, _ in facts}:
        mine = [f for f in facts if f[1] == t]
        got = doc["types"][t]
        assert (got["keys"], got["total"], got["unit"], got["memory"]) == (
            len(mine), sum(f[2] for f in mine), UNIT[t], sum(f[3] for f in mine))
        assert got["percentiles"]["max"] == max(f[2] for f in mine)
        assert got["memory_percentiles"]["max"] == max(f[3] for f in mine)
        # The first key of the largest size wins.
        big = max(mine, key=lambda f: f[2])
        assert got["biggest"] == {"key": text(big[0]), "size": big[2]}

    # Larger first; equal values in the order the walk found them.
    order = {f[0]: i for i, f in enumerate(facts)}
    by_mem = sorted(facts, key=lambda f: (-f[3], order[f[0]]))[:5]
    assert doc["top_memory"] == [{"key": text(k), "type": t, "bytes": m}
                                 for k, t, _, m in by_mem]
    by_size = sorted(facts, key=lambda f: (-f[2], order[f[0]]))[:5]
    assert doc["top_size"] == [{"key": text(k), "type": t, "size": s, "unit": UNIT[t]}
                               for k, t, s, _ in by_size]

    sums = {}
    for k, _, _, m in facts:
        p = pattern_of(k)
        keys, total = sums.get(p, (0, 0))
        sums[p] = (keys + 1, total + m)
    want = sorted(sums.items(), key=lambda kv: (-kv[1][1], kv[0]))[:20]
    assert [(p["pattern"], p["keys"], p["bytes"]) for p in doc["patterns"]] == [
        (text(p), n, b) for p, (n, b) in want]
    assert {p["pattern"] for p in doc["patterns"]} >= {
        "user:*:name", "user:*:profile", "queue:*", "tag:*", "board:*", "bin:\udcff:*", "plain"}
    total = doc["total_memory"]
    for p in doc["patterns"]:
        assert abs(p["share"] - 100 * p["bytes"] / total) < 0.01


def test_keystats_text_report(server):
    fill(server, ("SET", "a:1", "xx"), ("SET", "a:2", "xxxxxx"), ("RPUSH", "l", "1", "2", "3"),
         ("SET", "b", "y"))
    facts = {k: (t, s, m) for k, t, s, m in key_facts(server)}
    r = cli(server, "--keystats", "--top", "2", "--count", "2")
    assert r.returncode == 0 and r.stderr == b""
    out = r.stdout.decode()
    assert out.startswith("\n# Scanning the entire keyspace to find the sizes, memory and key\n")
    assert "\nSampled 4 keys in the keyspace!\n" in out
    assert "Total key length in bytes is 8 (avg len 2.00)\n" in out
    total = sum(m for _, _, m in facts.values())
    assert f"Total memory of the sampled keys is {total} bytes\n" in out
    top = out.split("Top 2 keys by memory\n")[1].split("\n\n")[0].splitlines()
    want = sorted(facts, key=lambda k: -facts[k][2])[:2]
    assert [line.split()[-1] for line in top[1:]] == [f'"{k.decode()}"' for k in want]
    sizes = out.split("Top 2 keys by size\n")[1].split("\n\n")[0].splitlines()
    assert sizes[1].split() == ["6", "bytes", "string", '"a:2"']
    patterns = out.split("Top 20 key patterns by memory\n")[1].splitlines()
    a_bytes = facts[b"a:1"][2] + facts[b"a:2"][2]
    assert f'{a_bytes} {100 * a_bytes / total:6.2f}% 2 "a:*"'.split() in [
        line.split() for line in patterns]
    assert re.search(r"\nstring +3 +9 bytes +2 +6 +6 +6 +6\n", out)
    assert "Interrupted" not in out


def test_keystats_pattern_delimiters_and_samples(server):
    fill(server, ("SET", "cache/42.json", "v"), ("SET", "cache/7.json", "v"),
         ("RPUSH", "q", *["x"] * 20))
    r = cli(server, "--keystats", "--json", "--pattern-delimiter", "/.",
            "--keystats-samples", "3")
    doc = json.loads(r.stdout)
    assert [(p["pattern"], p["keys"]) for p in doc["patterns"]][:2] in (
        [("cache/*.json", 2), ("q", 1)], [("q", 1), ("cache/*.json", 2)])
    assert any(h.startswith('"MEMORY" "USAGE" "q" "SAMPLES" "3"') for h in history(server))


def test_keystats_percentiles_within_the_stated_error(server):
    rng = random.Random(11)
    lengths = [int(2 ** (rng.random() * 14)) for _ in range(600)]
    c = RawConn(port=server.port)
    for i, n in enumerate(lengths):
        c.send("SET", f"k:{i}", "v" * n)
    for _ in lengths:
        c.read_reply()
    c.close()
    memory = sorted(m for *_, m in key_facts(server))
    r = cli(server, "--keystats", "--json", "--count", "100")
    doc = json.loads(r.stdout)["types"]["string"]
    for name, values in (("percentiles", sorted(lengths)), ("memory_percentiles", memory)):
        for p in ("50", "90", "99", "99.9"):
            want = nearest_rank(values, Fraction(p))
            got = doc[name]["p" + p]
            assert abs(got - want) <= want / 128, (name, p, got, want)
        assert doc[name]["max"] == values[-1]


def test_keystats_empty_database(server):
    doc = json.loads(cli(server, "--keystats", "--json").stdout)
    assert doc == {"keys_sampled": 0, "total_key_length": 0, "total_memory": 0, "types": {},
                   "top_memory": [], "top_size": [], "patterns": [],
                   "patterns_other": {"keys": 0, "bytes": 0}, "complete": True, "cursor": 0}
    r = cli(server, "--keystats")
    assert r.returncode == 0 and b"Sampled 0 keys in the keyspace!\n" in r.stdout


# ---- --json of the other walks ----

def test_bigkeys_memkeys_hotkeys_json(server):
    fill(server, ("SET", "s1", "abc"), ("SET", "s2", "abcdefgh"), ("RPUSH", "l", "a", "b"),
         ("SET", b"\xffx", "abcdefghij"), ("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu"))
    r = cli(server, "--bigkeys", "--json")
    assert r.returncode == 0
    doc = json.loads(r.stdout)
    assert b"Biggest string found so far" in r.stderr  # progress on standard error
    assert doc["keys_sampled"] == 4 and doc["total_key_length"] == 7
    assert doc["types"]["string"] == {"keys": 3, "total": 21, "unit": "bytes",
                                      "biggest": {"key": "\udcffx", "size": 10}}
    assert doc["types"]["list"]["biggest"] == {"key": "l", "size": 2}
    assert doc["types"]["zset"] == {"keys": 0, "total": 0, "unit": "members", "biggest": None}
    assert (doc["complete"], doc["cursor"]) == (True, 0)

    doc = json.loads(cli(server, "--memkeys", "--json").stdout)
    assert doc["types"]["list"]["unit"] == "bytes"
    assert doc["types"]["list"]["total"] == RawConn(port=server.port).cmd("MEMORY", "USAGE", "l")

    c = RawConn(port=server.port)
    for _ in range(30):
        c.cmd("GET", "s2")
    r = cli(server, "--hotkeys", "--json")
    doc = json.loads(r.stdout)
    assert doc["keys_sampled"] == 4
    assert doc["hotkeys"][0]["key"] == "s2"
    assert doc["hotkeys"][0]["counter"] == c.cmd("OBJECT", "FREQ", "s2")
    assert b"Hot key" in r.stderr


def test_scan_json_one_string_per_line(server):
    fill(server, ("SET", "plain", "1"), ("SET", b"a\nb\"\xff", "2"))
    r = cli(server, "--scan", "--json")
    assert sorted(json.loads(line) for line in r.stdout.splitlines()) == sorted(
        ["plain", "a\nb\"\udcff"])


def lines_of(args, n, timeout=10):
    """The first n lines a never-ending mode prints; then it is stopped."""
    p = subprocess.Popen([bin_path("vorn-cli"), *args], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + timeout * SLOW
        out = []
        while len(out) < n and time.time() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            out.append(line)
        return out
    finally:
        p.kill()
        p.wait()
        p.stdout.close()
        p.stderr.close()


def test_stat_json_rows(server):
    fill(server, ("SET", "a", "1"))
    rows = [json.loads(l) for l in lines_of(["-p", str(server.port), "--stat", "--json",
                                             "-i", "0.05"], 3)]
    assert len(rows) == 3
    assert rows[0]["keys"] == 1 and rows[0]["requests_delta"] == 0
    assert set(rows[0]) == {"keys", "used_memory", "clients", "blocked", "requests",
                            "requests_delta", "connections", "child"}
    assert rows[2]["requests"] > rows[0]["requests"] and rows[2]["requests_delta"] >= 1


def test_latency_json_and_percentiles(server):
    port = str(server.port)
    r = run_cli(["-p", port, "--latency", "--json", "-i", "0.2", "--percentiles", "50,99.9"])
    doc = json.loads(r.stdout)
    assert r.returncode == 0 and set(doc) == {"min", "max", "avg", "samples", "percentiles"}
    assert set(doc["percentiles"]) == {"p50", "p99.9"}
    assert doc["min"] <= doc["percentiles"]["p50"] <= doc["percentiles"]["p99.9"] <= doc["max"]

    # Without --percentiles the lines are what they always were.
    r = run_cli(["-p", port, "--latency", "-i", "0.2"])
    assert re.fullmatch(rb"\d+ \d+ \d+\.\d\d \d+\n", r.stdout)
    r = run_cli(["-p", port, "--latency", "--csv", "-i", "0.2", "--percentiles", "90"])
    assert re.fullmatch(rb"\d+,\d+,\d+\.\d\d,\d+,\d+\n", r.stdout)

    hist = [json.loads(l) for l in lines_of(["-p", port, "--latency-history", "--json",
                                             "-i", "0.1", "--percentiles", "90"], 40)]
    assert all("min" in h or set(h) == {"range_seconds"} for h in hist)
    assert any("range_seconds" in h for h in hist)
    assert all(set(h["percentiles"]) == {"p90"} for h in hist if "min" in h)

    dist = [json.loads(l) for l in lines_of(["-p", port, "--latency-dist", "--json",
                                             "-i", "0.1"], 2)]
    assert len(dist) == 2
    for row in dist:
        assert len(row["buckets"]) == 31 and row["buckets"][-1]["max_us"] is None
        assert sum(b["count"] for b in row["buckets"]) == row["samples"] > 0


def test_standard_latency_line_with_percentiles(server):
    p = subprocess.Popen([bin_path("vorn-cli"), "-p", str(server.port), "--latency",
                          "--percentiles", "50,99.9"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={"FAKETTY": "1", "HOME": "/nonexistent"})
    time.sleep(0.5 * SLOW)
    p.kill()
    out, _ = p.communicate()
    assert re.search(rb"\x1b\[0G\x1b\[2Kmin: \d+, max: \d+, avg: \d+\.\d\d, p50: \d+, "
                     rb"p99\.9: \d+ \(\d+ samples\)", out), out


@pytest.mark.parametrize("args,mode", [
    (["--pipe"], "--pipe"),
    (["--lru-test", "10"], "--lru-test"),
    (["--intrinsic-latency", "1"], "--intrinsic-latency"),
    (["--replica"], "--replica"),
    (["--vdb", "/nonexistent/x"], "--vdb"),
    (["--cluster", "check", "127.0.0.1:1"], "--cluster"),
])
def test_modes_without_json_refuse_it(server, args, mode):
    r = cli(server, "--json", *args)
    assert r.returncode == 1
    assert r.stderr == f"{mode} has no JSON output form; run it without --json.\n".encode()


# ---- Ctrl-C, --cursor, --count ----

def interrupted_run(server, args):
    """Runs a walk slowed down by -i, interrupts it in the middle and returns
    (exit status, stdout)."""
    p = subprocess.Popen([bin_path("vorn-cli"), "-p", str(server.port), "--count", "1",
                          "-i", "0.4", *args], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The intro goes to standard error with --json, once the handler is in.
        p.stderr.readline()
        time.sleep(0.2 * SLOW)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=10 * SLOW)
        return p.returncode, out
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.mark.parametrize("mode,probe", [
    ("--keystats", '"MEMORY" "USAGE"'),
    ("--memkeys", '"MEMORY" "USAGE"'),
    ("--bigkeys", '"STRLEN"'),
    ("--hotkeys", '"OBJECT" "FREQ"'),
])
def test_interrupt_then_resume_covers_every_key_once(server, mode, probe):
    keys = [f"k{i:03d}" for i in range(250)]
    fill(server, *[("SET", k, "v") for k in keys],
         ("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu"))
    hook(server, "HISTORY", "CLEAR")
    status, out = interrupted_run(server, [mode, "--json"])
    assert status == 130
    first = json.loads(out)
    assert first["complete"] is False and first["cursor"] != 0
    assert 0 < first["keys_sampled"] < len(keys)
    seen = [h for h in history(server) if h.startswith(probe)]

    hook(server, "HISTORY", "CLEAR")
    r = cli(server, mode, "--json", "--count", "1", "--cursor", str(first["cursor"]),
            timeout=30)
    second = json.loads(r.stdout)
    assert r.returncode == 0 and second["complete"] is True
    seen += [h for h in history(server) if h.startswith(probe)]

    assert first["keys_sampled"] + second["keys_sampled"] == len(keys)
    asked = sorted(re.search(r'"(k\d+)"', h).group(1) for h in seen)
    assert asked == keys


def test_interrupted_text_report_names_the_cursor(server):
    fill(server, *[("SET", f"k{i:03d}", "v") for i in range(250)])
    p = subprocess.Popen([bin_path("vorn-cli"), "-p", str(server.port), "--count", "1",
                          "-i", "1", "--bigkeys"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The walk pauses a second every 100 SCAN calls: it lasts over two
        # seconds however fast the build, and has begun well before this.
        time.sleep(0.6)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=10 * SLOW)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 130
    m = re.search(rb"\nInterrupted: the walk stopped at SCAN cursor (\d+); "
                  rb"resume with --cursor (\d+)\n$", out)
    assert m and m.group(1) == m.group(2) and int(m.group(1)) > 0
    assert b"\n-------- summary -------\n" in out


def test_count_and_cursor_reach_every_walk(server):
    fill(server, *[("SET", f"k{i:02d}", "v") for i in range(30)],
         ("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu"))
    for mode in ("--scan", "--bigkeys", "--memkeys", "--hotkeys", "--keystats"):
        hook(server, "HISTORY", "CLEAR")
        r = cli(server, mode, "--count", "7")
        assert r.returncode == 0, (mode, r.stderr)
        scans = [h for h in history(server) if h.startswith('"SCAN"')]
        assert scans and all(h.endswith('"COUNT" "7"') for h in scans), mode
        assert len(scans) == 5, mode  # 30 keys in steps of 7
    # Starting from a cursor skips what lies before it.
    c = RawConn(port=server.port)
    cursor, first = c.cmd("SCAN", "0", "COUNT", "10")
    r = cli(server, "--scan", "--cursor", cursor.decode())
    assert len(r.stdout.split()) == 20 and not set(first) & set(r.stdout.split())


@pytest.mark.parametrize("args,what", [
    (["--top", "0"], b"(expected a whole number, 1-10000)"),
    (["--cursor", "-1"], b"(expected a whole number, 0-18446744073709551615)"),
    (["--cursor", "18446744073709551616"], b"(expected a whole number, 0-18446744073709551615)"),
    (["--count", "0"], b"(expected a whole number, 1-2147483647)"),
    (["--keystats-samples", "x"], b"(expected a whole number, 0-4294967295)"),
    (["--percentiles", "50,,99"], b"comma-separated"),
    (["--percentiles", "101"], b"comma-separated"),
    (["--percentiles", "0"], b"comma-separated"),
    (["--percentiles", ",".join(["50"] * 17)], b"at most 16"),
])
def test_bad_option_values(args, what):
    r = run_cli(args + ["--keystats"])
    assert r.returncode == 1 and what in r.stderr


# ---- --all-nodes ----

@pytest.fixture
def cluster3x3(start_cluster_nodes):
    """3 masters and 3 replicas; 40 keys on each master (string sizes tell
    the masters apart), copied to the replicas. Returns (ports, keys)."""
    from conftest import build_cluster, wait_until
    from cluster_keys import slot_keys
    s = start_cluster_nodes(6)
    ports = s.cluster_ports
    build_cluster(ports, replicas=1)
    keys = {}
    for m, slot in enumerate((100, 6000, 12000)):
        c = RawConn(port=ports[m])
        c.cmd("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu")
        for i, k in enumerate(slot_keys(slot, 40, prefix=f"m{m}:")):
            assert c.cmd("SET", k, "v" * (m * 100 + i + 1)) == "OK"
            keys[k.encode()] = ports[m]
        c.close()
    # The replicas have the copies: a walk of every node would count twice.
    assert wait_until(lambda: RawConn(port=ports[5]).cmd("DBSIZE") == 40)
    return ports, keys


def test_all_nodes_walks_every_master_once(cluster3x3):
    ports, keys = cluster3x3
    entry = ["-p", str(ports[4])]  # a replica names its cluster too
    r = run_cli(entry + ["--scan", "--all-nodes"])
    assert r.returncode == 0
    assert sorted(r.stdout.split()) == sorted(keys)

    r = run_cli(entry + ["--keystats", "--all-nodes", "--json", "--top", "3", "--count", "7"])
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["keys_sampled"] == 120
    assert doc["cursors"] == {f"127.0.0.1:{p}": 0 for p in ports[:3]}
    assert doc["failed_nodes"] == [] and doc["complete"] is True
    top = doc["top_size"]
    assert [(t["size"], t["node"]) for t in top] == [
        (240, f"127.0.0.1:{ports[2]}"), (239, f"127.0.0.1:{ports[2]}"),
        (238, f"127.0.0.1:{ports[2]}")]
    assert all(keys[t["key"].encode()] == ports[2] for t in top)
    assert doc["types"]["string"]["percentiles"]["max"] == 240

    r = run_cli(entry + ["--bigkeys", "--all-nodes"])
    assert r.returncode == 0
    big = re.search(rb"\nBiggest string found '127\.0\.0\.1:(\d+) \"([^\"]+)\"' has 240 bytes\n",
                    r.stdout)
    assert big and int(big.group(1)) == ports[2] and keys[big.group(2)] == ports[2]
    assert b"Sampled 120 keys in the keyspace!\n" in r.stdout

    doc = json.loads(run_cli(entry + ["--hotkeys", "--all-nodes", "--json"]).stdout)
    assert doc["keys_sampled"] == 120 and len(doc["hotkeys"]) == 16
    assert all(keys[h["key"].encode()] == int(h["node"].split(":")[1]) for h in doc["hotkeys"])


def test_all_nodes_a_failing_node_is_reported_and_the_others_go_on(cluster3x3):
    ports, keys = cluster3x3
    # The second master drops the connection at its first MEMORY USAGE.
    RawConn(port=ports[1]).cmd("DEVHOOK", "CLOSE", "MEMORY USAGE", "1", "0")
    r = run_cli(["-p", str(ports[0]), "--keystats", "--all-nodes", "--json"])
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["failed_nodes"] == [f"127.0.0.1:{ports[1]}"]
    assert doc["keys_sampled"] == 80
    assert f"Node 127.0.0.1:{ports[1]} failed; the walk goes on without it.\n".encode() in r.stderr

    RawConn(port=ports[1]).cmd("DEVHOOK", "CLOSE", "MEMORY USAGE", "1", "0")
    r = run_cli(["-p", str(ports[0]), "--memkeys", "--all-nodes"])
    assert r.returncode == 1
    assert b"Sampled 80 keys in the keyspace!\n" in r.stdout
    assert r.stdout.endswith(f"\nNode 127.0.0.1:{ports[1]} failed: its keys are missing "
                             f"from this report\n".encode())


@pytest.mark.parametrize("args,message", [
    (["--all-nodes", "--stat"], b"--all-nodes needs --scan, --bigkeys, --memkeys, --hotkeys "
                                b"or --keystats.\n"),
    (["--all-nodes", "--scan", "--cursor", "5"],
     b"--cursor resumes one node: use it without --all-nodes.\n"),
])
def test_all_nodes_refusals(server, args, message):
    r = cli(server, *args)
    assert (r.returncode, r.stderr) == (1, message)


def test_all_nodes_needs_a_cluster(server):
    r = cli(server, "--scan", "--all-nodes")
    assert r.returncode == 1 and r.stderr.startswith(b"--all-nodes: CLUSTER NODES failed: ")
