"""vorn-cli --cluster import: every key of a stand-alone source moved (or
copied) to the master of its slot with MIGRATE, the words MIGRATE carries,
the checks made before anything moves, and an import that stops midway
saying truly what moved and what did not.

The source is a stand-alone vorn-devserver, or (for the password cases) a
node of the cluster's own process that is not part of the cluster and whose
INFO says cluster_enabled:0."""
import re
import time

import pytest

from cluster_cli import addrs, cli_cluster, raw
from conftest import RawConn, build_cluster, free_port, wait_until


def history(port):
    c = RawConn(port=port)
    try:
        return [h.decode(errors="replace") for h in c.cmd("DEVHOOK", "HISTORY")
                if not h.startswith(b'"DEVHOOK"')]
    finally:
        c.close()


def make_source(port, keys, password=None, user=None):
    """Fills the node on port with keys (value: 'v-' + key) and makes it look
    like a stand-alone server."""
    c = RawConn(port=port)
    if password is not None:
        args = ("AUTH", user, password) if user else ("AUTH", password)
        assert c.cmd(*args) == "OK"
    if b"cluster_enabled:1" in bytes(c.cmd("INFO")):
        assert c.cmd("DEVHOOK", "CLUSTER", "ANYSLOT", "ON") == "OK"
        assert c.cmd("DEVHOOK", "INFO", "cluster_enabled", "0") == "OK"
    for k in keys:
        assert c.cmd("SET", k, "v-" + k) == "OK"
    c.close()


def owner_ports(ports, keys, password=None):
    """key -> the client port of the master serving its slot."""
    c = raw(ports[0], password)
    slots = c.cmd("CLUSTER", "SLOTS")
    owners = {}
    for k in keys:
        slot = c.cmd("CLUSTER", "KEYSLOT", k)
        owners[k] = next(int(e[2][1]) for e in slots if e[0] <= slot <= e[1])
    c.close()
    return owners


def values_in_cluster(ports, keys, password=None):
    owners = owner_ports(ports, keys, password)
    conns = {p: raw(p, password) for p in set(owners.values())}
    got = {k: conns[owners[k]].cmd("GET", k) for k in keys}
    for c in conns.values():
        c.close()
    return got


@pytest.fixture
def cluster_and_source(start_cluster_nodes, start_server):
    srv = start_cluster_nodes(3)
    ports = srv.cluster_ports
    build_cluster(ports)
    return ports, start_server("--enable-test-hooks").port


KEYS = [f"key:{i}" for i in range(2500)] + ["{user1000}.following", "{user1000}.followers",
                                              "with space", "foo{}{bar}"]


def test_import_moves_every_key(cluster_and_source):
    ports, src = cluster_and_source
    make_source(src, KEYS)
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", timeout=120)
    assert (status, err) == (0, ""), out[-2000:] + err
    assert out.startswith(f">>> Importing data from 127.0.0.1:{src} to cluster "
                          f"127.0.0.1:{ports[0]}\n>>> Performing Cluster Check")
    assert f"*** Importing {len(KEYS)} keys from DB 0\n" in out
    owners = owner_ports(ports, KEYS)
    moved = re.findall(r"^Migrating (.*) to 127\.0\.0\.1:(\d+): OK$", out, re.M)
    assert sorted(moved) == sorted((k, str(owners[k])) for k in KEYS)
    assert out.endswith("OK\n")
    # More keys than one SCAN step of 1000 returns: the cursor was followed
    # (the history keeps the last 1000 commands, the final steps).
    scans = [h for h in history(src) if h.startswith('"SCAN"')]
    assert scans and all(re.fullmatch(r'"SCAN" "[1-9]\d*" "COUNT" "1000"', h) for h in scans)
    assert values_in_cluster(ports, KEYS) == {k: b"v-" + k.encode() for k in KEYS}
    assert raw(src).cmd("DBSIZE") == 0


