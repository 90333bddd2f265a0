"""vorn-devserver replicas and failover, with every node in a process of its
own, the way a real cluster fails: replicas copy what their master already
holds, come back after a cut link, follow another master in full, and take a
failed master's slots with every key it had; the old master, back, follows
the new one."""
import os
import signal
import subprocess

import pytest

from cluster_keys import crc16
from conftest import SLOW, Err, RawConn, bin_path, build_cluster, wait_until


def info(port, section="replication"):
    text = bytes(RawConn(port=port).cmd("INFO", section)).decode()
    return dict(l.split(":", 1) for l in text.splitlines() if ":" in l)


def fill(port, n, prefix="k"):
    c = RawConn(port=port)
    for i in range(n):
        c.send("SET", f"{prefix}{i}", f"v{i}")
    for _ in range(n):
        assert c.read_reply() == "OK"
    c.close()


def link_up(port):
    return info(port).get("master_link_status") == "up"


def kill_replica_links(master_port):
    """Closes every replica connection of the master (the link is cut)."""
    c = RawConn(port=master_port)
    lines = bytes(c.cmd("CLIENT", "LIST")).decode().splitlines()
    ids = [l.split()[0][3:] for l in lines if "cmd=psync" in l]
    for i in ids:
        assert c.cmd("CLIENT", "KILL", "ID", i) == 1
    return len(ids)


def test_replica_copies_existing_data_and_follows_the_stream(start_server):
    master = start_server()
    fill(master.port, 500)
    replica = start_server("--replicaof", f"127.0.0.1:{master.port}")
    r = RawConn(port=replica.port)
    assert wait_until(lambda: r.cmd("DBSIZE") == 500)
    RawConn(port=master.port).cmd("SET", "later", "1")
    assert wait_until(lambda: r.cmd("GET", "later") == b"1")
    assert r.cmd("SET", "x", "1") == Err("READONLY You can't write against a read only replica.")
    ri, mi = info(replica.port), info(master.port)
    assert (ri["role"], ri["master_host"], ri["master_port"], ri["master_link_status"]) == \
        ("slave", "127.0.0.1", str(master.port), "up")
    assert (mi["role"], mi["connected_slaves"]) == ("master", "1")
    assert f"port={replica.port}" in mi["slave0"]
    assert wait_until(lambda: info(replica.port)["slave_repl_offset"]
                      == info(master.port)["master_repl_offset"])
    # No longer a replica: it keeps the data and takes writes.
    assert r.cmd("REPLICAOF", "NO", "ONE") == "OK"
    assert r.cmd("SET", "x", "1") == "OK" and r.cmd("DBSIZE") == 502
    assert info(replica.port)["role"] == "master"


def test_replica_resynchronises_after_its_link_is_cut(start_server):
    master = start_server()
    fill(master.port, 200)
    replica = start_server("--replicaof", f"127.0.0.1:{master.port}")
    assert wait_until(lambda: link_up(replica.port))
    assert kill_replica_links(master.port) == 1
    # Written while the replica is away, and deleted: both must show after.
    m = RawConn(port=master.port)
    fill(master.port, 50, prefix="during")
    assert m.cmd("DEL", "k0") == 1
    r = RawConn(port=replica.port)
    assert wait_until(lambda: r.cmd("DBSIZE") == 249 and r.cmd("GET", "during49") == b"v49")
    assert r.cmd("EXISTS", "k0") == 0
    assert link_up(replica.port)


def test_replicaof_another_master_replaces_the_data(start_server):
    a, b = start_server(), start_server()
    fill(a.port, 30, prefix="a")
    fill(b.port, 20, prefix="b")
    replica = start_server("--replicaof", f"127.0.0.1:{a.port}")
    r = RawConn(port=replica.port)
    assert wait_until(lambda: r.cmd("DBSIZE") == 30)
    assert r.cmd("REPLICAOF", "127.0.0.1", b.port) == "OK"
    assert wait_until(lambda: r.cmd("DBSIZE") == 20 and r.cmd("GET", "b3") == b"v3")
    assert r.cmd("EXISTS", "a3") == 0
    assert r.cmd("REPLICAOF", "127.0.0.1", b.port) == "OK Already connected to specified master"


def test_replicaof_refusals(start_server):
    node = start_server("--cluster-enabled", "yes")
    assert RawConn(port=node.port).cmd("REPLICAOF", "127.0.0.1", "1") == \
        Err("ERR REPLICAOF not allowed in cluster mode.")
    plain = start_server()
    assert RawConn(port=plain.port).cmd("REPLICAOF", "127.0.0.1", "0") == \
        Err("ERR Invalid master port")


