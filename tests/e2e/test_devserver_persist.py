"""vorn-devserver --dir: restarts that keep a node's identity, view and keys,
the save points (SAVE, SHUTDOWN, SIGTERM, DEVHOOK CRASH), and the refusal to
start from damaged files."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

import snapshot_format
from cluster_cli import cli_cluster, set_keys
from conftest import (SLOW, DevServer, Err, RawConn, bin_path, build_cluster, cluster_nodes_text,
                      cluster_views_agree, free_port, wait_until)


@pytest.fixture
def launch():
    """Factory: launch(dir, *args) starts vorn-devserver with --dir dir and
    the arguments (a --port among them); every process is stopped on exit."""
    servers = []

    def start(d, *args):
        s = DevServer(["--dir", str(d)] + [str(a) for a in args])
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def node(launch, tmp_path):
    """Factory: node(port=None, dir=None) starts a single cluster node with
    test hooks that keeps its files in dir (default tmp_path/n) on port
    (default a free port); call it again with the same values to restart."""

    def start(port=None, d=None, *extra):
        d = d or tmp_path / "n"
        return launch(d, "--cluster-enabled", "yes", "--enable-test-hooks", "--port",
                      port or free_port(), *extra)

    return start


def run_server(*args):
    """Runs vorn-devserver expecting it to end by itself (a refused start)."""
    return subprocess.run([bin_path("vorn-devserver")] + [str(a) for a in args],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=10 * SLOW)


def myid(port):
    return bytes(RawConn(port=port).cmd("CLUSTER", "MYID")).decode()


def own_view(port):
    """The parts of a node's CLUSTER NODES lines that must survive a restart:
    ID, addresses, role flags, master, config epoch and slots (open slots
    included); link state and ping times are left out."""
    out = []
    for line in cluster_nodes_text(port).splitlines():
        f = line.split(" ")
        flags = sorted(x for x in f[2].split(",") if x in ("myself", "master", "slave"))
        out.append((f[0], f[1], ",".join(flags), f[3], f[6], tuple(f[8:])))
    return sorted(out)


def get_anywhere(port, key):
    """GET of a key on the node that owns it, following MOVED from port."""
    for _ in range(3):
        r = RawConn(port=port).cmd("GET", key)
        if not (isinstance(r, Err) and r.startswith("MOVED ")):
            return r
        port = int(r.split()[2].rsplit(":", 1)[1])
    return r


def epochs(port):
    text = bytes(RawConn(port=port).cmd("CLUSTER", "INFO")).decode()
    return tuple(int(re.search(rf"{k}:(\d+)", text).group(1))
                 for k in ("cluster_current_epoch", "cluster_my_epoch"))


def conf_epochs(path):
    """The 'epochs' line of a node file, or None while there is none."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("epochs "):
                    return tuple(int(x) for x in line.split()[1:])
    except FileNotFoundError:
        pass
    return None


# ---- one node ----

def test_restart_keeps_identity_slots_and_keys(node, tmp_path):
    s = node()
    c = RawConn(port=s.port)
    nid = myid(s.port)
    assert c.cmd("CLUSTER", "ADDSLOTSRANGE", 0, 16383) == "OK"
    assert c.cmd("CLUSTER", "SET-CONFIG-EPOCH", 7) == "OK"
    assert c.cmd("SET", "plain", "v") == "OK"
    assert c.cmd("SET", "ttl", "t", "PX", 600000) == "OK"
    assert c.cmd("HSET", "h", "f1", "a", "f2", "b") == 2
    assert c.cmd("RPUSH", "l", "x", "y") == 2
    before = own_view(s.port)
    assert s.stop() == 0

    s2 = node(s.port)
    assert s2.port == s.port and s2.cluster_bus_ports == s.cluster_bus_ports
    c = RawConn(port=s2.port)
    assert myid(s2.port) == nid
    assert own_view(s2.port) == before
    assert epochs(s2.port) == (7, 7)
    assert c.cmd("GET", "plain") == b"v"
    assert 590000 < c.cmd("PTTL", "ttl") <= 600000
    assert c.cmd("HGETALL", "h") == [b"f1", b"a", b"f2", b"b"]
    assert c.cmd("LRANGE", "l", 0, -1) == [b"x", b"y"]
    assert c.cmd("PTTL", "plain") == -1
    assert sorted(os.listdir(tmp_path / "n")) == ["append-0.log", "dump-0.vdb", "nodes-0.conf"]
    # The stop saved everything: the append log starts empty again.
    assert (tmp_path / "n" / "append-0.log").stat().st_size == 0


