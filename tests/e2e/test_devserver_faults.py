"""vorn-devserver fault hooks over raw sockets: partitions of bus and client
traffic between nodes of separate processes, the MIGRATE pace with a node
killed inside a slot move, and the length of the FORGET ban."""
import os
import signal
import time

import pytest

from conftest import (SLOW, Err, RawConn, become_replica, build_cluster, cluster_nodes_text,
                      wait_until)

TIMEOUT_MS = 400


def flags(port, node_id):
    """The flags node_id has in the view of the node on port ([] when unknown)."""
    for line in cluster_nodes_text(port).splitlines():
        f = line.split(" ")
        if f[0] == node_id:
            return f[2].split(",")
    return []


def link(port, node_id):
    line = next(l for l in cluster_nodes_text(port).splitlines() if l.startswith(node_id))
    return line.split(" ")[7]


def healthy(port, node_id):
    return (not {"fail", "fail?"} & set(flags(port, node_id))
            and link(port, node_id) == "connected")


@pytest.fixture
def procs(start_server):
    """Three cluster nodes, each in a process of its own, joined as three
    masters with a short node timeout: (servers, ports, ids)."""
    servers = [start_server("--cluster-enabled", "yes", "--enable-test-hooks") for _ in range(3)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports)
    for p in ports:
        assert RawConn(port=p).cmd("CONFIG", "SET", "cluster-node-timeout", TIMEOUT_MS) == "OK"
    return servers, ports, ids


def hook(port, *args):
    return RawConn(port=port).cmd("DEVHOOK", *args)


# ---- partitions of the bus ----

@pytest.mark.parametrize("mode", ["DROP", "BLACKHOLE"])
def test_bus_partition_fails_the_node_and_heal_brings_it_back(procs, mode):
    servers, ports, ids = procs
    a, b, c = ports
    # Both directions, hooked on the cut-off node alone: the bus recognises
    # its peers by ID either way.
    t0 = time.time()
    for peer in ids[:2]:
        assert hook(c, "PARTITION", peer, mode, "BUS", "BOTH") == "OK"
    assert hook(c, "PARTITIONS") == [f"{peer} {mode.lower()} bus both".encode()
                                     for peer in ids[:2]]
    assert wait_until(lambda: "fail" in flags(a, ids[2]) and "fail" in flags(b, ids[2]),
                      timeout=10)
    assert time.time() - t0 > TIMEOUT_MS / 1000  # like a dead node: not before the timeout
    assert wait_until(lambda: all("fail?" in flags(c, i) for i in ids[:2]))
    if mode == "DROP":
        assert link(a, ids[2]) == link(c, ids[0]) == "disconnected"
    # Client traffic was not cut.
    assert RawConn(port=c).cmd("CLUSTER", "MYID") == ids[2].encode()

    assert hook(c, "HEAL") == "OK"
    assert hook(c, "PARTITIONS") == []
    assert wait_until(lambda: healthy(a, ids[2]) and healthy(b, ids[2])
                      and healthy(c, ids[0]) and healthy(c, ids[1]), timeout=10)


@pytest.mark.parametrize("direction,blind", [("OUT", 0), ("IN", 1)])
def test_bus_partition_in_one_direction(procs, direction, blind):
    """A cut on node 0 from node 1: OUT closes node 0's own link (node 0
    stops hearing node 1), IN the link of node 1 to it (node 1 stops hearing
    node 0). The peer is named by the address of its client port."""
    servers, ports, ids = procs
    assert hook(ports[0], "PARTITION", f"127.0.0.1:{ports[1]}", "DROP", "BUS",
                direction) == "OK"
    other = 1 - blind
    assert wait_until(lambda: "fail?" in flags(ports[blind], ids[other]), timeout=10)
    assert "fail?" not in flags(ports[other], ids[blind])
    a, b = ports[:2]
    assert hook(a, "HEAL", f"localhost:{b}") == "OK"
    assert wait_until(lambda: healthy(a, ids[1]) and healthy(b, ids[0]), timeout=10)


