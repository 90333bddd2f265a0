"""A fault harness for the cluster manager.

One run builds a cluster of separate vorn-devserver processes (three masters
and three replicas, each node in a process of its own with its files in a
directory, so it can be killed and restarted with its data), fills it with
known keys, starts one cluster-manager operation with vorn-cli while a writer
keeps updating keys, injects one fault at a random point of the operation,
heals what the fault broke, and then repairs with `--cluster fix` until
`check` passes (counting the fixes), and reads every key back.

What a run reports:
- keys lost: a key written (and acknowledged) that no longer reads back;
- stale values: a key that reads back with a value other than the last one
  acknowledged (or, for a write that was never acknowledged, other than the
  one before or that one);
- fixes: how many `fix` runs it took until `check` passed (0 when check
  passed at once; None when even three did not);
- silent: the operation failed without one error line, or reported success
  while it left the cluster with an open or uncovered slot.

Used by tests/e2e/test_cluster_faults.py (a small seeded set) and by
bench/cluster_faults.py (a long random campaign). Everything stays on
127.0.0.1 and every process is stopped at the end of a run.
"""
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from cluster_keys import crc16, tag_for_slot
from conftest import SLOW, DevServer, Err, RawConn, bin_path, build_cluster, wait_until

# cluster-node-timeout of every node: short, so failovers happen within a
# run; the campaign sets it lower still (VORN_FAULT_NODE_TIMEOUT_MS).
NODE_TIMEOUT_MS = int(int(os.environ.get("VORN_FAULT_NODE_TIMEOUT_MS", "1000")) * SLOW)
CLUSTER_TIMEOUT_MS = 2000  # --cluster-timeout of every operation: MIGRATE and replies

OPERATIONS = ("reshard", "rebalance", "add-node", "del-node", "import", "backup", "fix",
              "create")
FAULTS = ("client-kill", "node-pause", "node-kill-failover", "node-restart", "partition",
          "migrate-timeout")


def slot_of(key):
    k = key.encode()
    s = k.find(b"{")
    if s >= 0:
        e = k.find(b"}", s + 1)
        if e > s + 1:
            k = k[s + 1:e]
    return crc16(k) % 16384


class Node:
    """One vorn-devserver process holding one cluster node, restartable on
    the same port with the same files."""

    def __init__(self, root, name, *extra):
        self.dir = os.path.join(root, name)
        self.extra = extra
        self.server = None
        self.port = None
        self.paused = False
        self.start()

    def start(self):
        args = ["--port", str(self.port or 0), "--cluster-enabled", "yes", "--enable-test-hooks",
                "--dir", self.dir] + list(self.extra)
        self.server = DevServer(args)
        self.port = self.server.port
        self.conf()

    def conf(self):
        c = RawConn(port=self.port)
        c.cmd("CONFIG", "SET", "cluster-node-timeout", str(NODE_TIMEOUT_MS))
        c.close()

    def alive(self):
        return self.server is not None and self.server.proc.poll() is None

    def kill(self):
        if self.alive():
            if self.paused:
                self.resume()
            self.server.proc.send_signal(signal.SIGKILL)
            self.server.proc.wait(timeout=10)

    def pause(self):
        if self.alive():
            os.kill(self.server.proc.pid, signal.SIGSTOP)
            self.paused = True

    def resume(self):
        if self.paused and self.alive():
            os.kill(self.server.proc.pid, signal.SIGCONT)
        self.paused = False

    def stop(self):
        self.resume()
        if self.server:
            self.server.stop()

    def cmd(self, *args, timeout=5):
        c = RawConn(port=self.port, timeout=timeout)
        try:
            return c.cmd(*args)
        finally:
            c.close()

    def myid(self):
        return bytes(self.cmd("CLUSTER", "MYID")).decode()


def views(nodes):
    """{port: CLUSTER NODES lines split} of every live node (None when a node
    does not answer)."""
    out = {}
    for n in nodes:
        try:
            out[n.port] = [l.split(" ") for l in bytes(n.cmd("CLUSTER", "NODES", timeout=2))
                           .decode().splitlines()]
        except (OSError, ConnectionError, TypeError):
            out[n.port] = None
    return out