def test_plain_node_keeps_every_database(launch, tmp_path):
    port = free_port()
    s = launch(tmp_path, "--port", port)
    c = RawConn(port=port)
    assert c.cmd("SET", "k0", "zero") == "OK"
    assert c.cmd("SELECT", 3) == "OK"
    assert c.cmd("SET", "k3", "three", "EX", 1000) == "OK"
    c.send("SHUTDOWN")
    assert c.is_closed() and s.proc.wait(timeout=5 * SLOW) == 0
    # Only the keys: a plain instance has no node file.
    assert sorted(os.listdir(tmp_path)) == ["append-0.log", "dump-0.vdb"]
    keys, _ = snapshot_format.parse((tmp_path / "dump-0.vdb").read_bytes())
    assert keys[(0, b"k0")][:2] == ("string", b"zero")
    assert keys[(3, b"k3")][:2] == ("string", b"three")

    launch(tmp_path, "--port", port)
    c = RawConn(port=port)
    assert c.cmd("GET", "k0") == b"zero"
    assert c.cmd("SELECT", 3) == "OK"
    assert c.cmd("GET", "k3") == b"three" and 990 < c.cmd("TTL", "k3") <= 1000
    assert c.cmd("DBSIZE") == 1


@pytest.mark.parametrize("nosave", [False, True])
def test_crash_hook_saves_unless_told_not_to(node, nosave):
    s = node()
    c = RawConn(port=s.port)
    nid = myid(s.port)
    assert c.cmd("CLUSTER", "ADDSLOTSRANGE", 0, 16383) == "OK"
    assert c.cmd("SET", "before", "1") == "OK"
    assert c.cmd("SAVE") == "OK"
    # NOSAVE writes no node file either: the slots must be in it already.
    assert c.cmd("CLUSTER", "SAVECONFIG") == "OK"
    assert c.cmd("SET", "after", "2") == "OK"
    assert c.cmd("DEL", "before") == 1
    c.send("DEVHOOK", "CRASH", *(["NOSAVE"] if nosave else []))
    # No reply: the connection just ends, and so does the process.
    assert c.read_all(wait=2) == b""
    assert s.proc.wait(timeout=5 * SLOW) == 1

    s2 = node(s.port)
    c = RawConn(port=s2.port)
    assert myid(s2.port) == nid
    want = {"before": b"1", "after": None} if nosave else {"before": None, "after": b"2"}
    assert {k: c.cmd("GET", k) for k in want} == want


def test_sigkill_keeps_every_acknowledged_write_and_the_latest_epochs(node, tmp_path):
    s = node()
    c = RawConn(port=s.port)
    nid = myid(s.port)
    assert c.cmd("CLUSTER", "ADDSLOTSRANGE", 0, 16383) == "OK"
    assert c.cmd("SET", "saved", "yes") == "OK"
    t0 = int(time.time())
    assert c.cmd("BGSAVE") == "Background saving started"
    assert c.cmd("LASTSAVE") >= t0
    assert c.cmd("SET", "unsaved", "kept") == "OK"
    assert c.cmd("SET", "db0-deleted", "x") == "OK" and c.cmd("DEL", "db0-deleted") == 1
    assert c.cmd("CLUSTER", "BUMPEPOCH") == "BUMPED 1"
    assert c.cmd("CLUSTER", "BUMPEPOCH") == "STILL 1"
    # The node file follows the view by itself, with no save command.
    assert wait_until(lambda: conf_epochs(tmp_path / "n" / "nodes-0.conf") == (1, 0))
    s.proc.kill()
    s.proc.wait(timeout=5 * SLOW)

    s2 = node(s.port)
    c = RawConn(port=s2.port)
    assert myid(s2.port) == nid and epochs(s2.port) == (1, 1)
    # The snapshot, then the append log of every write made after it.
    assert c.cmd("GET", "saved") == b"yes" and c.cmd("GET", "unsaved") == b"kept"
    assert c.cmd("EXISTS", "db0-deleted") == 0