def test_import_copy_and_replace(cluster_and_source):
    ports, src = cluster_and_source
    keys = ["a", "b", "c"]
    make_source(src, keys)
    owner = owner_ports(ports, ["b"])["b"]
    assert raw(owner).cmd("SET", "b", "old") == "OK"
    # A key already in the cluster stops the import without REPLACE.
    status, out, _ = cli_cluster("import", f"127.0.0.1:{ports[1]}", "--cluster-from",
                                 f"127.0.0.1:{src}", "--cluster-copy")
    assert status == 1
    copied = re.findall(r"^Migrating (.*) to .*: OK$", out, re.M)
    assert out.endswith(f"Migrating b to 127.0.0.1:{owner}: Source 127.0.0.1:{src} replied with "
                        "error:\nERR Target instance replied with error: BUSYKEY Target key "
                        f"name already exists.\n[ERR] Import stopped: {len(copied)} keys copied to "
                        "the cluster (each listed above with OK); key b, where it stopped, is on "
                        f"the source and on 127.0.0.1:{owner} (compare the two copies).\n*** The "
                        "source still holds every key; a new run stops at the first key already "
                        "copied unless --cluster-replace is given.\n")
    assert raw(owner).cmd("GET", "b") == b"old"
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[1]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-replace", "--cluster-copy",
                                   "--cluster-timeout", "5000")
    assert (status, err) == (0, ""), out
    migrates = [h for h in history(src) if h.startswith('"MIGRATE"')]
    assert migrates[-1] == (f'"MIGRATE" "127.0.0.1" "{owner_ports(ports, ["c"])["c"]}" "c" "0" '
                            '"5000" "COPY" "REPLACE"')
    assert values_in_cluster(ports, keys) == {k: b"v-" + k.encode() for k in keys}
    assert raw(src).cmd("DBSIZE") == 3, "COPY leaves the source its keys"


@pytest.mark.parametrize("auth_args,words", [
    (["-a", "s3cret"], '"AUTH" "s3cret"'),
    (["--user", "ops", "-a", "opspw"], '"AUTH2" "ops" "opspw"'),
])
def test_import_carries_the_cluster_password(start_cluster_nodes, auth_args, words):
    srv = start_cluster_nodes(4, "--password", "s3cret", "--user", "ops:opspw")
    ports, src = srv.cluster_ports[:3], srv.cluster_ports[3]
    status, out, err = cli_cluster("create", *addrs(ports), "--cluster-yes", "-a", "s3cret",
                                   "--no-auth-warning")
    assert status == 0, out + err
    make_source(src, ["x", "y"], password="s3cret")
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-from-user", "ops",
                                   "--cluster-from-pass", "opspw", "--cluster-copy",
                                   *auth_args, "--no-auth-warning")
    assert (status, err) == (0, ""), out + err
    c = raw(src, "s3cret")
    migrates = [h.decode() for h in c.cmd("DEVHOOK", "HISTORY") if h.startswith(b'"MIGRATE"')]
    c.close()
    assert len(migrates) == 2
    for m in migrates:
        assert m.endswith(f'"0" "60000" {words} "COPY"'), m
    assert values_in_cluster(ports, ["x", "y"], "s3cret") == {"x": b"v-x", "y": b"v-y"}


def test_import_refusals(cluster_and_source, start_server):
    ports, src = cluster_and_source
    target = f"127.0.0.1:{ports[0]}"
    gone = free_port()
    # Nothing is checked or sent before the options are.
    assert cli_cluster("import", f"127.0.0.1:{gone}") == (
        1, "", "[ERR] Option '--cluster-from' is required for subcommand 'import'.\n")
    assert cli_cluster("import", f"127.0.0.1:{gone}", "--cluster-from", "nohost") == (
        1, "", "[ERR] Invalid --cluster-from host. You need to pass a valid address "
               "(ie. 120.0.0.1:7000).\n")
    status, out, err = cli_cluster("import", target, "--cluster-from", f"127.0.0.1:{gone}")
    assert status == 1
    assert err.startswith(f"Could not connect to Vorn at 127.0.0.1:{gone}: ") and err.endswith(".\n")
    # A cluster node as the source.
    status, out, _ = cli_cluster("import", target, "--cluster-from", f"127.0.0.1:{ports[2]}")
    assert status == 1 and out.endswith("[ERR] The source node should not be a cluster node.\n")
    # A source that wants a password it was not given.
    locked = start_server("--password", "pw")
    status, out, err = cli_cluster("import", target, "--cluster-from",
                                   f"127.0.0.1:{locked.port}")
    assert status == 1
    assert out.endswith(f"Source 127.0.0.1:{locked.port} replied with error:\nNOAUTH "
                        "Authentication required.\n"), out + err