def settled(nodes):
    """Every live node answers, knows every other live node without
    handshake or failure, and all give every slot the same owner."""
    live = [n for n in nodes if n.alive() and not n.paused]
    v = views(live)
    if any(x is None for x in v.values()):
        return False
    owners = None
    for lines in v.values():
        if any("handshake" in l[2] or "fail" in l[2].replace("fail?", "") for l in lines):
            return False
        if any("fail?" in l[2] for l in lines):
            return False
        mine = sorted((l[0], " ".join(s for s in l[8:] if not s.startswith("[")))
                      for l in lines if "master" in l[2])
        if owners is None:
            owners = mine
        elif mine != owners:
            return False
    return all(serves(n) for n in live)


def serves(node):
    """Whether node, when it is a master with slots, serves keys: a master
    that ran again after a stop answers CLUSTERDOWN until it has heard from
    the others."""
    try:
        lines = bytes(node.cmd("CLUSTER", "NODES", timeout=2)).decode().splitlines()
        me = next(l.split(" ") for l in lines if "myself" in l)
        ranges = [r for r in me[8:] if not r.startswith("[")]
        if "master" not in me[2] or not ranges:
            return True
        r = node.cmd("GET", "{%s}probe" % tag_for_slot(int(ranges[0].partition("-")[0])),
                     timeout=2)
    except (OSError, ConnectionError, StopIteration, TypeError):
        return False
    return not (isinstance(r, Err) and r.startswith("CLUSTERDOWN"))


class Router:
    """A small cluster client: the slot map from CLUSTER SLOTS, MOVED and
    ASK followed."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.map = {}
        self.conns = {}
        self.refresh()

    def refresh(self):
        for n in self.nodes:
            if not n.alive() or n.paused:
                continue
            try:
                slots = n.cmd("CLUSTER", "SLOTS", timeout=2)
            except (OSError, ConnectionError):
                continue
            self.map = {}
            for r in slots:
                for s in range(r[0], r[1] + 1):
                    self.map[s] = r[2][1]
            return

    def conn(self, port):
        c = self.conns.get(port)
        if c is None:
            c = self.conns[port] = RawConn(port=port, timeout=3)
        return c

    def drop(self, port):
        c = self.conns.pop(port, None)
        if c:
            c.close()

    def call(self, *args, key):
        port = self.map.get(slot_of(key))
        asking = False
        for _ in range(6):
            if port is None:
                self.refresh()
                port = self.map.get(slot_of(key))
                if port is None:
                    return Err("CLUSTERDOWN no owner")
            try:
                c = self.conn(port)
                if asking:
                    c.cmd("ASKING")
                r = c.cmd(*args)
            except (OSError, ConnectionError):
                self.drop(port)
                return Err("IO")
            asking = False
            if isinstance(r, Err) and r.startswith("MOVED "):
                port = int(r.split()[2].rsplit(":", 1)[1])
                self.map[slot_of(key)] = port
                continue
            if isinstance(r, Err) and r.startswith("ASK "):
                port = int(r.split()[2].rsplit(":", 1)[1])
                asking = True
                continue
            return r
        return Err("too many redirections")

    def close(self):
        for p in list(self.conns):
            self.drop(p)


class Dataset:
    """The values each key may read back with: the last acknowledged write,
    plus any whose answer never came (such a write may still take effect
    later, after a newer one: a paused node runs what it had read when it
    resumes). An older acknowledged value is never allowed back."""

    def __init__(self):
        self.ok = {}
        self.maybe = {}

    def acked(self, k, v):
        self.ok[k] = v
        self.maybe.get(k, set()).discard(v)

    def unsure(self, k, v):
        self.maybe.setdefault(k, set()).add(v)

    def allowed(self, k):
        return {self.ok[k]} | self.maybe.get(k, set())


class Writer(threading.Thread):
    """Keeps updating keys of the dataset during an operation."""

    def __init__(self, nodes, data, keys, rng):
        super().__init__(daemon=True)
        self.router = Router(nodes)
        self.data, self.keys, self.rng = data, keys, rng
        self.stop_flag = threading.Event()
        self.writes = 0

    def run(self):
        n = 0
        while not self.stop_flag.is_set():
            k = self.keys[self.rng.randrange(len(self.keys))]
            n += 1
            v = f"w{n}-{k}"
            self.data.unsure(k, v)
            r = self.router.call("SET", k, v, key=k)
            if r == "OK":
                self.data.acked(k, v)
                self.writes += 1
            elif isinstance(r, Err) and not r.startswith("IO"):
                # Refused (CLUSTERDOWN, TRYAGAIN, ...): certainly not written.
                self.data.maybe.get(k, set()).discard(v)
            time.sleep(0.002)
        self.router.close()

    def stop(self):
        self.stop_flag.set()
        self.join(timeout=10)


def cli(args, answers=None):
    """vorn-cli started with args; with answers, its standard input is a
    pipe for the operator's replies to its questions."""
    return subprocess.Popen([bin_path("vorn-cli")] + [str(a) for a in args],
                            stdin=subprocess.PIPE if answers else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, TERM="dumb", HOME="/nonexistent",
                                     VORNCLI_CLUSTER_YES="1"))