def test_partition_hook_errors(procs):
    servers, ports, ids = procs
    a = ports[0]
    for args, error in [
        (("PARTITION", ids[0], "DROP"), "ERR a node cannot be partitioned from itself"),
        (("PARTITION", f"127.0.0.1:{a}", "DROP"), "ERR a node cannot be partitioned from itself"),
        (("PARTITION", "somewhere", "DROP"),
         "ERR node must be a node ID or the ip:port of its client port"),
        (("PARTITION", ids[1], "LOSE"), "ERR syntax error"),
        (("PARTITION", ids[1], "DROP", "BUS", "BUS"), "ERR syntax error"),
        (("PARTITION", ids[1]), "ERR syntax: DEVHOOK PARTITION node DROP|BLACKHOLE "
                                "[BUS|CLIENT|ALL] [IN|OUT|BOTH]"),
        (("THROTTLE", "MIGRATE", "-1"),
         "ERR syntax: DEVHOOK THROTTLE MIGRATE keys-per-second (0: off)"),
        (("THROTTLE", "RESTORE", "5"),
         "ERR syntax: DEVHOOK THROTTLE MIGRATE keys-per-second (0: off)"),
    ]:
        assert hook(a, *args) == Err(error), args
    # The same cut again replaces the earlier one; defaults are ALL BOTH.
    assert hook(a, "PARTITION", ids[1], "DROP") == "OK"
    assert hook(a, "PARTITION", ids[1].upper(), "BLACKHOLE", "BOTH", "ALL") == "OK"
    assert hook(a, "PARTITION", f"127.0.0.1:{ports[2]}", "DROP", "OUT") == "OK"
    assert hook(a, "PARTITIONS") == [f"{ids[1]} blackhole all both".encode(),
                                     f"127.0.0.1:{ports[2]} drop all out".encode()]
    assert hook(a, "HEAL", ids[1]) == "OK"
    assert hook(a, "PARTITIONS") == [f"127.0.0.1:{ports[2]} drop all out".encode()]
    assert hook(a, "RESET") == "OK"
    assert hook(a, "PARTITIONS") == []


# ---- partitions of client traffic ----

@pytest.fixture(params=["processes", "one process"])
def mover(request, start_server):
    """A source and a target node, in two processes or in one (where MIGRATE
    runs in memory), with slot of {b} migrating from the source to the
    target: (source port, target port, target id)."""
    if request.param == "processes":
        servers = [start_server("--cluster-enabled", "yes", "--enable-test-hooks")
                   for _ in range(2)]
        ports = [s.port for s in servers]
    else:
        ports = start_server("--cluster-nodes", "2", "--enable-test-hooks").cluster_ports
    ids = build_cluster(ports)  # {b} is in the first half, on the first node
    src, dst = RawConn(port=ports[0]), RawConn(port=ports[1])
    assert src.cmd("SET", "{b}k", "v") == "OK"
    slot = src.cmd("CLUSTER", "KEYSLOT", "{b}")
    assert dst.cmd("CLUSTER", "SETSLOT", slot, "IMPORTING", ids[0]) == "OK"
    assert src.cmd("CLUSTER", "SETSLOT", slot, "MIGRATING", ids[1]) == "OK"
    return ports[0], ports[1], ids[1]


def timed(conn, *args):
    t0 = time.time()
    reply = conn.cmd(*args)
    return reply, time.time() - t0