# ---- clusters of separate processes ----

def slot_of(key):
    return crc16(key.encode()) % 16384


@pytest.fixture
def cluster6(start_server):
    """Three masters and three replicas, each in a process of its own, node
    timeout 400 ms; returns (servers, ports, ids)."""
    servers = [start_server("--cluster-enabled", "yes", "--enable-test-hooks")
               for _ in range(6)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports, replicas=1)
    for p in ports:
        timeout = str(int(400 * SLOW))  # the sanitizers slow every node
        assert RawConn(port=p).cmd("CONFIG", "SET", "cluster-node-timeout", timeout) == "OK"
    return servers, ports, ids


def master_port_for(ports, key):
    return ports[min(2, slot_of(key) * 3 // 16384)]


def write_keys(ports, n):
    conns = {p: RawConn(port=p) for p in ports[:3]}
    keys = [f"key:{i}" for i in range(n)]
    for k in keys:
        conns[master_port_for(ports, k)].send("SET", k, "v-" + k)
    # A node that has not yet heard from its peers answers CLUSTERDOWN, as a
    # freshly built cluster may for a moment: such writes go again.
    again = [k for k in keys if conns[master_port_for(ports, k)].read_reply() != "OK"]
    for k in again:
        c = conns[master_port_for(ports, k)]
        assert wait_until(lambda: c.cmd("SET", k, "v-" + k) == "OK"), k
    return keys


def myself(port):
    line = next(l for l in bytes(RawConn(port=port).cmd("CLUSTER", "NODES")).decode()
                .splitlines() if "myself" in l)
    f = line.split(" ")
    return {"flags": f[2], "master": f[3], "epoch": int(f[6]), "slots": f[8:]}


def read_back(port, keys):
    """Values of keys read through vorn-cli -c from the node on port."""
    script = b"".join(b"GET %s\n" % k.encode() for k in keys)
    r = subprocess.run([bin_path("vorn-cli"), "-c", "-p", str(port)], input=script,
                       capture_output=True, timeout=60)
    return [l for l in r.stdout.decode().splitlines() if not l.startswith("-> Redirected")]


def test_a_killed_master_fails_over_with_every_key(cluster6):
    servers, ports, ids = cluster6
    keys = write_keys(ports, 2000)
    for p in ports[3:]:
        assert wait_until(lambda: link_up(p))
    # The replicas have all of it before the master dies.
    assert wait_until(lambda: info(ports[3])["slave_repl_offset"]
                      == info(ports[0])["master_repl_offset"])
    servers[0].proc.send_signal(signal.SIGKILL)
    servers[0].proc.wait(timeout=10)
    assert wait_until(lambda: "master" in myself(ports[3])["flags"], timeout=10)
    assert myself(ports[3])["slots"] == ["0-5460"]
    assert myself(ports[3])["epoch"] > 6  # a new epoch, above every earlier one
    # Every other node sees the promoted replica own the slots.
    for p in ports[1:3] + ports[4:]:
        assert wait_until(lambda: any(l.startswith(ids[3]) and "0-5460" in l for l in
                                      bytes(RawConn(port=p).cmd("CLUSTER", "NODES"))
                                      .decode().splitlines()))
    assert read_back(ports[1], keys) == ["v-" + k for k in keys]
    r = subprocess.run([bin_path("vorn-cli"), "--cluster", "check", f"127.0.0.1:{ports[1]}"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    out = r.stdout.decode()
    assert "[OK] All 16384 slots covered." in out
    assert f"M: {ids[3]} 127.0.0.1:{ports[3]}" in out


def test_a_paused_master_comes_back_as_a_replica_of_the_new_one(cluster6):
    servers, ports, ids = cluster6
    keys = write_keys(ports, 300)
    assert wait_until(lambda: link_up(ports[4]))
    os.kill(servers[1].proc.pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: "master" in myself(ports[4])["flags"], timeout=10)
    finally:
        os.kill(servers[1].proc.pid, signal.SIGCONT)
    assert wait_until(lambda: myself(ports[1])["master"] == ids[4], timeout=10)
    assert "slave" in myself(ports[1])["flags"]
    assert wait_until(lambda: link_up(ports[1]))
    old = RawConn(port=ports[1])
    mine = [k for k in keys if master_port_for(ports, k) == ports[1]]
    assert wait_until(lambda: old.cmd("DBSIZE") == len(mine))
    assert read_back(ports[0], keys) == ["v-" + k for k in keys]


def test_writes_that_wait_at_a_stopped_master_are_refused_once_it_was_replaced(cluster6):
    # While a master is stopped, its replica takes over; writes sent to the
    # stopped master wait in its socket beside the answers its peers and its
    # replica sent it meanwhile. Those answers tell what the peers were, not
    # what they are now: none may let the old master acknowledge a write
    # the resynchronisation with the new master would then drop.
    servers, ports, ids = cluster6
    keys = write_keys(ports, 300)
    mine = [k for k in keys if master_port_for(ports, k) == ports[1]][:20]
    assert wait_until(lambda: link_up(ports[4]))
    c = RawConn(port=ports[1])
    os.kill(servers[1].proc.pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: "master" in myself(ports[4])["flags"], timeout=10)
        for k in mine:
            c.send("SET", k, "late")
    finally:
        os.kill(servers[1].proc.pid, signal.SIGCONT)
    answers = [c.read_reply() for _ in mine]
    assert all(isinstance(a, Err) and a.split()[0] in ("CLUSTERDOWN", "MOVED")
               for a in answers), answers
    assert read_back(ports[0], mine) == ["v-" + k for k in mine]


def test_manual_failover_forms(cluster6):
    _, ports, ids = cluster6
    keys = write_keys(ports, 200)
    assert wait_until(lambda: all(link_up(p) for p in ports[3:]))
    master = RawConn(port=ports[0])
    assert master.cmd("CLUSTER", "FAILOVER") == \
        Err("ERR You should send CLUSTER FAILOVER to a replica")
    assert RawConn(port=ports[3]).cmd("CLUSTER", "FAILOVER", "SOON") == Err("ERR syntax error")
    for replica, old, how in ((3, 0, ()), (4, 1, ("FORCE",)), (5, 2, ("TAKEOVER",))):
        assert RawConn(port=ports[replica]).cmd("CLUSTER", "FAILOVER", *how) == "OK"
        assert wait_until(lambda: "master" in myself(ports[replica])["flags"], timeout=10), how
        # The old master follows the new one and the data stays whole.
        assert wait_until(lambda: myself(ports[old])["master"] == ids[replica], timeout=10), how
    assert read_back(ports[0], keys) == ["v-" + k for k in keys]


def test_a_killed_master_restarted_with_its_files_rejoins_as_a_replica(start_server, tmp_path):
    args = ("--cluster-enabled", "yes", "--enable-test-hooks")
    servers = [start_server(*args, "--dir", str(tmp_path / f"n{i}")) for i in range(6)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports, replicas=1)
    for p in ports:
        RawConn(port=p).cmd("CONFIG", "SET", "cluster-node-timeout", str(int(400 * SLOW)))
    keys = write_keys(ports, 500)
    assert wait_until(lambda: link_up(ports[3]))
    assert RawConn(port=ports[0]).cmd("SAVE") == "OK"
    servers[0].proc.send_signal(signal.SIGKILL)
    servers[0].proc.wait(timeout=10)
    assert wait_until(lambda: "master" in myself(ports[3])["flags"], timeout=10)
    # Written to the new master while the old one is away.
    newer = next(f"late:{i}" for i in range(100) if master_port_for(ports, f"late:{i}") == ports[0])
    assert RawConn(port=ports[3]).cmd("SET", newer, "late") == "OK"

    back = start_server(*args, "--dir", str(tmp_path / "n0"))
    assert back.port == ports[0]
    assert wait_until(lambda: myself(ports[0])["master"] == ids[3], timeout=10)
    assert wait_until(lambda: RawConn(port=ports[0]).cmd("DBSIZE")
                      == RawConn(port=ports[3]).cmd("DBSIZE"))
    assert read_back(ports[1], keys + [newer]) == ["v-" + k for k in keys] + ["late"]
    r = subprocess.run([bin_path("vorn-cli"), "--cluster", "check", f"127.0.0.1:{ports[0]}"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout.decode()
    assert f"S: {ids[0]} 127.0.0.1:{ports[0]}" in r.stdout.decode()


def test_cluster_replicate_to_another_master_resynchronises(start_server):
    servers = [start_server("--cluster-enabled", "yes") for _ in range(4)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports, masters=3)  # the fourth replicates the first
    keys = write_keys(ports, 300)
    replica = RawConn(port=ports[3])
    mine = {p: [k for k in keys if master_port_for(ports, k) == p] for p in ports[:3]}
    assert wait_until(lambda: replica.cmd("DBSIZE") == len(mine[ports[0]]))
    # Another master: its keys, all written before, replace the first one's.
    assert replica.cmd("CLUSTER", "REPLICATE", ids[1]) == "OK"
    assert wait_until(lambda: replica.cmd("DBSIZE") == len(mine[ports[1]]) and link_up(ports[3]))