def run_cli(args, timeout=120, answers=None):
    p = cli(args, answers)
    try:
        out, _ = p.communicate(input=answers.encode() if answers else None,
                               timeout=timeout * SLOW)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        return None, out.decode(errors="replace")
    return p.returncode, out.decode(errors="replace")


COMMON = ["--cluster-timeout", str(CLUSTER_TIMEOUT_MS)]


class Run:
    def __init__(self, op, fault, seed, keys=2000, log=None, parallel=1):
        self.op, self.fault, self.seed = op, fault, seed
        # Slot moves at the same time in the operation (--cluster-parallel).
        self.parallel = parallel
        self.rng = random.Random(f"{op}/{fault}/{seed}")
        self.nkeys = keys
        self.root = tempfile.mkdtemp(prefix="vorn-faults-")
        self.nodes = []
        self.extra_nodes = []
        self.data = Dataset()
        self.log = log or (lambda *_: None)
        self.result = dict(op=op, fault=fault, seed=seed, parallel=parallel, lost=0, stale=0, fixes=None,
                           silent=False, status=None, injected=False, notes=[])

    # ---- set-up ----

    def build(self, n=6, replicas=1):
        self.nodes = [Node(self.root, f"n{i}") for i in range(n)]
        ids = build_cluster([x.port for x in self.nodes], replicas=replicas)
        for x, i in zip(self.nodes, ids):
            x.id = i
        self.fill()

    def fill(self):
        keys = [f"key:{i}" for i in range(self.nkeys)]
        r = Router(self.all_nodes())
        by = {}
        for k in keys:
            by.setdefault(r.map[slot_of(k)], []).append(k)
        for port, ks in by.items():
            c = RawConn(port=port)
            for k in ks:
                c.send("SET", k, "v0-" + k)
            # A freshly built cluster may answer CLUSTERDOWN for a moment,
            # until every node has heard from the others: those go again.
            again = [k for k in ks if c.read_reply() != "OK"]
            for k in again:
                assert wait_until(lambda: c.cmd("SET", k, "v0-" + k) == "OK"), k
            for k in ks:
                self.data.acked(k, "v0-" + k)
            c.close()
        r.close()
        self.keys = keys

    def all_nodes(self):
        return self.nodes + self.extra_nodes

    def masters(self):
        v = views([n for n in self.all_nodes() if n.alive()])
        for lines in v.values():
            if lines is None:
                continue
            by_id = {l[0]: l for l in lines}
            return [n for n in self.all_nodes()
                    if getattr(n, "id", None) in by_id and "master" in by_id[n.id][2]
                    and len(by_id[n.id]) > 8]
        return []

    def throttle(self, rate):
        for n in self.all_nodes():
            if n.alive():
                n.cmd("DEVHOOK", "THROTTLE", "MIGRATE", str(rate))

    # ---- faults ----

    def inject(self, proc, involved, duration):
        """Waits a random part of the operation, then makes the fault."""
        time.sleep(self.rng.uniform(0.05, max(0.1, duration)))
        if proc is not None and proc.poll() is not None:
            self.result["notes"].append("operation ended before the fault")
            return None
        self.result["injected"] = True
        f = self.fault
        victim = self.rng.choice(involved)
        if f == "client-kill":
            proc.send_signal(signal.SIGKILL)
            return None
        if f == "node-pause":
            victim.pause()
            time.sleep(self.rng.uniform(0.2, 1.5))
            victim.resume()
            return None
        if f == "node-kill-failover":
            # Only a master with a replica can be failed over: a lone master
            # killed without a save loses what it held by definition.
            with_replica = [n for n in involved if self.has_replica(n)]
            if not with_replica:
                self.result["notes"].append("no master with a replica: restarted instead")
                f = "node-restart"
            else:
                victim = self.rng.choice(with_replica)
                followers = self.replicas_of(victim)
                victim.kill()
                return ("restart-later", victim, followers)
        if f == "node-restart":
            try:
                victim.cmd("DEVHOOK", "CRASH")
            except (OSError, ConnectionError):
                pass
            victim.server.proc.wait(timeout=10)
            victim.start()
            return None
        if f == "partition":
            others = [n for n in involved if n is not victim] or \
                [n for n in self.all_nodes() if n is not victim and n.alive()]
            peer = self.rng.choice(others)
            how = self.rng.choice(["DROP", "BLACKHOLE"])
            for a, b in ((victim, peer), (peer, victim)):
                a.cmd("DEVHOOK", "PARTITION", b.id, how, "ALL")
            time.sleep(self.rng.uniform(0.3, 1.5))
            for a in (victim, peer):
                a.cmd("DEVHOOK", "HEAL")
            return None
        if f == "migrate-timeout":
            # Targets hold their next RESTORE answer past the MIGRATE timeout.
            for n in involved:
                n.cmd("DEVHOOK", "DELAY", "RESTORE-ASKING", "1", str(CLUSTER_TIMEOUT_MS + 500))
            return None
        raise ValueError(f)

    def heal(self, pending):
        for n in self.all_nodes():
            n.resume()
            if n.alive():
                try:
                    n.cmd("DEVHOOK", "HEAL")
                    n.cmd("DEVHOOK", "RESET")
                    n.cmd("DEVHOOK", "THROTTLE", "MIGRATE", "0")
                except (OSError, ConnectionError):
                    pass
        if pending and pending[0] == "restart-later":
            victim, followers = pending[1], pending[2]
            # A master killed without a save holds nothing newer than its last
            # snapshot: it comes back only once a replica has taken its slots
            # (what it held then reaches it again from the new master). A slot
            # the master took in its last moments, before its replica heard
            # of it, stays with the dead master: the replica claims what it
            # knew of, as in any cluster, and the master brings that slot
            # back when it restarts.
            def failed_over():
                return self.slots_held_by(victim.id) == 0 or \
                    any(n.alive() and "master" in self.role_of(n) for n in followers)
            if not wait_until(failed_over, timeout=15):
                self.result["notes"].append("no failover of the killed master")
            victim.start()
        ok = wait_until(lambda: settled(self.all_nodes()), timeout=20)
        if not ok:
            self.result["notes"].append("views did not settle")

    # ---- checks ----

    def check(self):
        entry = next(n for n in self.all_nodes() if n.alive())
        return run_cli(["--cluster", "check", f"127.0.0.1:{entry.port}"] + COMMON)

    def fix(self):
        entry = next(n for n in self.all_nodes() if n.alive())
        # fix asks before it gives an uncovered slot an owner (--cluster-yes
        # does not answer that): the operator says yes to each question. A
        # slot is left uncovered when its new owner dies right after taking
        # it, before its claim reached its replica or the other nodes.
        return run_cli(["--cluster", "fix", f"127.0.0.1:{entry.port}", "--cluster-yes"] + COMMON,
                       answers="yes\n" * 3)

    def repair(self):
        status, out = self.check()
        fixes = 0
        fix_out = ""
        while status != 0 and fixes < 3:
            fixes += 1
            _, fix_out = self.fix()
            wait_until(lambda: settled(self.all_nodes()), timeout=20)
            status, out = self.check()
        self.result["fixes"] = fixes if status == 0 else None
        if status != 0:
            self.result["notes"].append("check still failing: " + out[-400:])
            self.result["notes"].append("last fix: " + fix_out[-600:])

    def verify(self):
        r = Router(self.all_nodes())
        lost = stale = 0
        for k in self.keys:
            v = r.call("GET", k, key=k)
            if isinstance(v, Err) and v.startswith("CLUSTERDOWN"):
                # A node that ran again after a stop serves again once it has
                # heard from the others.
                wait_until(lambda: not str(r.call("GET", k, key=k)).startswith("CLUSTERDOWN"),
                           timeout=10)
                v = r.call("GET", k, key=k)
            if v is None:
                lost += 1
                if len(self.result["notes"]) < 10:
                    self.result["notes"].append(f"{k} (slot {slot_of(k)}) lost; allowed "
                                                f"{self.data.allowed(k)}; copies: "
                                                f"{self.copies(k)}")
            elif isinstance(v, Err) or v.decode() not in self.data.allowed(k):
                stale += 1
                if len(self.result["notes"]) < 10:
                    self.result["notes"].append(f"{k} (slot {slot_of(k)}): {v!r} not in "
                                                f"{self.data.allowed(k)}; copies: "
                                                f"{self.copies(k)}")
        r.close()
        self.result["lost"], self.result["stale"] = lost, stale

    def copies(self, key):
        """The value of key on every live node, read past redirections."""
        out = {}
        for n in self.all_nodes():
            if not n.alive() or n.paused:
                continue
            c = RawConn(port=n.port, timeout=2)
            try:
                c.cmd("DEVHOOK", "CLUSTER", "ANYSLOT", "ON")
                out[n.port] = c.cmd("GET", key)
            except (OSError, ConnectionError):
                pass
            finally:
                c.close()
        return out

    @staticmethod
    def said_why(out):
        return bool(re.search(r"^\[ERR\]|^\*\*\* |^Error|ERR |Could not", out, re.M))

    # ---- the operations ----

    def operation(self):
        """(argv, the nodes it involves, a duration estimate) for the run's
        operation, after whatever set-up it needs."""
        ms = self.masters()
        a, b = self.rng.sample(ms, 2)
        entry = f"127.0.0.1:{a.port}"
        op = self.op
        if op == "reshard":
            n = self.rng.randint(200, 1500)
            self.moving = n * self.nkeys // 16384
            return (["--cluster", "reshard", entry, "--cluster-from", a.id, "--cluster-to", b.id,
                     "--cluster-slots", n, "--cluster-yes"] + COMMON, [a, b], 1.0)
        if op == "rebalance":
            self.moving = self.nkeys // 4
            return (["--cluster", "rebalance", entry, "--cluster-weight", f"{b.id}=3",
                     "--cluster-yes"] + COMMON, ms, 1.5)
        if op == "add-node":
            new = self.add_empty_master(entry)
            self.moving = self.nkeys // 4
            return (["--cluster", "rebalance", entry, "--cluster-use-empty-masters",
                     "--cluster-yes"] + COMMON, ms + [new], 1.5)
        if op == "del-node":
            # An extra master that holds some slots: they go back, then it goes.
            new = self.add_empty_master(entry)
            code, out = run_cli(["--cluster", "reshard", entry, "--cluster-from", a.id,
                                 "--cluster-to", new.id, "--cluster-slots", 300,
                                 "--cluster-yes"] + COMMON)
            assert code == 0, out
            self.deleting = new
            self.moving = 300 * self.nkeys // 16384
            return (["--cluster", "reshard", entry, "--cluster-from", new.id, "--cluster-to",
                     b.id, "--cluster-slots", 300, "--cluster-yes"] + COMMON, [new, b], 1.0)
        if op == "import":
            src = DevServer(["--port", "0", "--enable-test-hooks"])
            self.source = src
            c = RawConn(port=src.port)
            self.imported = [f"imp:{i}" for i in range(self.nkeys // 4)]
            for k in self.imported:
                c.send("SET", k, "i-" + k)
            for k in self.imported:
                c.read_reply()
            c.close()
            # The source is where keys leave from: it sets the pace.
            RawConn(port=src.port).cmd("DEVHOOK", "THROTTLE", "MIGRATE",
                                       str(max(20, len(self.imported) // 2)))  # ~2 s
            return (["--cluster", "import", entry, "--cluster-from", f"127.0.0.1:{src.port}"] +
                    COMMON, ms, 1.0)
        if op == "backup":
            self.backup_dir = os.path.join(self.root, "backup")
            os.makedirs(self.backup_dir)
            # Each snapshot pauses after its announcement and before its end.
            for m in ms:
                m.cmd("DEVHOOK", "SYNC", "PAUSE", "300", "3", "-15")
            return (["--cluster", "backup", entry, self.backup_dir] + COMMON, ms, 0.6)
        if op == "fix":
            # Interrupted moves to repair: slots open on both sides, with
            # keys on both (some written to the importing side after ASKING).
            slots = self.rng.sample(sorted(self.slots_of(a)), 20)
            ca, cb = RawConn(port=a.port), RawConn(port=b.port)

            def put(conn, k, asking=False):
                if asking:
                    conn.cmd("ASKING")
                assert conn.cmd("SET", k, "f-" + k) == "OK"
                self.data.acked(k, "f-" + k)
                self.keys.append(k)

            for slot in slots:
                for i in range(8):
                    put(ca, f"{{{tag_for_slot(slot)}}}:fix{i}")
                a.cmd("CLUSTER", "SETSLOT", slot, "MIGRATING", b.id)
                b.cmd("CLUSTER", "SETSLOT", slot, "IMPORTING", a.id)
                for i in range(8, 13):
                    put(cb, f"{{{tag_for_slot(slot)}}}:fix{i}", asking=True)
            ca.close()
            cb.close()
            self.moving = 100
            return (["--cluster", "fix", entry, "--cluster-yes"] + COMMON, [a, b], 0.5)
        raise ValueError(op)

    def add_empty_master(self, entry):
        """A new empty node joined to the cluster as a master, once the
        views agree."""
        new = Node(self.root, "new")
        self.extra_nodes.append(new)
        new.id = new.myid()
        code, out = run_cli(["--cluster", "add-node", f"127.0.0.1:{new.port}", entry] + COMMON)
        assert code == 0, out
        wait_until(lambda: settled(self.all_nodes()), timeout=10)
        return new

    def replicas_of(self, node):
        """The live nodes whose link to node is up."""
        out = []
        for n in self.all_nodes():
            if n is node or not n.alive() or n.paused:
                continue
            try:
                info = bytes(n.cmd("INFO", "replication", timeout=2)).decode()
            except (OSError, ConnectionError, TypeError):
                continue
            if f"master_port:{node.port}\r\n" in info and "master_link_status:up" in info:
                out.append(n)
        return out

    @staticmethod
    def role_of(node):
        try:
            info = bytes(node.cmd("INFO", "replication", timeout=2)).decode()
        except (OSError, ConnectionError, TypeError):
            return ""
        return next((l[5:] for l in info.split("\r\n") if l.startswith("role:")), "")

    def has_replica(self, node):
        """Whether a live replica follows node, with its link up."""
        return bool(self.replicas_of(node))

    def slots_held_by(self, node_id):
        """Slots the live nodes' views give to node_id (the most any gives)."""
        most = 0
        for lines in views([n for n in self.all_nodes() if n.alive() and not n.paused]).values():
            for l in lines or []:
                if l[0] == node_id:
                    most = max(most, sum(int(r.partition("-")[2] or r) - int(r.partition("-")[0])
                                         + 1 for r in l[8:] if not r.startswith("[")))
        return most

    def slots_of(self, node):
        out = set()
        for lines in views([node]).values():
            for l in lines or []:
                if "myself" in l[2]:
                    for s in l[8:]:
                        if s.startswith("["):
                            continue
                        lo, _, hi = s.partition("-")
                        out.update(range(int(lo), int(hi or lo) + 1))
        return out

    def run_create(self):
        """create on six fresh nodes with the fault, then fix and check."""
        self.nodes = [Node(self.root, f"n{i}") for i in range(6)]
        for x in self.nodes:
            x.id = x.myid()
            # Every cluster command takes a moment, so the fault lands inside.
            x.cmd("DEVHOOK", "DELAY", "CLUSTER", "0", "30")
        args = ["--cluster", "create"] + [f"127.0.0.1:{x.port}" for x in self.nodes] + \
            ["--cluster-replicas", "1", "--cluster-yes"] + COMMON
        p = cli(args)
        pending = self.inject(p, self.nodes, 0.8)
        out, _ = p.communicate(timeout=120 * SLOW)
        self.result["status"] = p.returncode
        out = out.decode(errors="replace")
        self.heal(pending)
        if p.returncode not in (0, -9) and not self.said_why(out):
            self.result["silent"] = True
        # A create cut short leaves nodes that are configured in part and may
        # not know each other: no fix can join them. The way back (there is
        # no data yet) is to reset them and create again; a create that got
        # far enough is finished by one fix.
        self.keys = []
        status, out = self.check()
        if status == 0:
            self.result["fixes"] = 0
            return
        self.fix()
        wait_until(lambda: settled(self.all_nodes()), timeout=10)
        if self.check()[0] == 0:
            self.result["fixes"] = 1
            return
        for n in self.nodes:
            n.cmd("DEVHOOK", "RESET")
            n.cmd("CLUSTER", "RESET", "HARD")
            n.id = n.myid()
        code, out = run_cli(args)
        self.result["notes"].append(f"created anew: {code}")
        wait_until(lambda: settled(self.all_nodes()), timeout=10)
        self.result["fixes"] = 1 if self.check()[0] == 0 else None

    def run(self):
        try:
            if self.op == "create":
                self.run_create()
                return self.result
            self.build()
            self.moving = 0
            argv, involved, duration = self.operation()
            if self.parallel > 1:
                argv = argv + ["--cluster-parallel", str(self.parallel)]
            # The operation runs about twice as long as the window the fault
            # is drawn from.
            self.throttle(max(20, int(self.moving / (2 * duration))))
            writer = Writer(self.all_nodes(), self.data, self.keys, self.rng)
            writer.start()
            p = cli(argv)
            pending = self.inject(p, involved, duration)
            try:
                out, _ = p.communicate(timeout=180 * SLOW)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate()
                self.result["notes"].append("operation hung")
                self.result["silent"] = True
            out = out.decode(errors="replace")
            self.result["status"] = p.returncode
            writer.stop()
            self.result["writes"] = writer.writes
            if p.returncode not in (0, -9) and not self.said_why(out):
                self.result["silent"] = True
                self.result["notes"].append("failed without a reason: " + out[-300:])
            self.heal(pending)
            if p.returncode == 0 and self.op != "backup":
                status, cout = self.check()
                if re.search(r"slots are open|in (importing|migrating) state|Not all 16384",
                             cout):
                    self.result["silent"] = True
                    self.result["notes"].append("reported success, left: " + cout[-300:])
            self.repair()
            if self.op == "import":
                self.verify_import(p.returncode)
            if self.op == "backup":
                self.verify_backup(p.returncode)
            if self.op == "del-node" and self.result["fixes"] is not None:
                self.finish_del_node()
            self.verify()
        finally:
            self.close()
        return self.result

    def finish_del_node(self):
        """After the repair, the extra master gives its slots back and is
        deleted; del-node must refuse while it holds keys, and succeed
        (exit 0) once it is empty."""
        node = self.deleting
        ms = [m for m in self.masters() if m is not node]
        left = self.slots_of(node)
        entry = f"127.0.0.1:{ms[0].port}"
        if left:
            run_cli(["--cluster", "reshard", entry, "--cluster-from", node.id, "--cluster-to",
                     ms[0].id, "--cluster-slots", len(left), "--cluster-yes"] + COMMON)
        code, out = run_cli(["--cluster", "del-node", entry, node.id] + COMMON)
        if code != 0 and node.cmd("DBSIZE") == 0:
            self.result["notes"].append("del-node of an empty node failed: " + out[-300:])

    def verify_import(self, status):
        for k in self.imported:
            self.data.acked(k, "i-" + k)
        left = RawConn(port=self.source.port).cmd("DBSIZE")
        if status == 0 and left:
            self.result["silent"] = True
            self.result["notes"].append(f"import reported success, {left} keys left")
        # Keys still on the source were not moved; they are not lost.
        c = RawConn(port=self.source.port)
        for k in list(self.imported):
            if c.cmd("EXISTS", k):
                self.imported.remove(k)
                self.data.ok.pop(k, None)
        c.close()
        self.keys = self.keys + self.imported
        self.source.stop()

    def verify_backup(self, status):
        files = os.listdir(self.backup_dir)
        snaps = [f for f in files if f.endswith(".vdb")]
        if status == 0 and ("nodes.json" not in files or len(snaps) < 3):
            self.result["silent"] = True
            self.result["notes"].append(f"backup reported success with {files}")

    def close(self):
        for n in self.all_nodes():
            try:
                n.stop()
            except Exception:  # noqa: BLE001 - best effort on the way out
                pass
        if getattr(self, "source", None):
            self.source.stop()
        shutil.rmtree(self.root, ignore_errors=True)