def test_client_partition_cuts_migrate(mover):
    source, target, target_id = mover
    src = RawConn(port=source)
    migrate = ("MIGRATE", "127.0.0.1", target, "{b}k", 0, 600)

    # DROP: refused at once, whether named by address or by ID.
    for name in (f"127.0.0.1:{target}", target_id):
        assert hook(source, "PARTITION", name, "DROP", "CLIENT", "OUT") == "OK"
        reply, took = timed(src, *migrate)
        assert reply == Err("IOERR error or timeout connecting to the client")
        assert took < 0.5 * SLOW
        assert hook(source, "HEAL") == "OK"
    # BLACKHOLE: nothing comes back, the timeout is waited out.
    assert hook(source, "PARTITION", target_id, "BLACKHOLE", "CLIENT") == "OK"
    reply, took = timed(src, *migrate)
    assert reply == Err("IOERR error or timeout reading to target instance")
    assert 0.55 < took < 3 * SLOW
    assert src.cmd("GET", "{b}k") == b"v"
    # Cuts that do not cover this node's connections to the target's client
    # port leave MIGRATE alone.
    assert hook(source, "HEAL", target_id) == "OK"
    assert hook(source, "PARTITION", target_id, "DROP", "CLIENT", "IN") == "OK"
    assert hook(source, "PARTITION", target_id, "DROP", "BUS", "OUT") == "OK"
    assert src.cmd(*migrate) == "OK"
    tgt = RawConn(port=target)
    assert tgt.cmd("ASKING") == "OK" and tgt.cmd("GET", "{b}k") == b"v"
    assert src.cmd("GET", "{b}k").startswith("ASK")  # gone from the source


def test_client_partition_of_a_replica_link(start_server):
    """A master recognises a replica's link by the client port it announced;
    the replica recognises its link by the master's address."""
    master = start_server("--enable-test-hooks")
    m = RawConn(port=master.port)
    rep = RawConn(port=master.port)
    assert rep.cmd("REPLCONF", "listening-port", 7123) == "OK"
    become_replica(rep)

    assert hook(master.port, "PARTITION", "127.0.0.1:7123", "BLACKHOLE", "CLIENT", "IN") == "OK"
    m.cmd("SET", "during", "1")
    assert rep.read_all(wait=0.4) == b""
    assert hook(master.port, "HEAL") == "OK"
    assert rep.read_reply() == [b"SELECT", b"0"]
    assert rep.read_reply() == [b"SET", b"during", b"1"]

    assert hook(master.port, "PARTITION", "127.0.0.1:7123", "DROP", "CLIENT", "IN") == "OK"
    assert rep.is_closed()
    # Other connections are untouched.
    assert m.cmd("GET", "during") == b"1"


def test_cluster_replica_link_blackholed_then_healed(start_server):
    servers = [start_server("--cluster-enabled", "yes", "--enable-test-hooks") for _ in range(2)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports, replicas=1)
    m, r = RawConn(port=ports[0]), RawConn(port=ports[1])
    assert r.cmd("DEVHOOK", "CLUSTER", "ANYSLOT", "ON") == "OK"
    m.cmd("SET", "before", "1")
    assert wait_until(lambda: r.cmd("GET", "before") == b"1")
    assert hook(ports[1], "PARTITION", ids[0], "BLACKHOLE", "CLIENT", "OUT") == "OK"
    m.cmd("SET", "during", "1")
    assert not wait_until(lambda: r.cmd("GET", "during") is not None, timeout=0.5)
    assert hook(ports[1], "HEAL") == "OK"
    # The link stayed open: what the master wrote meanwhile arrives now.
    assert wait_until(lambda: r.cmd("GET", "during") == b"1")


# ---- the MIGRATE pace ----

KEYS = [f"{{b}}k{i:02d}" for i in range(40)]


@pytest.fixture
def pair(start_server):
    """A source and a target node in two processes, the slot of {b} moving
    from one to the other, the source holding KEYS: (servers, ports)."""
    servers = [start_server("--cluster-enabled", "yes", "--enable-test-hooks") for _ in range(2)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports)  # {b} is in the first half, on the first node
    src, dst = RawConn(port=ports[0]), RawConn(port=ports[1])
    for k in KEYS:
        assert src.cmd("SET", k, k) == "OK"
    slot = src.cmd("CLUSTER", "KEYSLOT", "{b}")
    assert dst.cmd("CLUSTER", "SETSLOT", slot, "IMPORTING", ids[0]) == "OK"
    assert src.cmd("CLUSTER", "SETSLOT", slot, "MIGRATING", ids[1]) == "OK"
    return servers, ports