def test_append_log_cut_in_a_request_loses_that_request_only(launch, tmp_path):
    d = tmp_path / "plain"
    s = launch(d, "--port", 0)
    c = RawConn(port=s.port)
    assert c.cmd("SELECT", 3) == "OK" and c.cmd("SET", "a", "1") == "OK"
    assert c.cmd("SET", "b", "2") == "OK"
    s.proc.kill()
    s.proc.wait(timeout=5 * SLOW)
    log = d / "append-0.log"
    data = log.read_bytes()
    log.write_bytes(data[:-3])  # the last request cut short, as by a crash mid-write
    s2 = launch(d, "--port", 0)
    c = RawConn(port=s2.port)
    assert c.cmd("SELECT", 3) == "OK"
    assert c.cmd("GET", "a") == b"1" and c.cmd("EXISTS", "b") == 0
    # Garbage in the middle is a damaged file: the start ends with one line.
    s2.stop()
    log.write_bytes(b"*2\r\n$3\r\nGET\r\n!!garbage\r\n" + data)
    r = run_server("--dir", d, "--port", 0)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"vorn-devserver: cannot load '{log}': bad request at "
                                        "offset 0: ")


def test_a_remembered_port_that_is_taken_ends_the_start(launch, tmp_path):
    s = launch(tmp_path, "--cluster-enabled", "yes", "--port", 0)
    port, bus = s.port, s.cluster_bus_ports[0]
    assert s.stop() == 0
    with socket.socket() as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", bus))
        blocker.listen(1)
        r = run_server("--cluster-enabled", "yes", "--port", 0, "--dir", tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == (f"vorn-devserver: cannot listen on 127.0.0.1:{bus}: "
                                 f"Address already in use\n")
    # With the port free again, the node comes back on both of its ports.
    s2 = launch(tmp_path, "--cluster-enabled", "yes", "--port", 0)
    assert (s2.port, s2.cluster_bus_ports) == (port, [bus])


# ---- damaged files ----

@pytest.fixture(scope="module")
def saved_node(tmp_path_factory):
    """A directory left by a stopped single cluster node with slots and keys
    (nodes-0.conf and dump-0.vdb)."""
    d = tmp_path_factory.mktemp("saved")
    s = DevServer(["--cluster-enabled", "yes", "--port", "0", "--dir", str(d)])
    try:
        c = RawConn(port=s.port)
        assert c.cmd("CLUSTER", "ADDSLOTSRANGE", 0, 16383) == "OK"
        for i in range(20):
            assert c.cmd("SET", f"{{a}}{i}", "x" * i) == "OK"
        c.close()
    finally:
        assert s.stop() == 0
    return d


def cut_last_line(b):
    return b[:b.rstrip(b"\n").rfind(b"\n") + 1]


def flip_last_value_byte(b):
    # The byte before the 9-byte end record ends the last key's value.
    return b[:-10] + bytes([b[-10] ^ 0x40]) + b[-9:]


@pytest.mark.parametrize("name,damage,args,reason", [
    ("nodes-0.conf", lambda b: b"hello\nworld\nend\n", [],
     "not a vorn-devserver node file"),
    ("nodes-0.conf", lambda b: b"\x00\xff garbage", [],
     "not a vorn-devserver node file"),
    ("nodes-0.conf", lambda b: b"".join(b.splitlines(True)[:3]) + b"end\n", [],
     "line 2: too few lines"),
    ("nodes-0.conf", lambda b: re.sub(rb"myself [0-9a-f]{40}", b"myself 1234", b), [],
     "line 5: bad node ID '1234'"),
    ("nodes-0.conf", cut_last_line, [],
     "truncated file (no end line)"),
    ("nodes-0.conf", lambda b: b.replace(b"\nend\n", b"\nowner 5 x\nend\n"), [],
     "line 6: unknown record 'owner'"),
    ("nodes-0.conf", lambda b: b, ["--cluster-nodes", 2],
     "line 2: written by a process of 1 cluster nodes; this one has 2"),
    ("dump-0.vdb", lambda b: b[:-5], [],
     "truncated snapshot (in checksum at offset "),
    ("dump-0.vdb", flip_last_value_byte, [],
     "checksum mismatch"),
    ("dump-0.vdb", lambda b: b"", [],
     "truncated snapshot (in header at offset 0)"),
])
def test_damaged_files_end_the_start(saved_node, tmp_path, name, damage, args, reason):
    d = tmp_path / "d"
    shutil.copytree(saved_node, d)
    path = d / name
    path.write_bytes(damage(path.read_bytes()))
    before = {f: (d / f).read_bytes() for f in os.listdir(d)}
    r = run_server("--cluster-enabled", "yes", "--port", 0, "--dir", d, *args)
    assert (r.returncode, r.stdout) == (1, b"")
    err = r.stderr.decode()
    assert err.startswith(f"vorn-devserver: cannot load '{path}': {reason}"), err
    assert err.count("\n") == 1 and err.endswith("\n")
    # Nothing was written over the files the start refused.
    assert {f: (d / f).read_bytes() for f in os.listdir(d)} == before


# ---- clusters ----

def test_whole_process_restart_keeps_nodes_roles_and_ports(launch, tmp_path):
    s = launch(tmp_path, "--cluster-nodes", 4, "--enable-test-hooks", "--port", 0)
    ports = s.cluster_ports
    ids = build_cluster(ports, replicas=1)
    c = RawConn(port=ports[1])
    # An open slot (importing on node 1 from node 0) is part of the view too.
    assert c.cmd("CLUSTER", "SETSLOT", 3, "IMPORTING", ids[0]) == "OK"
    set_keys(ports[0], [f"k{i}" for i in range(30)])
    views = [own_view(p) for p in ports]
    counts = [RawConn(port=p).cmd("DBSIZE") for p in ports[:2]]
    assert s.stop() == 0

    s2 = launch(tmp_path, "--cluster-nodes", 4, "--enable-test-hooks", "--port", 0)
    assert (s2.cluster_ports, s2.cluster_bus_ports) == (ports, s.cluster_bus_ports)
    assert [myid(p) for p in ports] == ids
    assert [own_view(p) for p in ports] == views
    assert any("[3-<-" + ids[0] + "]" in x[5] for x in own_view(ports[1]))
    assert [RawConn(port=p).cmd("DBSIZE") for p in ports[:2]] == counts
    # Peers come back linked, not in handshake.
    assert wait_until(lambda: cluster_views_agree(ports))
    assert wait_until(lambda: "disconnected" not in cluster_nodes_text(ports[2]))


def test_restarted_member_of_a_three_process_cluster_rejoins(launch, tmp_path):
    servers = [launch(tmp_path / f"p{i}", "--cluster-enabled", "yes", "--port", 0)
               for i in range(3)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports)
    keys = [f"key:{i}" for i in range(60)]
    set_keys(ports[0], keys)
    slots_before = own_view(ports[1])
    held = RawConn(port=ports[1]).cmd("DBSIZE")
    assert held > 0
    assert servers[1].stop() == 0

    s = launch(tmp_path / "p1", "--cluster-enabled", "yes", "--port", 0)
    assert s.port == ports[1] and s.cluster_bus_ports == servers[1].cluster_bus_ports
    assert myid(s.port) == ids[1]
    assert own_view(s.port) == slots_before
    assert RawConn(port=s.port).cmd("DBSIZE") == held
    assert wait_until(lambda: cli_cluster("check", f"127.0.0.1:{s.port}")[0] == 0,
                      timeout=20), cli_cluster("check", f"127.0.0.1:{s.port}")
    assert [get_anywhere(ports[0], k) for k in keys] == [k.encode() for k in keys]