def on_source(src, keys):
    c = raw(src)
    try:
        return {k for k in keys if c.cmd("EXISTS", k) == 1}
    finally:
        c.close()


STOP_KEYS = [f"k:{i}" for i in range(40)]


def set_up_stop(ports, src, keys, fault):
    """Fills the source with keys and sets up the fault that stops the
    import; returns the port of the master of k:7, the key it is about."""
    make_source(src, keys)
    owner = owner_ports(ports, ["k:7"])["k:7"]
    if fault == "busy":
        assert raw(owner).cmd("SET", "k:7", "old") == "OK"
    elif fault == "source refuses":
        assert raw(src).cmd("DEVHOOK", "FAIL", "MIGRATE", 1, "ERR no moves today") == "OK"
    elif fault == "target refuses":
        assert raw(owner).cmd("DEVHOOK", "FAIL", "RESTORE", 1, "ERR no room") == "OK"
    else:
        assert raw(owner).cmd("DEVHOOK", "DELAY", "RESTORE", 1, 2500) == "OK"
    return owner


@pytest.mark.parametrize("fault,state", [
    # A key the cluster already holds with another value.
    ("busy", "is on the source and on {owner} (compare the two copies)"),
    ("source refuses", "is still on the source only"),
    ("target refuses", "is still on the source only"),
    # The target answers after MIGRATE gave up: the key went through anyway.
    ("target slow", "is on the source and on {owner} (compare the two copies)"),
])
def test_import_that_stops_says_what_moved(cluster_and_source, fault, state):
    ports, src = cluster_and_source
    owner = set_up_stop(ports, src, STOP_KEYS, fault)
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-timeout", "1000")
    assert status == 1, out + err
    moved = re.findall(r"^Migrating (.*) to .*: OK$", out, re.M)
    stop = re.findall(r"^Migrating (\S+) to 127\.0\.0\.1:(\d+): (?!OK$)", out, re.M)
    assert len(stop) == 1, out
    stop, at = stop[0]
    if fault != "source refuses":
        assert int(at) == owner
    assert out.endswith(f"[ERR] Import stopped: {len(moved)} keys moved to the cluster (each "
                        f"listed above with OK); key {stop}, where it stopped, "
                        f"{state.format(owner=f'127.0.0.1:{at}')}.\n*** Every key not listed "
                        "with OK is still on the source; run the import again to move the "
                        "rest.\n"), out

    # What the report says is what happened.
    assert on_source(src, STOP_KEYS) == set(STOP_KEYS) - set(moved)
    values = values_in_cluster(ports, STOP_KEYS)
    assert all(values[k] == b"v-" + k.encode() for k in moved)
    assert all(values[k] is None for k in STOP_KEYS if k not in moved and k != stop)
    assert values[stop] == {"busy": b"old", "target slow": b"v-" + stop.encode()}.get(fault)

    # A new run moves the rest.
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-replace")
    assert status == 0, out + err
    assert values_in_cluster(ports, STOP_KEYS) == {k: b"v-" + k.encode() for k in STOP_KEYS}
    assert raw(src).cmd("DBSIZE") == 0


def test_import_gives_up_on_a_silent_source(cluster_and_source):
    ports, src = cluster_and_source
    make_source(src, ["a"])
    c = RawConn(port=src)
    assert c.cmd("DEVHOOK", "DELAY", "MIGRATE", "1", "20000") == "OK"
    c.close()
    t0 = time.time()
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-timeout", "1000")
    took = time.time() - t0
    assert status == 1, out + err
    owner = owner_ports(ports, ['a'])['a']
    assert out.endswith(f"Migrating a to 127.0.0.1:{owner}: [ERR] Import stopped: 0 keys moved "
                        "to the cluster (each listed above with OK); key a, where it stopped, may "
                        f"be on the source, on 127.0.0.1:{owner} or on both.\n*** Every key not "
                        "listed with OK is still on the source; run the import again to move the "
                        "rest.\n")
    assert err.startswith("Error: ")
    # Twice the MIGRATE timeout, well before the source would have answered.
    assert 1.5 < took < 15, took