def keys_on(port):
    c = RawConn(port=port)
    c.cmd("DEVHOOK", "CLUSTER", "ANYSLOT", "ON")
    return {k.decode() for k in c.cmd("KEYS", "*")}


def test_throttled_migrate_takes_its_time(pair):
    servers, (source, target) = pair
    src = RawConn(port=source)
    assert hook(source, "THROTTLE", "MIGRATE", 20) == "OK"
    reply, took = timed(src, "MIGRATE", "127.0.0.1", target, "", 0, 5000, "KEYS", *KEYS)
    assert reply == "OK"
    assert 1.7 < took < 5 * SLOW  # 39 gaps of 50 ms
    assert keys_on(target) == set(KEYS) and keys_on(source) == set()
    # Off again: the keys go in one exchange.
    assert hook(source, "THROTTLE", "MIGRATE", 0) == "OK"
    assert src.cmd("DEVHOOK", "CLUSTER", "ANYSLOT", "ON") == "OK"
    for k in KEYS:
        src.cmd("SET", k, "again")
    reply, took = timed(src, "MIGRATE", "127.0.0.1", target, "", 0, 5000, "REPLACE", "KEYS",
                        *KEYS)
    assert reply == "OK" and took < 1 * SLOW
    assert keys_on(source) == set()


def kill(server):
    os.kill(server.proc.pid, signal.SIGKILL)
    server.proc.wait(timeout=5)


def test_target_killed_inside_a_throttled_migrate(pair):
    servers, (source, target) = pair
    assert hook(source, "THROTTLE", "MIGRATE", 10) == "OK"
    src = RawConn(port=source, timeout=10)
    src.send("MIGRATE", "127.0.0.1", target, "", 0, 2000, "KEYS", *KEYS)
    assert wait_until(lambda: len(keys_on(target)) >= 5)
    landed = keys_on(target)
    kill(servers[1])
    assert src.read_reply().startswith("IOERR")
    left = keys_on(source)
    # What the target had taken left the source; the rest stayed, but for
    # the key or two that crossed between the look and the kill.
    assert not landed & left
    assert 0 < len(left) < len(KEYS) - 4
    assert len(set(KEYS) - landed - left) <= 3


def test_source_killed_inside_a_throttled_migrate(pair):
    servers, (source, target) = pair
    assert hook(source, "THROTTLE", "MIGRATE", 10) == "OK"
    src = RawConn(port=source)
    src.send("MIGRATE", "127.0.0.1", target, "", 0, 2000, "KEYS", *KEYS)
    assert wait_until(lambda: len(keys_on(target)) >= 5)
    kill(servers[0])
    moved = keys_on(target)
    # Keys leave one at a time, in the order given.
    assert moved == set(KEYS[:len(moved)]) and len(moved) < len(KEYS)


# ---- the FORGET ban ----

def test_forget_ban_length_is_configurable(start_cluster_nodes):
    srv = start_cluster_nodes(3)
    ports = srv.cluster_ports
    ids = build_cluster(ports)
    a = RawConn(port=ports[0])
    assert a.cmd("CONFIG", "GET", "cluster-forget-ttl") == [b"cluster-forget-ttl", b"60"]
    assert a.cmd("CONFIG", "SET", "cluster-forget-ttl", "1") == "OK"
    t0 = time.time()
    assert a.cmd("CLUSTER", "FORGET", ids[2]) == "OK"
    assert ids[2] not in cluster_nodes_text(ports[0])
    # The others still know it, and their gossip brings it back once the
    # ban is over.
    assert wait_until(lambda: ids[2] in cluster_nodes_text(ports[0]), timeout=5)
    assert time.time() - t0 >= 0.95
    assert wait_until(lambda: "handshake" not in cluster_nodes_text(ports[0]))