def test_import_in_batches_one_migrate_per_batch(cluster_and_source):
    """With --cluster-pipeline every key still goes to the master of its
    slot, but in MIGRATE ... KEYS batches of at most that many keys, each
    batch to one master, every key once."""
    ports, src = cluster_and_source
    make_source(src, KEYS)
    assert raw(src).cmd("DEVHOOK", "HISTORY", "CLEAR") == "OK"
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-pipeline", "100", timeout=120)
    assert (status, err) == (0, ""), out[-2000:] + err
    owners = owner_ports(ports, KEYS)
    # Every key's line, whole, naming its master.
    assert sorted(re.findall(r"^Migrating (.*) to 127\.0\.0\.1:(\d+): OK$", out, re.M)) == \
        sorted((k, str(owners[k])) for k in KEYS)
    batches = [re.findall(r'"((?:[^"\\]|\\.)*)"', h) for h in history(src)
               if h.startswith('"MIGRATE"')]
    assert batches and all(b[3] == "" and b[6] == "KEYS" and 1 <= len(b) - 7 <= 100
                           for b in batches), batches[:3]
    assert all(len({owners[k] for k in b[7:]}) == 1 and owners[b[7]] == int(b[2])
               for b in batches)
    assert sorted(k for b in batches for k in b[7:]) == sorted(KEYS)
    # Full batches, but for the last one of each master.
    assert len(batches) <= len(KEYS) // 100 + 3
    assert values_in_cluster(ports, KEYS) == {k: b"v-" + k.encode() for k in KEYS}
    assert raw(src).cmd("DBSIZE") == 0


@pytest.mark.parametrize("fault", ["busy", "source refuses", "target refuses"])
def test_import_batch_that_fails_says_which_keys_moved(cluster_and_source, fault):
    """The first failing batch stops the import; each key of that batch is
    said to have moved or not, and what is said is what happened."""
    ports, src = cluster_and_source
    keys = [f"k:{i}" for i in range(300)]
    owner = set_up_stop(ports, src, keys, fault)
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-pipeline", "20")
    assert status == 1, out + err
    moved = re.findall(r"^Migrating (.*) to .*: OK$", out, re.M)
    m = re.search(r"^\[ERR\] Import stopped: (\d+) keys moved to the cluster \(each listed above "
                  r"with OK\)\.\n((?:\*\*\* The batch of \d+ keys to 127\.0\.0\.1:\d+ failed:\n"
                  r"(?:    .*\n)+)+)\*\*\* Every key not listed with OK is still on the source; "
                  r"run the import again to move the rest\.\n\Z", out, re.M)
    assert m and int(m.group(1)) == len(moved), out[-3000:]
    said = dict(re.findall(r"^    (\S+) (.*)$", m.group(2), re.M))
    assert len(said) <= 20 * 3 and len(said) >= 1
    if fault == "source refuses":
        assert set(said.values()) == {"is still on the source only"}, said
    else:
        # The refused key did not move (or is on both sides), the others
        # of its batch did. The target refuses the first key it is sent.
        refused = {"busy": "is on the source and on 127.0.0.1:{} (compare the two copies)",
                   "target refuses": "is still on the source only"}[fault].format(owner)
        assert sorted(said.values()).count(refused) == 1, said
        if fault == "busy":
            assert said["k:7"] == refused, said
        assert all(v in (refused, f"has moved to 127.0.0.1:{owner}") for v in said.values())
        assert len(said) > 1, said

    # What the report says is what happened.
    left = on_source(src, keys)
    values = values_in_cluster(ports, keys)
    for k in moved:
        assert k not in left and values[k] == b"v-" + k.encode()
    for k, state in said.items():
        assert (k in left) == state.startswith(("is still on the source", "is on the source")), k
        assert (values[k] is not None) == (not state.startswith("is still on the source")), k
    for k in set(keys) - set(moved) - set(said):
        assert k in left and values[k] is None, k

    # A new run moves the rest.
    status, out, err = cli_cluster("import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   f"127.0.0.1:{src}", "--cluster-replace", "--cluster-pipeline", 20)
    assert status == 0, out + err
    assert values_in_cluster(ports, keys) == {k: b"v-" + k.encode() for k in keys}
